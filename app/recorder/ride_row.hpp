// The ride row: one recorded second of a ride, and the names and times that
// every recording file uses.
//
// The ride tick builds one `RideRow` a second; the session CSV (ride_csv.hpp)
// stores it, and the exporters, the recordings API and the analytics read it
// back. Field names are the CSV column names. Besides the row this file holds
// the JSON form served to the web interface, the session id form
// ("session-%Y-%m-%d_%H-%M-%S", local time) and the recording file names.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/support/json_writer.hpp"

namespace torvi::recorder {

struct RideRow {
  std::optional<double> power_w;             // W, live instantaneous power
  std::optional<double> cadence_rpm;         // rpm
  double elapsed_s = 0.0;                    // whole seconds since the ride's first recorded instant
  std::optional<std::int64_t> timestamp_ms;  // Unix ms of the tick; always set by the recorder
  std::optional<double> power_3s_w;
  std::optional<double> power_10s_w;
  std::optional<double> power_30s_w;
  std::optional<double> heart_rate_bpm;
  std::optional<std::int64_t> power_sample_ms;       // receive time of the power value
  std::optional<std::int64_t> heart_rate_sample_ms;  // receive time of the heart rate
  std::optional<double> rr_ms;                       // latest RR interval
  std::optional<double> rmssd_ms;                    // rolling RMSSD
  std::optional<double> torque_nm;
  std::optional<double> balance_left_pct;
  std::optional<double> balance_right_pct;
  std::optional<double> work_kj;  // cumulative, this second included
  std::optional<double> workout_target_w;
  std::optional<double> route_km;           // lap position on the route
  std::optional<double> total_distance_km;  // distance ridden in the session
  std::optional<std::string> workout_id;
  std::optional<std::string> workout_name;
  std::optional<std::string> workout_stage;
  std::optional<double> route_elev_m;
  std::optional<double> route_lat;  // degrees
  std::optional<double> route_lon;  // degrees
  std::optional<double> speed_kmh;  // virtual speed

  bool operator==(const RideRow&) const = default;
};

// One row as the interface reads it: an object with 24 short keys ("t", "ts",
// "w", "hr", …) in ascending order; absent and non-finite values are null.
// The sample receive times are left out.
void append_ride_row_json(TextOut& out, const RideRow& row);

// Crank torque in N·m for a power and cadence: power ÷ (cadence × 2π ÷ 60),
// rounded half up to 0.01; none unless both are present and cadence > 0.
std::optional<double> torque_from_power(std::optional<double> power_w, std::optional<double> cadence_rpm);

// "session-" + local start time "%Y-%m-%d_%H-%M-%S": exactly 27 characters.
bool is_session_id(std::string_view text);

// The session id of a recording that starts at `unix_ms` (local time).
std::string session_id_for(std::int64_t unix_ms);

// "<session id>.<extension>".
std::string session_file_name(std::string_view session_id, std::string_view extension);

// The name with every trailing ".csv" removed: the session id of a CSV name.
std::string_view trim_csv_suffix(std::string_view name);

// A session id, a point and exactly "csv", "gpx" or "jsonl"; nothing else.
bool is_recording_file_name(std::string_view name);

// The session id of a recording file's name: the name up to its extension.
std::string_view session_of_file_name(std::string_view name);

// Local RFC 3339 with three fraction digits and a numeric offset (never "Z").
// An instant outside years 0000 … 9999 is replaced by the current time.
std::string format_local_rfc3339_ms(std::int64_t unix_ms);

// UTC RFC 3339 with three fraction digits and "Z"; the same range rule.
std::string format_utc_rfc3339_ms(std::int64_t unix_ms);
// The same text appended, for the exports' many points.
void append_utc_rfc3339_ms(TextOut& out, std::int64_t unix_ms);

}  // namespace torvi::recorder
