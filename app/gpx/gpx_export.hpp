// GPX 1.1 export of a ride: one track of the ride's points with time,
// position, elevation and the power, heart-rate and cadence extensions
// (Garmin TrackPointExtension v1) that outdoor services and mapping tools read.
//
// Only seconds in which the rider moved take part. Where the route position
// runs backwards (a new lap of a repeated route without a total distance) the
// points split into passes and one pass is written: the last when it is long
// enough, else the longest. A gap of more than 15 s between two points starts
// a new track segment. The points are kept until the pass is known; its text
// is then written from them a few points at a time, so a long ride's file is
// never held whole.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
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
// extensions. A long ride keeps tens of thousands until its pass is chosen,
// so the readings are kept as written (NaN when not written), not as optionals.
struct ExportPoint {
  std::int64_t timestamp_ms = 0;  // Unix ms
  double km = 0.0;                // ride distance
  LatLon position;
  double elevation_m = 0.0;
  double power_w = 0.0;  // rounded half up to whole values
  double heart_rate_bpm = 0.0;
  double cadence_rpm = 0.0;
};

// The GPX text of the pass chosen for export, written a few points at a time:
// a reply holds its points and a piece of text, never the whole file.
class RideGpxText {
 public:
  // Appends the head before the first points, up to `points` points, and the
  // tail after the last; false once everything is written.
  bool write_more(std::string& out, std::size_t points);
  // The whole text at once.
  std::string whole() &&;

 private:
  friend class RideGpxBuilder;
  RideGpxText(std::string name, std::vector<ExportPoint> pass)
      : name_(std::move(name)), pass_(std::move(pass)) {}
  std::string name_;  // escaped for XML
  std::vector<ExportPoint> pass_;
  std::size_t next_ = 0;  // the next point to write
  bool head_written_ = false;
};

// The GPX of a ride built as its rows come: each row becomes its point at
// once, and only the points (not the rows) are kept until the pass to write
// is known. Rows without a timestamp are placed one second apart before the
// current time, counted back from the last row that takes part, so they need
// that count beforehand.
class RideGpxBuilder {
 public:
  using Pass = std::vector<ExportPoint>;

  // `moving_rows`: how many rows take part, when known.
  RideGpxBuilder(const routes::Route& route, std::string_view session_id, double rider_mass_kg,
                 std::optional<std::size_t> moving_rows = std::nullopt);
  // Room for the points of about `rows` rows, so that a long ride's points are not copied as they grow.
  void reserve(std::size_t rows);
  // The next row in ride order. False for a row without a timestamp when the
  // count of moving rows was not given: build again with the count.
  [[nodiscard]] bool add(const recorder::RideRow& row);
  // The text of the chosen pass, or none when no row yields a point.
  std::optional<RideGpxText> finish() &&;

 private:
  const routes::Route* route_;
  std::string session_id_;
  double rider_mass_kg_;
  std::optional<std::size_t> moving_rows_;
  std::size_t moving_seen_ = 0;
  double cursor_km_ = 0.0;
  std::optional<std::int64_t> previous_ms_;
  std::vector<Pass> passes_;  // split where the route position runs backwards
};

// The GPX text of `rows` to write, or none when no row yields a point.
std::optional<RideGpxText> ride_gpx_text(std::span<const recorder::RideRow> rows, const routes::Route& route,
                                         std::string_view session_id, double rider_mass_kg);
// The same text whole.
std::optional<std::string> build_ride_gpx(std::span<const recorder::RideRow> rows, const routes::Route& route,
                                          std::string_view session_id, double rider_mass_kg);

// The GPX text of a ride read from its file, its points taken as the rows
// come. `read_rows(add)` hands every row of the ride to `add` in ride order,
// once per call, and returns std::expected<void, Error>. A row without a
// timestamp needs the count of rows that take part: the rows are then read
// twice more, once to count them and once to build. `reserve_rows` sizes the
// first pass.
template <class ReadRows>
auto streamed_ride_gpx_text(ReadRows&& read_rows, const routes::Route& route, std::string_view session_id,
                            double rider_mass_kg, std::size_t reserve_rows = 0)
    -> std::expected<
        std::optional<RideGpxText>,
        typename std::invoke_result_t<ReadRows&, void (*)(const recorder::RideRow&)>::error_type> {
  RideGpxBuilder builder(route, session_id, rider_mass_kg);
  builder.reserve(reserve_rows);
  bool placed = true;
  if (auto read = read_rows([&](const recorder::RideRow& row) { placed = placed && builder.add(row); });
      !read) {
    return std::unexpected(read.error());
  }
  if (placed) return std::move(builder).finish();
  std::size_t moving_rows = 0;
  if (auto read =
          read_rows([&](const recorder::RideRow& row) { moving_rows += takes_part_in_gpx(row) ? 1 : 0; });
      !read) {
    return std::unexpected(read.error());
  }
  RideGpxBuilder counted(route, session_id, rider_mass_kg, moving_rows);
  if (auto read = read_rows([&](const recorder::RideRow& row) { static_cast<void>(counted.add(row)); });
      !read) {
    return std::unexpected(read.error());
  }
  return std::move(counted).finish();
}

// `value` with `decimals` (0-6) fraction digits, byte for byte what
// std::to_chars(fixed, decimals) writes: the coordinates and elevations.
void append_fixed_text(TextOut& out, double value, int decimals);

// Text for XML content and attributes: control characters other than tab, LF
// and CR dropped; & < > " escaped; the apostrophe left as it is.
std::string escape_xml_text(std::string_view text);

}  // namespace torvi::gpx
