/*
 * Turns a ride's rows, session ids and instants into text, and recognises the names built from
 * them. Ids are made from local time and checked by shape, and the file-name helpers split and
 * join them with an extension. The timestamp functions replace an instant outside the four-digit
 * years with the current time, so their text keeps its fixed form. Nothing here keeps state
 * between calls.
 */
#include "app/recorder/ride_row.hpp"

#include <cmath>
#include <numbers>

#include "app/support/number_text.hpp"
#include "app/support/time_text.hpp"

namespace torvi::recorder {
namespace {

// 0000-01-01T00:00:00.000Z and 9999-12-31T23:59:59.999Z: the instants whose
// year has four digits.
constexpr std::int64_t min_calendar_ms = -62167219200000;
constexpr std::int64_t max_calendar_ms = 253402300799999;

bool in_calendar(std::int64_t unix_ms) { return unix_ms >= min_calendar_ms && unix_ms <= max_calendar_ms; }

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

void append_ride_row_json(TextOut& out, const RideRow& row) {
  // Members in the order of the keys, as the library sorts them.
  ObjectWriter item(out);
  // The order is by byte, not by number: "w10" comes before "w3", and "workKj" before "workoutId"
  // because capitals sort first. A new key has to go in at its sorted place.
  item.add("bl", row.balance_left_pct)
      .add("br", row.balance_right_pct)
      .add("cad", row.cadence_rpm)
      .add("elev", row.route_elev_m)
      .add("hr", row.heart_rate_bpm)
      .add("km", row.route_km)
      .add("lat", row.route_lat)
      .add("lon", row.route_lon)
      .add("rmssd", row.rmssd_ms)
      .add("rr", row.rr_ms)
      .add("speedKmh", row.speed_kmh)
      .add("stage", row.workout_stage)
      .add("t", row.elapsed_s)
      .add("targetW", row.workout_target_w)
      .add("totalKm", row.total_distance_km)
      .add("tq", row.torque_nm)
      .add("ts", row.timestamp_ms)
      .add("w", row.power_w)
      .add("w10", row.power_10s_w)
      .add("w3", row.power_3s_w)
      .add("w30", row.power_30s_w)
      .add("workKj", row.work_kj)
      .add("workoutId", row.workout_id)
      .add("workoutName", row.workout_name);
  item.close();
}

std::optional<double> torque_from_power(std::optional<double> power_w, std::optional<double> cadence_rpm) {
  // Written as a negated comparison so that a NaN cadence is turned away along with zero and
  // negative ones, before the division.
  if (!power_w || !cadence_rpm || !(*cadence_rpm > 0.0)) return std::nullopt;
  // Power over angular speed: 200 W at 90 rpm is 200 / 9.425 rad/s, which gives 21.22.
  return round_half_up(*power_w / (*cadence_rpm * 2.0 * std::numbers::pi / 60.0), 100.0);
}

bool is_session_id(std::string_view text) {
  // session-YYYY-MM-DD_HH-MM-SS
  constexpr std::string_view prefix = "session-";
  // The exact length, 8 for the prefix and 19 for the time, keeps every index below in bounds.
  if (text.size() != 27 || !text.starts_with(prefix)) return false;
  // Only the shape is checked: digits in the form of month 99 pass too.
  for (std::size_t i = 8; i < 27; ++i) {
    const char c = text[i];
    switch (i) {
      case 12:
      case 15:
      case 21:
      case 24:
        if (c != '-') return false;
        break;
      case 18:
        if (c != '_') return false;
        break;
      default:
        if (!is_digit(c)) return false;
    }
  }
  return true;
}

// Two instants within one second give the same id, so a caller needing a free one must move the
// time on.
std::string session_id_for(std::int64_t unix_ms) {
  return "session-" + format_local_time(unix_ms, "%Y-%m-%d_%H-%M-%S");
}

std::string session_file_name(std::string_view session_id, std::string_view extension) {
  std::string name(session_id);
  name += '.';
  name += extension;
  return name;
}

std::string_view trim_csv_suffix(std::string_view name) {
  while (name.ends_with(".csv")) name.remove_suffix(4);
  return name;
}

bool is_recording_file_name(std::string_view name) {
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return false;
  const std::string_view extension = name.substr(dot + 1);
  return is_session_id(name.substr(0, dot)) &&
         (extension == "csv" || extension == "gpx" || extension == "jsonl");
}

std::string_view session_of_file_name(std::string_view name) { return name.substr(0, name.rfind('.')); }

std::string format_local_rfc3339_ms(std::int64_t unix_ms) {
  // The local year can differ from the UTC one near either end, so the shifted instant is tested
  // too; the first test keeps that sum from overflowing.
  if (!in_calendar(unix_ms) || !in_calendar(unix_ms + std::int64_t{local_offset_seconds(unix_ms)} * 1000)) {
    unix_ms = now_unix_ms();
  }
  return rfc3339_local_ms(unix_ms);
}

std::string format_utc_rfc3339_ms(std::int64_t unix_ms) {
  if (!in_calendar(unix_ms)) unix_ms = now_unix_ms();
  return rfc3339_utc_ms(unix_ms);
}

void append_utc_rfc3339_ms(TextOut& out, std::int64_t unix_ms) {
  if (!in_calendar(unix_ms)) unix_ms = now_unix_ms();
  // Writes straight into the output's reserved room; the range check above keeps the text at
  // exactly the size then advanced.
  write_rfc3339_utc_ms(unix_ms, out.room(rfc3339_utc_ms_size));
  out.advance(rfc3339_utc_ms_size);
}

}  // namespace torvi::recorder
