// A recording read back from the data directory: its rows from the session
// CSV and the RR intervals (beat-to-beat times) of its raw log, each read a
// piece at a time, so that a long ride costs time in proportion and the
// memory of a piece.
//
// The RR intervals come from the heart-rate notifications of the session's
// JSON-lines log, which hold every interval the strap sent; when that log
// cannot be opened, the rows' `rr_ms` values stand in (one per second, so
// fewer). Nothing about the log ever fails a read: bad lines are skipped and a
// read error ends the intervals where it happened. Every interval is read, up
// to the bound of a ride's files (`max_ride_file_bytes`); only the ride being
// recorded keeps a bounded number of them in memory (`recorder::max_kept_rr`).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>
#include <vector>

#include "app/history/raw_log_line.hpp"
#include "app/recorder/ride_csv.hpp"
#include "app/recorder/ride_recorder.hpp"
#include "app/recorder/ride_row.hpp"
#include "app/support/files.hpp"

namespace torvi::history {

// A raw-log line is one notification of a few hundred bytes; a longer one is
// damaged and is skipped without being held.
inline constexpr std::size_t max_log_line_bytes = std::size_t{64} * 1024;

// The RR intervals of a stored ride, handed out a piece at a time: from its
// raw log when that opens, else from the `rr_ms` values of its rows, which
// are then read again from its CSV rather than kept while the rows are sent.
class StoredRrReader {
 public:
  // The intervals of the ride whose session CSV is `csv_path`.
  static StoredRrReader open(const std::filesystem::path& csv_path);
  // Appends the next intervals (a piece of the log, or of the rows) to `out`
  // in the order found; false once they were all given (the call that says
  // so may still append the last).
  bool next(std::vector<double>& out);

 private:
  // The raw log, read through a fixed buffer a line at a time.
  struct LogSource {
    std::filesystem::path path;
    FileHandle file;
    std::vector<char> buffer;
    std::uint64_t unread = 0;  // bytes it may still read: the file may grow while it is read
    std::string line;          // the line being read, up to `max_log_line_bytes`
    std::size_t line_number = 1;
    bool over_long = false;  // the current line passed the bound: its rest is skipped
  };
  // The rows' values, read again from the CSV.
  struct RowSource {
    std::filesystem::path path;
    recorder::RideRowReader rows;
    recorder::RideRow row;
  };
  using Source = std::variant<std::monostate, LogSource, RowSource>;
  explicit StoredRrReader(Source source) : source_(std::move(source)) {}
  static bool next_from(LogSource& log, std::vector<double>& out);
  static bool next_from(RowSource& rows, std::vector<double>& out);
  static bool next_from(std::monostate, std::vector<double>&) { return false; }
  Source source_;
};

// A stored ride read row by row, so that a long one costs time in proportion
// and no more memory than one row: the rows of its CSV, then its RR intervals.
class StoredRideReader {
 public:
  // Opens `csv_file_name` (a session stem plus ".csv", checked by the caller) in `data_dir`.
  static std::expected<StoredRideReader, std::error_code> open(
      const std::filesystem::path& data_dir, std::string_view csv_file_name,
      recorder::RideRowValues values = recorder::RideRowValues::all);
  // True with the next row in `row`, false after the last, or the read error.
  std::expected<bool, std::error_code> next(recorder::RideRow& row);
  // The first row's `route_id`, once it is read; none when it is empty.
  const std::optional<std::string>& first_route_id() const { return rows_.first_route_id(); }
  // After the last row: the ride's RR intervals.
  StoredRrReader rr_intervals() const { return StoredRrReader::open(csv_path_); }

 private:
  StoredRideReader(recorder::RideRowReader rows, std::filesystem::path csv_path)
      : rows_(std::move(rows)), csv_path_(std::move(csv_path)) {}
  recorder::RideRowReader rows_;
  std::filesystem::path csv_path_;
};

struct StoredRide {
  std::vector<recorder::RideRow> rows;  // file order
  std::string route_id;                 // as `read_ride_csv` reports it
  std::vector<double> rr_intervals_ms;  // in the order found
};

// Loads `csv_file_name` (a session stem plus ".csv", checked by the caller)
// from `data_dir` whole, every RR interval included. Fails only with the CSV's error.
std::expected<StoredRide, std::error_code> load_stored_ride(const std::filesystem::path& data_dir,
                                                            std::string_view csv_file_name,
                                                            std::string_view default_route_id);

// The rows of a stored ride as the recorder reads a ride back
// (`recorder::RideReader`): each row handed to `add_row` in file order; the
// raw log is not read. Fails only with the CSV's error.
std::expected<void, std::error_code> read_back_ride(const std::filesystem::path& data_dir,
                                                    std::string_view csv_file_name,
                                                    const recorder::RideRowSink& add_row);

}  // namespace torvi::history
