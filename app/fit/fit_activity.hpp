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
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/gpx/track.hpp"
#include "app/recorder/ride_row.hpp"
#include "app/routes/route.hpp"
#include "app/support/normalized_power.hpp"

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

// The totals of consecutive points, kept as the points come so that no point
// needs to be held.
class FitSpanTotals {
 public:
  // Takes the readings of `point.row` at once; the row need not outlive the call.
  void add(const gpx::TrackPoint& point);
  FitSpanSummary summary() const;

 private:
  void add_power(double power);

  FitSpanSummary summary_;  // start, end and maxima as they are seen
  std::size_t points_ = 0;
  double first_km_ = 0.0;
  double last_km_ = 0.0;
  double hr_sum_ = 0.0;
  std::size_t hr_count_ = 0;
  double cadence_sum_ = 0.0;
  std::size_t cadence_count_ = 0;
  double power_sum_ = 0.0;
  std::size_t power_count_ = 0;
  NormalizedPowerAccumulator normalized_power_;  // the window slides over the powers alone
  double ascent_m_ = 0.0;
  double reference_elevation_m_ = 0.0;
};

// Totals of `points` (at least one).
FitSpanSummary summarize_fit_span(std::span<const gpx::TrackPoint> points);

// The points of one export, the FIT way: every row with a timestamp, in order.
class FitTrack {
 public:
  FitTrack(const routes::Route& route, double rider_mass_kg)
      : route_(&route), rider_mass_kg_(rider_mass_kg) {}
  // The point of the next row, which must have a timestamp; it refers to `row`.
  gpx::TrackPoint point(const recorder::RideRow& row);

 private:
  const routes::Route* route_;
  double rider_mass_kg_;
  double cursor_km_ = 0.0;
  std::optional<std::int64_t> previous_ms_;
};

// Splits the points into laps: a new lap wherever the workout stage text
// changes (absent counts as empty).
class FitLapSplitter {
 public:
  // Whether the point of `row`, the next in order, begins a lap (the first always does).
  bool starts_lap(const recorder::RideRow& row);

 private:
  bool started_ = false;
  std::string stage_;
};

// The FIT activity file, encoded as the rows come: the records are written at
// once and only the totals of the laps and the session are kept, so a long
// ride costs no more memory than its file. The file's bytes are held in a
// string, the form a reply's body takes, so the reply is the buffer itself.
class FitActivityWriter {
 public:
  // `expected_rows` sizes the buffer once: its pages are touched only as
  // records fill them, so a generous guess costs nothing, and a low one only
  // lets the buffer grow.
  FitActivityWriter(const routes::Route& route, std::string_view session_id, double rider_mass_kg,
                    std::size_t expected_rows = 0);
  // The next row in ride order; rows without a timestamp are left out.
  void add(const recorder::RideRow& row);
  // The file, or none when no row had a timestamp.
  std::optional<std::string> finish() &&;

 private:
  FitTrack track_;
  std::string session_id_;
  std::size_t expected_rows_;
  std::string out_;  // empty until the first point
  double first_km_ = 0.0;
  std::int64_t last_ms_ = 0;
  FitLapSplitter laps_;
  std::optional<FitSpanTotals> lap_totals_;  // of the lap being ridden
  std::vector<FitSpanSummary> lap_summaries_;
  FitSpanTotals session_totals_;
};

// The FIT activity file of `rows`, or none when no row has a timestamp.
std::optional<std::string> write_fit_activity(std::span<const recorder::RideRow> rows,
                                              const routes::Route& route, std::string_view session_id,
                                              double rider_mass_kg);

// Appends one definition message (little-endian architecture).
void write_fit_definition(std::string& out, std::uint8_t local_message, std::uint16_t global_message,
                          std::span<const FieldDefinition> fields);

// Seconds since 1989-12-31T00:00:00Z of a Unix ms instant, 0 before it.
std::uint32_t fit_time(std::int64_t unix_ms);

// FNV-1a 32-bit of the session id; a hash of 0 becomes 1 (0 is invalid in uint32z).
std::uint32_t fit_serial_number(std::string_view session_id);

// Degrees to semicircles, rounded and clamped; none and non-finite give the invalid value.
std::int32_t fit_semicircles(std::optional<double> degrees);

// The right pedal's share with the 0x80 "right" flag, or 0xFF.
std::uint8_t fit_balance_byte(const recorder::RideRow& row);

// The FIT CRC-16, continued from `crc`.
std::uint16_t fit_crc16(std::string_view bytes, std::uint16_t crc = 0);

}  // namespace torvi::fit
