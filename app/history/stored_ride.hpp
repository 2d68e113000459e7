// A recording read back from the data directory as a whole: its rows from the
// session CSV and the RR intervals (beat-to-beat times) of its raw log.
//
// The RR intervals come from the heart-rate notifications of the session's
// JSON-lines log, which hold every interval the strap sent; when that log
// cannot be opened, the rows' `rr_ms` values stand in (one per second, so
// fewer). Nothing about the log ever fails a load: bad lines are skipped and a
// read error keeps the intervals read so far.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "app/recorder/ride_recorder.hpp"
#include "app/recorder/ride_row.hpp"

namespace torvi::history {

// Plausible RR intervals, both ends included.
inline constexpr double min_rr_ms = 280.0;
inline constexpr double max_rr_ms = 2000.0;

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

// `load_stored_ride` as the recorder reads a parked ride back.
std::expected<recorder::ReadBackRide, std::error_code> read_back_ride(const std::filesystem::path& data_dir,
                                                                      std::string_view csv_file_name,
                                                                      std::string_view route_id);

// The RR intervals of one log line, appended to `out`: only heart-rate
// measurement lines ("characteristic" exactly "2a37") count; each number of
// "decoded" → "rr" within range is rounded half up to 0.1 ms.
void append_log_line_rr(std::string_view line, std::vector<double>& out);

}  // namespace torvi::history
