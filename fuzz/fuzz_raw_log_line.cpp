// The raw log's line scanner on arbitrary text: it never crashes, and every
// line gives the RR intervals that the JSON library's tree of it gives.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "app/history/raw_log_line.hpp"
#include "tests/history/log_line_by_tree.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  std::vector<double> scanned;
  torvi::history::append_log_line_rr(line, scanned);
  if (scanned != torvi::history::log_line_rr_by_tree(line)) __builtin_trap();
  return 0;
}
