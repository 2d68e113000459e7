// A recording read back from the data directory: its rows from the session
// CSV and the RR intervals (beat-to-beat times) of its raw log, each read a
// piece at a time, so that a long ride costs time in proportion and the
// memory of a piece.
//
// The RR intervals come from the heart-rate notifications of the session's
// JSON-lines log, which hold every interval the strap sent; when that log
// cannot be opened, the rows' `rr_ms` values stand in (one per second, so
// fewer), kept as the rows are read so the CSV is read once. Nothing about
// the log ever fails a read: bad lines are skipped and a read error ends the
// intervals where it happened. Every interval a real ride recorded is read;
// what no heart and no notification could have given is not: a line with
// more intervals than one notification carries, and intervals beyond what
// the ride's recorded seconds could hold (see the bounds below). Only the
// ride being recorded keeps a bounded number of them in memory
// (`recorder::max_kept_rr`).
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

// A heart-rate notification carries at most 255 intervals: its value holds
// at most 512 bytes, the flags and the rate take two, an interval two more.
// A raw-log line with more was not written from a notification: its
// intervals are skipped.
inline constexpr std::size_t max_rr_per_log_line = 255;

// A heart beats fewer than 5 times a second (the shortest plausible
// interval, 280 ms, gives 3.6): a stored ride gives at most 5 intervals for
// each second it recorded (each row). A real ride stays far below (a long
// ride of the trials: 56 156 intervals in 24 000 rows, 2.3 a row), and no
// raw log makes a ride's review longer than its rows do.
inline constexpr std::uint64_t max_rr_per_ride_second = 5;

// The rows' intervals a reader keeps as it reads them, for a ride whose raw
// log does not open: a megabyte, 36 hours of rows. Past that they are let go
// and read again from the CSV once asked for.
inline constexpr std::size_t max_kept_row_rr = std::size_t{1} << 17;

// The RR intervals of a stored ride, handed out a piece at a time: from its
// raw log when that opens, else the `rr_ms` values of its rows; at most
// `limit` of them.
class StoredRrReader {
 public:
  // Appends the next intervals (a piece of the log, or of the rows) to `out`
  // in the order found; false once they were all given (the call that says
  // so may still append the last).
  bool next(std::vector<double>& out);

 private:
  friend class StoredRideReader;
  // The raw log, read through a fixed buffer a line at a time.
  struct LogSource {
    std::filesystem::path path;
    FileHandle file;
    std::vector<char> buffer;
    std::uint64_t unread = 0;  // bytes it may still read: the file may grow while it is read
    std::string line;          // the line being read, up to `max_log_line_bytes`
    std::size_t line_number = 1;
    bool over_long = false;      // the current line passed the bound: its rest is skipped
    bool overfull_told = false;  // a line with more intervals than a notification was logged
  };
  // The rows' values, kept as the rows were read.
  struct KeptSource {
    std::vector<double> intervals;
  };
  // The rows' values, read again from the CSV.
  struct RowSource {
    std::filesystem::path path;
    recorder::RideRowReader rows;
    recorder::RideRow row;
  };
  using Source = std::variant<std::monostate, LogSource, KeptSource, RowSource>;
  StoredRrReader(Source source, std::filesystem::path csv_path, std::uint64_t limit)
      : source_(std::move(source)), csv_path_(std::move(csv_path)), left_(limit) {}
  // The log's source, or none when the log does not open.
  static std::optional<LogSource> open_log(const std::filesystem::path& csv_path);
  // The rows' source that reads the CSV again.
  static Source reread_rows(const std::filesystem::path& csv_path);
  static void add_line_rr(LogSource& log, std::vector<double>& out);
  static bool next_from(LogSource& log, std::vector<double>& out);
  static bool next_from(KeptSource& kept, std::vector<double>& out);
  static bool next_from(RowSource& rows, std::vector<double>& out);
  static bool next_from(std::monostate, std::vector<double>&) { return false; }
  Source source_;
  std::filesystem::path csv_path_;  // named when the limit cuts the intervals short
  std::uint64_t left_;              // intervals it may still hand out
};

// Whether a reader of a stored ride is to hand out its RR intervals after
// its rows: a reader that is opens the raw log with the CSV, or keeps the
// rows' intervals as it reads them when the log does not open.
enum class RrIntervals : std::uint8_t { none, wanted };

// A stored ride read row by row, so that a long one costs time in proportion
// and no more memory than one row: the rows of its CSV, then its RR intervals.
class StoredRideReader {
 public:
  // Opens `csv_file_name` (a session stem plus ".csv", checked by the caller) in `data_dir`.
  static std::expected<StoredRideReader, std::error_code> open(
      const std::filesystem::path& data_dir, std::string_view csv_file_name,
      recorder::RideRowValues values = recorder::RideRowValues::all, RrIntervals rr = RrIntervals::none);
  // True with the next row in `row`, false after the last, or the read error.
  std::expected<bool, std::error_code> next(recorder::RideRow& row);
  // The first row's `route_id`, once it is read; none when it is empty.
  const std::optional<std::string>& first_route_id() const { return rows_.first_route_id(); }
  // Once, after the last row: the ride's RR intervals, at most
  // `max_rr_per_ride_second` for each row read.
  StoredRrReader rr_intervals();

 private:
  StoredRideReader(recorder::RideRowReader rows, std::filesystem::path csv_path)
      : rows_(std::move(rows)), csv_path_(std::move(csv_path)) {}
  recorder::RideRowReader rows_;
  std::filesystem::path csv_path_;
  std::uint64_t rows_read_ = 0;
  std::optional<StoredRrReader::LogSource> log_;  // opened with the rows, when wanted
  // Wanted without a log: the rows' intervals, kept as they are read until
  // there are too many to keep.
  enum class RowRr : std::uint8_t { not_kept, kept, let_go } row_rr_state_ = RowRr::not_kept;
  std::vector<double> row_rr_;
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
