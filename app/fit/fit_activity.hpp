// FIT activity export (protocol 2.0, profile 21.40): the binary file that
// training services and head units import.
//
// The file holds a file id, a timer start event, one record per recorded
// second, the timer stop event, one lap per workout stage, one session and
// one activity message, framed by the 14-byte header and the FIT CRC. Points
// come from the track reconstruction shared with the GPX export, except that
// every row with a timestamp becomes a record (stopped seconds included) and
// a point may lack a position. Values that are absent, not finite or out of
// range take the field's invalid value or are clamped; only a ride without any
// timestamp yields no file.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "app/gpx/track.hpp"
#include "app/recorder/ride_row.hpp"
#include "app/routes/route.hpp"

namespace torvi::fit {

// FIT base type codes of the fields written here.
enum class BaseType : std::uint8_t {
  enum_ = 0x00,
  uint8 = 0x02,
  uint16 = 0x84,
  sint32 = 0x85,
  uint32 = 0x86,
  uint32z = 0x8C,
};

struct FieldDefinition {
  std::uint8_t number;
  std::uint8_t size;  // bytes
  BaseType type;
};

// Totals of a run of consecutive points: one lap, or the whole ride.
struct FitSpanSummary {
  std::int64_t start_ms = 0;
  std::int64_t end_ms = 0;
  double elapsed_s = 0.0;    // wall time, at least one second per point
  double timer_s = 0.0;      // one second per point
  double distance_km = 0.0;  // last minus first point's km, 0 when negative
  std::optional<double> avg_speed_kmh;
  std::optional<double> avg_hr;
  std::optional<double> max_hr;
  std::optional<double> avg_cadence;
  std::optional<double> avg_power;
  std::optional<double> max_power;
  std::optional<double> normalized_power;  // needs 30 powers
  double ascent_m = 0.0;                   // whole metres, 1.5 m hysteresis
  double work_kj = 0.0;                    // each power counts as one second
};

// The FIT activity file, or none when no row has a timestamp.
std::optional<std::vector<std::uint8_t>> write_fit_activity(std::span<const recorder::RideRow> rows,
                                                            const routes::Route& route,
                                                            std::string_view session_id,
                                                            double rider_mass_kg);

// Totals of `points` (at least one).
FitSpanSummary summarize_fit_span(std::span<const gpx::TrackPoint> points);

// Appends one definition message (little-endian architecture).
void write_fit_definition(std::vector<std::uint8_t>& out, std::uint8_t local_message,
                          std::uint16_t global_message, std::span<const FieldDefinition> fields);

// The points of one export, the FIT way: every row with a timestamp.
std::vector<gpx::TrackPoint> fit_track_points(std::span<const recorder::RideRow> rows,
                                              const routes::Route& route, double rider_mass_kg);

// Lap ranges [first, end) of points: a new lap wherever the workout stage
// text changes (absent counts as empty). At least one lap for any point.
std::vector<std::pair<std::size_t, std::size_t>> fit_laps(std::span<const gpx::TrackPoint> points);

// Seconds since 1989-12-31T00:00:00Z of a Unix ms instant, 0 before it.
std::uint32_t fit_time(std::int64_t unix_ms);

// FNV-1a 32-bit of the session id; a hash of 0 becomes 1 (0 is invalid in uint32z).
std::uint32_t fit_serial_number(std::string_view session_id);

// Degrees to semicircles, rounded and clamped; none and non-finite give the invalid value.
std::int32_t fit_semicircles(std::optional<double> degrees);

// The right pedal's share with the 0x80 "right" flag, or 0xFF.
std::uint8_t fit_balance_byte(const recorder::RideRow& row);

// The FIT CRC-16, continued from `crc`.
std::uint16_t fit_crc16(std::span<const std::uint8_t> bytes, std::uint16_t crc = 0);

}  // namespace torvi::fit
