// A recording read back from the data directory as a whole: its rows from the
// session CSV and the RR intervals (beat-to-beat times) of its raw log.
//
// The RR intervals come from the heart-rate notifications of the session's
// JSON-lines log, which hold every interval the strap sent; when that log
// cannot be opened, the rows' `rr_ms` values stand in (one per second, so
// fewer). Nothing about the log ever fails a load: bad lines are skipped and a
// read error keeps the intervals read so far. The log is read from its start
// and within a bound: at most the intervals a ride being recorded keeps
// (`recorder::max_kept_rr`), from at most `max_rr_log_bytes` of it.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "app/recorder/ride_csv.hpp"
#include "app/recorder/ride_recorder.hpp"
#include "app/recorder/ride_row.hpp"

namespace torvi::history {

// Plausible RR intervals, both ends included.
inline constexpr double min_rr_ms = 280.0;
inline constexpr double max_rr_ms = 2000.0;

// A raw-log line is one notification of a few hundred bytes; a longer one is
// damaged and is skipped without being held.
inline constexpr std::size_t max_log_line_bytes = std::size_t{64} * 1024;

// How much of a raw log is read for its RR intervals: at the 2 to 3 KB a ride
// writes a second, its first 11 to 17 hours, which hold the
// `recorder::max_kept_rr` intervals of a heart beating 75 times a minute or
// more. Parsing that much takes a second or two, not the minutes of a log of
// any length.
inline constexpr std::uint64_t max_rr_log_bytes = std::uint64_t{128} * 1024 * 1024;

// A stored ride read row by row, so that a long one costs time in proportion
// and no more memory than one row: the rows of its CSV, then its RR intervals.
class StoredRideReader {
 public:
  // Opens `csv_file_name` (a session stem plus ".csv", checked by the caller)
  // in `data_dir`; at most the first `max_rr_intervals` RR intervals are kept
  // (none for a reader that never takes them), by default as many as a ride
  // being recorded keeps.
  static std::expected<StoredRideReader, std::error_code> open(
      const std::filesystem::path& data_dir, std::string_view csv_file_name,
      recorder::RideRowValues values = recorder::RideRowValues::all,
      std::size_t max_rr_intervals = recorder::max_kept_rr);
  // True with the next row in `row`, false after the last, or the read error.
  std::expected<bool, std::error_code> next(recorder::RideRow& row);
  // The first row's `route_id`, once it is read; none when it is empty.
  const std::optional<std::string>& first_route_id() const { return rows_.first_route_id(); }
  // After the last row: the intervals of the log, else those of the rows.
  std::vector<double> take_rr_intervals_ms();

 private:
  StoredRideReader(recorder::RideRowReader rows, std::filesystem::path csv_path, std::size_t max_rr_intervals)
      : rows_(std::move(rows)), csv_path_(std::move(csv_path)), max_rr_intervals_(max_rr_intervals) {}
  recorder::RideRowReader rows_;
  std::filesystem::path csv_path_;
  std::size_t max_rr_intervals_;
  std::vector<double> row_rr_ms_;  // the rows' plausible intervals, the stand-in without a log
};

struct StoredRide {
  std::vector<recorder::RideRow> rows;  // file order
  std::string route_id;                 // as `read_ride_csv` reports it
  std::vector<double> rr_intervals_ms;  // in the order found
};

// Loads `csv_file_name` (a session stem plus ".csv", checked by the caller)
// from `data_dir`. Fails only with the CSV's error.
std::expected<StoredRide, std::error_code> load_stored_ride(const std::filesystem::path& data_dir,
                                                            std::string_view csv_file_name,
                                                            std::string_view default_route_id);

// The rows of a stored ride as the recorder reads a ride back
// (`recorder::RideReader`): each row handed to `add_row` in file order; the
// raw log is not read. Fails only with the CSV's error.
std::expected<void, std::error_code> read_back_ride(const std::filesystem::path& data_dir,
                                                    std::string_view csv_file_name,
                                                    const recorder::RideRowSink& add_row);

// The RR intervals of one log line, appended to `out`: only heart-rate
// measurement lines ("characteristic" exactly "2a37") count; each number of
// "decoded" → "rr" within range is rounded half up to 0.1 ms.
void append_log_line_rr(std::string_view line, std::vector<double>& out);

}  // namespace torvi::history
