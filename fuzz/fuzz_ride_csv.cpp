// The ride CSV reader on arbitrary file contents: it never crashes, fails only
// on a header that is not UTF-8 or longer than any record, and keeps the rows
// before a torn last record.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include "app/recorder/ride_csv.hpp"

using namespace torvi;

namespace {

const std::filesystem::path& scratch_file() {
  static const std::filesystem::path path =
      std::filesystem::temp_directory_path() / ("torvi-fuzz-ride-" + std::to_string(::getpid()) + ".csv");
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::ofstream(scratch_file(), std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  const auto read = recorder::read_ride_csv(scratch_file(), "fallback");
  std::filesystem::remove(scratch_file());
  if (!read) {
    const bool not_utf8 = read.error() == std::make_error_code(std::errc::illegal_byte_sequence);
    const bool header_too_long = read.error() == std::make_error_code(std::errc::file_too_large) &&
                                 size > recorder::max_ride_record_bytes;
    if (!not_utf8 && !header_too_long) std::abort();
    return 0;
  }
  if (read->route_id.empty()) std::abort();
  for (const recorder::RideRow& row : read->rows) {
    if (row.workout_name && row.workout_name->empty()) std::abort();
  }
  return 0;
}
