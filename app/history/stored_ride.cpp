/*
 * Reads a ride's rows first and its RR intervals second. StoredRideReader passes the rows through,
 * counts them and, when the log was wanted but did not open, collects their intervals. Its
 * rr_intervals() then picks a source for a StoredRrReader, whose next() dispatches on the source
 * held, enforces the limit and drops the source once finished. The row count sets that limit, so
 * the rows must be read through before the intervals are asked for. Errors in the row pass reach
 * the caller, while trouble in the interval pass only leaves fewer intervals.
 */
#include "app/history/stored_ride.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "app/support/files.hpp"
#include "app/support/log.hpp"

namespace torvi::history {
namespace {

// One read of the log gives one piece of the intervals: a few hundred
// notifications.
constexpr std::size_t log_buffer_size = std::size_t{64} * 1024;
// Rows read for one piece of intervals when the rows stand in for the log.
constexpr std::size_t rows_per_piece = 4096;

}  // namespace

std::optional<StoredRrReader::LogSource> StoredRrReader::open_log(const std::filesystem::path& csv_path) {
  std::filesystem::path log_path = csv_path;
  // The log shares the CSV's stem: ride.csv leads to ride.jsonl.
  log_path.replace_extension("jsonl");
  auto opened = open_ride_file(log_path);
  if (!opened) return std::nullopt;
  return LogSource{std::move(log_path), std::move(opened->file), std::vector<char>(log_buffer_size),
                   max_ride_file_bytes};
}

// The intervals of the log's line just read, unless it holds more than one
// notification can carry (the first such line is logged).
void StoredRrReader::add_line_rr(LogSource& log, std::vector<double>& out) {
  const std::size_t before = out.size();
  append_log_line_rr(log.line, out);
  // A line with 255 intervals keeps them all; one with 256 loses them all, while those of earlier
  // lines stay in `out`.
  if (out.size() - before <= max_rr_per_log_line) return;
  out.resize(before);
  if (std::exchange(log.overfull_told, true)) return;
  TORVI_LOG(warn, "torvi::history", "Skipped the RR intervals of a ride log line no notification could carry",
            {"path", log.path.string()}, {"line", log.line_number});
}

StoredRrReader::Source StoredRrReader::reread_rows(const std::filesystem::path& csv_path) {
  auto rows = recorder::RideRowReader::open(csv_path);
  if (!rows) {
    TORVI_LOG(warn, "torvi::history", "Could not read a ride's rows again for their RR intervals",
              {"path", csv_path.string()}, {"error", rows.error()});
    // With this empty source the first next() adds nothing and returns false, so the ride just has
    // no intervals.
    return std::monostate{};
  }
  return RowSource{csv_path, std::move(*rows), {}};
}

bool StoredRrReader::next(std::vector<double>& out) {
  const std::size_t before = out.size();
  bool more = std::visit([&out](auto& source) { return next_from(source, out); }, source_);
  const std::uint64_t added = out.size() - before;
  // Ten rows allow 50 intervals: after 48, a piece of 4 keeps its first 2 and ends the reading.
  // Reaching the limit exactly does not end it; the next interval does.
  if (added > left_) {
    out.resize(before + static_cast<std::size_t>(left_));
    TORVI_LOG(warn, "torvi::history", "Stopped a ride's RR intervals at what its recorded seconds can hold",
              {"path", csv_path_.string()}, {"per_second", max_rr_per_ride_second});
    more = false;
  }
  // The minimum keeps the unsigned counter from wrapping when the piece went past the limit.
  left_ -= std::min(added, left_);
  // The file goes as soon as it is read through.
  if (!more) source_ = std::monostate{};
  return more;
}

// One read of the log: the intervals of the lines it completes. A last line
// without a line feed counts too, and an over-long line is skipped with a
// warning naming it.
bool StoredRrReader::next_from(LogSource& log, std::vector<double>& out) {
  const auto add_piece = [&log](std::string_view piece) {
    if (log.over_long) return;
    // The held line never exceeds the bound, so the subtraction cannot wrap. The line feed is part
    // of the piece and counts towards the bound.
    if (piece.size() > max_log_line_bytes - log.line.size()) {
      log.over_long = true;
      log.line.clear();
      TORVI_LOG(warn, "torvi::history", "Skipped an over-long line of a ride log",
                {"path", log.path.string()}, {"line", log.line_number});
      return;
    }
    log.line.append(piece);
  };
  ssize_t n = -1;
  do {
    // Once `unread` is 0 this asks for no bytes and gets none, so the bound ends the log just as
    // the file's end does.
    n = ::read(log.file.get(), log.buffer.data(), std::min<std::uint64_t>(log.buffer.size(), log.unread));
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    TORVI_LOG(warn, "torvi::history", "Stopped reading a ride log early", {"path", log.path.string()},
              {"error", std::error_code(errno, std::generic_category())});
    // Intervals of finished lines stay in `out`; the line still being gathered is lost.
    return false;
  }
  // Bytes left in `unread` mean the file itself ended, so an unterminated last line is whole. With
  // none left, the bound may have cut it.
  if (n == 0) {
    // The end, or the bound of a ride's files (a line it cut is not read).
    if (log.unread > 0 && !log.over_long && !log.line.empty()) add_line_rr(log, out);
    return false;
  }
  log.unread -= static_cast<std::uint64_t>(n);
  std::string_view chunk(log.buffer.data(), static_cast<std::size_t>(n));
  // A chunk may finish a line begun by an earlier read, hold several whole ones and end inside
  // another, whose start waits in `log.line` for the next read.
  for (auto newline = chunk.find('\n'); newline != std::string_view::npos; newline = chunk.find('\n')) {
    add_piece(chunk.substr(0, newline + 1));
    if (!log.over_long) add_line_rr(log, out);
    log.line.clear();
    // The line feed also ends the skipping, so the line after an over-long one is read normally.
    log.over_long = false;
    ++log.line_number;
    chunk.remove_prefix(newline + 1);
  }
  add_piece(chunk);
  // True even if this chunk gave no interval: callers must go on until false, not until a piece
  // adds nothing.
  return true;
}

// The kept intervals in one piece: at most `max_kept_row_rr`.
bool StoredRrReader::next_from(KeptSource& kept, std::vector<double>& out) {
  // Swapping passes the storage on without a copy, but would lose intervals already in `out`,
  // hence the insert otherwise.
  if (out.empty()) {
    out.swap(kept.intervals);
  } else {
    out.insert(out.end(), kept.intervals.begin(), kept.intervals.end());
  }
  return false;
}

bool StoredRrReader::next_from(RowSource& rows, std::vector<double>& out) {
  for (std::size_t i = 0; i < rows_per_piece; ++i) {
    const auto got = rows.rows.next(rows.row);
    if (!got) {
      TORVI_LOG(warn, "torvi::history", "Stopped reading a ride's rows early for their RR intervals",
                {"path", rows.path.string()}, {"error", got.error()});
      return false;
    }
    if (!*got) return false;
    if (rows.row.rr_ms && plausible_rr(*rows.row.rr_ms)) out.push_back(*rows.row.rr_ms);
  }
  // Reached after a full batch even if no row is left; the next call then finds the end.
  return true;
}

std::expected<StoredRideReader, std::error_code> StoredRideReader::open(const std::filesystem::path& data_dir,
                                                                        std::string_view csv_file_name,
                                                                        recorder::RideRowValues values,
                                                                        RrIntervals rr) {
  std::filesystem::path csv_path = data_dir / csv_file_name;
  auto rows = recorder::RideRowReader::open(csv_path, values);
  if (!rows) return std::unexpected(rows.error());
  StoredRideReader reader(std::move(*rows), std::move(csv_path));
  if (rr == RrIntervals::wanted) {
    // The path was moved into the reader, so its member is used here.
    reader.log_ = StoredRrReader::open_log(reader.csv_path_);
    if (!reader.log_) reader.row_rr_state_ = RowRr::kept;
  }
  return reader;
}

std::expected<bool, std::error_code> StoredRideReader::next(recorder::RideRow& row) {
  auto got = rows_.next(row);
  // Neither an error nor the end counts as a row, which keeps the interval limit true to the rows
  // delivered.
  if (!got || !*got) return got;
  ++rows_read_;
  if (row_rr_state_ == RowRr::kept && row.rr_ms && plausible_rr(*row.rr_ms)) {
    if (row_rr_.size() < max_kept_row_rr) {
      row_rr_.push_back(*row.rr_ms);
    } else {
      // The first plausible interval beyond the bound changes the state, and rr_intervals() will
      // read the CSV again from its first row, so none of the kept ones are needed.
      row_rr_state_ = RowRr::let_go;
      row_rr_ = {};
    }
  }
  return got;
}

StoredRrReader StoredRideReader::rr_intervals() {
  // 3600 rows allow 18 000 intervals; asking before the last row would set the limit too low.
  const std::uint64_t limit = rows_read_ * max_rr_per_ride_second;
  // The exchange leaves `log_` empty, so the open file has one owner.
  if (log_) return StoredRrReader(std::move(*std::exchange(log_, std::nullopt)), csv_path_, limit);
  switch (row_rr_state_) {
    case RowRr::kept:
      return StoredRrReader(StoredRrReader::KeptSource{std::move(row_rr_)}, csv_path_, limit);
    case RowRr::let_go:
      return StoredRrReader(StoredRrReader::reread_rows(csv_path_), csv_path_, limit);
    case RowRr::not_kept:
      break;
  }
  // Intervals were not announced at opening, so the log is tried only now, with the CSV as the
  // fallback.
  if (auto log = StoredRrReader::open_log(csv_path_))
    return StoredRrReader(std::move(*log), csv_path_, limit);
  return StoredRrReader(StoredRrReader::reread_rows(csv_path_), csv_path_, limit);
}

std::expected<StoredRide, std::error_code> load_stored_ride(const std::filesystem::path& data_dir,
                                                            std::string_view csv_file_name,
                                                            std::string_view default_route_id) {
  auto reader =
      StoredRideReader::open(data_dir, csv_file_name, recorder::RideRowValues::all, RrIntervals::wanted);
  if (!reader) return std::unexpected(reader.error());
  StoredRide ride;
  recorder::RideRow row;
  for (;;) {
    const auto got = reader->next(row);
    if (!got) return std::unexpected(got.error());
    if (!*got) break;
    ride.rows.push_back(row);
  }
  // Asked after the loop because the id is known only once the first row was read.
  ride.route_id = reader->first_route_id().value_or(std::string(default_route_id));
  StoredRrReader rr = reader->rr_intervals();
  // Each call appends, so the pieces add up in the ride, including what the final call brings.
  while (rr.next(ride.rr_intervals_ms)) {
  }
  return ride;
}

std::expected<void, std::error_code> read_back_ride(const std::filesystem::path& data_dir,
                                                    std::string_view csv_file_name,
                                                    const recorder::RideRowSink& add_row) {
  auto reader = StoredRideReader::open(data_dir, csv_file_name);
  if (!reader) return std::unexpected(reader.error());
  recorder::RideRow row;
  for (;;) {
    const auto got = reader->next(row);
    // Rows already handed to `add_row` are not taken back, so the caller must expect a partial
    // ride on error.
    if (!got) return std::unexpected(got.error());
    if (!*got) return {};
    add_row(row);
  }
}

}  // namespace torvi::history
