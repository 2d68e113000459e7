// GPX 1.1 export of a ride: one track of the ride's points with time,
// position, elevation and the power, heart-rate and cadence extensions
// (Garmin TrackPointExtension v1) that outdoor services and mapping tools read.
//
// Only seconds in which the rider moved take part. Where the route position
// runs backwards (a new lap of a repeated route without a total distance) the
// points split into passes and one pass is written: the last when it is long
// enough, else the longest. A gap of more than 15 s between two points starts
// a new track segment. The rows are read once to choose the pass, their
// points kept meanwhile up to `max_kept_gpx_points`; a longer ride keeps only
// each pass's ends and is read a second time to write its points a few at a
// time. However long the ride, an export or a save holds at most those
// points, a few rows and a piece of text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "app/gpx/track.hpp"
#include "app/recorder/ride_row.hpp"
#include "app/routes/route.hpp"
#include "app/support/json_writer.hpp"

namespace torvi::gpx {

inline constexpr std::string_view gpx_namespace = "http://www.topografix.com/GPX/1/1";
inline constexpr std::string_view track_point_extension_namespace =
    "http://www.garmin.com/xmlschemas/TrackPointExtension/v1";

// Whether a row takes part: only seconds in which the rider moved do.
bool takes_part_in_gpx(const recorder::RideRow& row);

// The point written for a row: its place, time and the readings of its
// extensions as they are written (NaN when not written).
struct ExportPoint {
  std::int64_t timestamp_ms = 0;  // Unix ms
  double km = 0.0;                // ride distance
  LatLon position;
  double elevation_m = 0.0;
  double power_w = 0.0;  // rounded half up to whole values
  double heart_rate_bpm = 0.0;
  double cadence_rpm = 0.0;
};

// The points a GPX keeps from its first read of the rows: 4 MiB, 18 hours of
// riding. A longer ride's rows are read again to write them.
inline constexpr std::size_t max_kept_gpx_points = std::size_t{1} << 16;

// Reads a ride's rows in ride order, one a call: the next (valid until the
// next call), none after the last, or the read error.
using RideRowRead = std::function<std::expected<const recorder::RideRow*, std::error_code>()>;

// Opens a ride's rows at their start for one pass over them; each call
// starts a new pass.
using OpenRideRows = std::function<std::expected<RideRowRead, std::error_code>()>;

// The rows of `rows`, a pass each time they are opened.
OpenRideRows rows_in_memory(std::shared_ptr<const std::vector<recorder::RideRow>> rows);

// Where each row of a ride puts its point: the walk along the route that the
// export makes row by row, the same on every pass over the same rows. Rows
// without a timestamp are placed one second apart before `now_ms`, counted
// back from the last row that takes part, so they need that count beforehand.
class GpxPointWalk {
 public:
  enum class Step : std::uint8_t { none, point, unplaced };
  // `moving_rows`: how many rows take part, when known.
  GpxPointWalk(const routes::Route& route, double rider_mass_kg, std::optional<std::size_t> moving_rows,
               std::int64_t now_ms);
  // The next row in ride order: `point` when it gives one (then in `point`,
  // of the pass `pass()`), `unplaced` for a row without a timestamp when the
  // count of moving rows was not given, else `none`.
  Step next(const recorder::RideRow& row, ExportPoint& point);
  // The pass of the last point: 0 for the first, one more each time the
  // route position runs backwards.
  std::size_t pass() const { return pass_; }

 private:
  const routes::Route* route_;
  double rider_mass_kg_;
  std::optional<std::size_t> moving_rows_;
  std::int64_t now_ms_;
  std::size_t moving_seen_ = 0;
  double cursor_km_ = 0.0;
  std::optional<std::int64_t> previous_ms_;
  std::optional<double> last_km_;  // of the last point
  std::size_t pass_ = 0;
};

// The GPX text of a ride, written a few points at a time from the points
// kept, or from its rows as they are read again.
class RideGpxText {
 public:
  // Reads the rows to choose the pass to write (again with their count when
  // a row has no timestamp); none when no row yields a point. `rows_hint`:
  // about how many rows the ride has (0 when unknown), for the room of the
  // points kept.
  static std::expected<std::optional<RideGpxText>, std::error_code> open(OpenRideRows open_rows,
                                                                         routes::Route route,
                                                                         std::string_view session_id,
                                                                         double rider_mass_kg,
                                                                         std::size_t rows_hint = 0);
  // Appends the head before the first points, up to `points` points, and the
  // tail after the last; false once everything is written, or the error of
  // reading the rows.
  std::expected<bool, std::error_code> write_more(std::string& out, std::size_t points);
  // The whole text at once.
  std::expected<std::string, std::error_code> whole() &&;

 private:
  struct Chosen {
    std::size_t pass = 0;
    std::int64_t first_ms = 0;  // of its first point: the document's time
    std::size_t points = 0;
    std::size_t first_point = 0;  // its first point's index among the ride's points
  };
  RideGpxText(OpenRideRows open_rows, routes::Route route, double rider_mass_kg,
              std::optional<std::size_t> moving_rows, std::int64_t now_ms, std::string name, Chosen chosen,
              std::optional<std::vector<ExportPoint>> kept);
  // The chosen pass's next point, none after its last, or the read error.
  std::expected<std::optional<ExportPoint>, std::error_code> next_point();
  OpenRideRows open_rows_;
  std::unique_ptr<const routes::Route> route_;  // where the walk's pointer stays when the text moves
  double rider_mass_kg_;
  std::optional<std::size_t> moving_rows_;
  std::int64_t now_ms_;
  std::string name_;  // escaped for XML
  Chosen chosen_;
  // The ride's points from the first read, when they were few enough.
  std::optional<std::vector<ExportPoint>> kept_;
  std::size_t written_ = 0;  // points of the chosen pass written
  // Else the rows read again and the walk along them.
  RideRowRead rows_;
  std::optional<GpxPointWalk> walk_;
  bool head_written_ = false;
  std::optional<std::int64_t> previous_ms_;  // of the last point written
  bool finished_ = false;
};

// The GPX text of `rows`, or none when no row yields a point.
std::optional<RideGpxText> ride_gpx_text(std::vector<recorder::RideRow> rows, routes::Route route,
                                         std::string_view session_id, double rider_mass_kg);
// The same text whole.
std::optional<std::string> build_ride_gpx(std::span<const recorder::RideRow> rows, const routes::Route& route,
                                          std::string_view session_id, double rider_mass_kg);

// `value` with `decimals` (0-6) fraction digits, byte for byte what
// std::to_chars(fixed, decimals) writes: the coordinates and elevations.
void append_fixed_text(TextOut& out, double value, int decimals);

// Text for XML content and attributes: control characters other than tab, LF
// and CR dropped; & < > " escaped; the apostrophe left as it is.
std::string escape_xml_text(std::string_view text);

}  // namespace torvi::gpx
