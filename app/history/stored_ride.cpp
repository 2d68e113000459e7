#include "app/history/stored_ride.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include <nlohmann/json.hpp>

#include "app/support/files.hpp"
#include "app/support/json_members.hpp"
#include "app/support/log.hpp"
#include "app/support/number_text.hpp"
#include "app/support/utf8.hpp"

namespace torvi::history {
namespace {

constexpr std::size_t log_buffer_size = std::size_t{8} * 1024;

bool plausible_rr(double ms) { return ms >= min_rr_ms && ms <= max_rr_ms; }

// Reads the log line by line through a fixed buffer, until `out` holds
// `limit` intervals or `max_rr_log_bytes` were read; a last line without a
// line feed counts too (unless the bound cut it), and an over-long line is
// skipped with a warning naming it. Returns whether the log could be opened.
bool read_log_rr(const std::filesystem::path& path, std::vector<double>& out, std::size_t limit) {
  const auto opened = open_ride_file(path);
  if (!opened) return false;
  const int fd = opened->file.get();
  std::uint64_t unread = max_rr_log_bytes;
  std::array<char, log_buffer_size> buffer{};
  std::string line;
  std::size_t line_number = 1;  // of the line being read
  bool over_long = false;       // the current line passed the bound: its rest is skipped
  const auto add_piece = [&](std::string_view piece) {
    if (over_long) return;
    if (piece.size() > max_log_line_bytes - line.size()) {
      over_long = true;
      line.clear();
      TORVI_LOG(warn, "torvi::history", "Skipped an over-long line of a ride log", {"path", path.string()},
                {"line", line_number});
      return;
    }
    line.append(piece);
  };
  while (out.size() < limit && unread > 0) {
    const ssize_t n = ::read(fd, buffer.data(), std::min<std::uint64_t>(buffer.size(), unread));
    if (n < 0) {
      if (errno == EINTR) continue;
      TORVI_LOG(warn, "torvi::history", "Stopped reading a ride log early", {"path", path.string()},
                {"error", std::error_code(errno, std::generic_category())});
      break;
    }
    if (n == 0) {
      if (!over_long && !line.empty()) append_log_line_rr(line, out);
      break;
    }
    unread -= static_cast<std::uint64_t>(n);
    std::string_view chunk(buffer.data(), static_cast<std::size_t>(n));
    for (auto newline = chunk.find('\n'); newline != std::string_view::npos; newline = chunk.find('\n')) {
      add_piece(chunk.substr(0, newline + 1));
      if (!over_long) append_log_line_rr(line, out);
      line.clear();
      over_long = false;
      ++line_number;
      chunk.remove_prefix(newline + 1);
    }
    add_piece(chunk);
  }
  if (out.size() > limit) out.resize(limit);
  return true;
}

}  // namespace

void append_log_line_rr(std::string_view line, std::vector<double>& out) {
  // Most lines are other sensors' packets: one that holds neither the text
  // "2a37" nor an escape cannot name it, and is not parsed.
  if (line.find("2a37") == std::string_view::npos && line.find('\\') == std::string_view::npos) return;
  if (!is_valid_utf8(line)) return;
  const auto json = nlohmann::json::parse(line, nullptr, false);
  if (json.is_discarded() || !json.is_object()) return;
  if (!member_is_text(json, "characteristic", "2a37")) return;
  const nlohmann::json* decoded = json_member(json, "decoded");
  const nlohmann::json* rr = decoded ? json_member(*decoded, "rr") : nullptr;
  if (rr == nullptr || !rr->is_array()) return;
  for (const auto& value : *rr) {
    if (!value.is_number()) continue;
    const double ms = value.get<double>();
    if (plausible_rr(ms)) out.push_back(round_half_up(ms, 10.0));
  }
}

std::expected<StoredRideReader, std::error_code> StoredRideReader::open(const std::filesystem::path& data_dir,
                                                                        std::string_view csv_file_name,
                                                                        recorder::RideRowValues values,
                                                                        std::size_t max_rr_intervals) {
  std::filesystem::path csv_path = data_dir / csv_file_name;
  auto rows = recorder::RideRowReader::open(csv_path, values);
  if (!rows) return std::unexpected(rows.error());
  return StoredRideReader(std::move(*rows), std::move(csv_path), max_rr_intervals);
}

std::expected<bool, std::error_code> StoredRideReader::next(recorder::RideRow& row) {
  const auto got = rows_.next(row);
  if (got && *got && row.rr_ms && plausible_rr(*row.rr_ms) && row_rr_ms_.size() < max_rr_intervals_) {
    row_rr_ms_.push_back(*row.rr_ms);
  }
  return got;
}

std::vector<double> StoredRideReader::take_rr_intervals_ms() {
  std::filesystem::path log_path = csv_path_;
  log_path.replace_extension("jsonl");
  std::vector<double> from_log;
  if (read_log_rr(log_path, from_log, max_rr_intervals_)) return from_log;
  return std::move(row_rr_ms_);
}

std::expected<StoredRide, std::error_code> load_stored_ride(const std::filesystem::path& data_dir,
                                                            std::string_view csv_file_name,
                                                            std::string_view default_route_id) {
  auto reader = StoredRideReader::open(data_dir, csv_file_name);
  if (!reader) return std::unexpected(reader.error());
  StoredRide ride;
  recorder::RideRow row;
  for (;;) {
    const auto got = reader->next(row);
    if (!got) return std::unexpected(got.error());
    if (!*got) break;
    ride.rows.push_back(row);
  }
  ride.route_id = reader->first_route_id().value_or(std::string(default_route_id));
  ride.rr_intervals_ms = reader->take_rr_intervals_ms();
  return ride;
}

std::expected<void, std::error_code> read_back_ride(const std::filesystem::path& data_dir,
                                                    std::string_view csv_file_name,
                                                    const recorder::RideRowSink& add_row) {
  // A ride read back never asks for its RR intervals: the reader gathers none.
  auto reader = StoredRideReader::open(data_dir, csv_file_name, recorder::RideRowValues::all, 0);
  if (!reader) return std::unexpected(reader.error());
  recorder::RideRow row;
  for (;;) {
    const auto got = reader->next(row);
    if (!got) return std::unexpected(got.error());
    if (!*got) return {};
    add_row(row);
  }
}

}  // namespace torvi::history
