/*
 * Turns ride rows into GPX text for a single pass of the route. A survey walks the rows, counts
 * the moving ones and picks the pass; a second survey follows when a row lacks a timestamp,
 * because placing it in time needs that count. Writing then takes points from the list the survey
 * kept or, when there were too many to keep, reopens the rows and walks them again. Both walks use
 * the same route, rider mass, count and clock reading, so the pass and point numbers found by the
 * survey still hold while writing.
 */
#include "app/gpx/gpx_export.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <vector>

#include <fmt/format.h>

#include "app/routes/ride_physics.hpp"
#include "app/support/json_writer.hpp"
#include "app/support/number_text.hpp"
#include "app/support/time_text.hpp"

namespace torvi::gpx {
namespace {

// Has to be exceeded: points 15.000 s apart share a segment, 15.001 s starts a new one.
constexpr std::int64_t segment_gap_ms = 15000;
// Route km may fall by this much within a pass; a larger fall starts the next one.
constexpr double pass_backstep_km = 0.02;
// A last pass shorter than this gives way to an earlier one that is longer.
constexpr double min_last_pass_km = 0.05;

// The row's recorded position, or none so that the caller places the point on the route instead.
// The bounds are tested negated because a comparison with NaN is false: a NaN coordinate is
// rejected too.
std::optional<LatLon> own_position(const recorder::RideRow& row) {
  if (!row.route_lat || !row.route_lon) return std::nullopt;
  if (!(std::fabs(*row.route_lat) <= 90.0) || !(std::fabs(*row.route_lon) <= 180.0)) return std::nullopt;
  return LatLon{*row.route_lat, *row.route_lon};
}

// Signed overflow would be undefined behaviour, so a difference that does not fit sticks at the
// end of the range on its own side: the minimum when a < b, else the maximum.
std::int64_t saturating_difference(std::int64_t a, std::int64_t b) {
  std::int64_t d = 0;
  if (__builtin_sub_overflow(a, b, &d)) {
    return a < b ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
  }
  return d;
}

// A reading as its extension writes it, rounded half up to a whole value;
// NaN when it is absent, not finite, negative, or zero where zero is no reading.
double whole_reading(const std::optional<double>& value, bool zero_is_reading) {
  if (!value || !std::isfinite(*value) || *value < 0.0 || (*value == 0.0 && !zero_is_reading))
    return std::numeric_limits<double>::quiet_NaN();
  // Adding 0.0 turns a negative zero into a plain zero.
  return round_half_up(*value, 1.0) + 0.0;
}

// A whole value as an integer text ("250", never "-0").
void append_whole(TextOut& out, double whole) {
  // Below this bound the cast to a 64-bit integer is exact, and 24 characters hold the sign and
  // digits with room to spare.
  if (std::fabs(whole) < 1e15) {
    char* begin = out.room(24);
    const auto result = std::to_chars(begin, begin + 24, static_cast<std::int64_t>(whole));
    out.advance(static_cast<std::size_t>(result.ptr - begin));
    return;
  }
  out += plain_decimal_text(whole);
}

// NaN marks an absent reading, as `whole_reading` leaves it. The wrappers are written only when
// something goes inside them, and heart rate and cadence share one nested element while power
// stands outside it.
void append_extensions(TextOut& out, const ExportPoint& point) {
  const bool power = !std::isnan(point.power_w);
  const bool heart = !std::isnan(point.heart_rate_bpm);
  const bool cadence = !std::isnan(point.cadence_rpm);
  if (!power && !heart && !cadence) return;
  out += "<extensions>";
  if (power) {
    out += "<power>";
    append_whole(out, point.power_w);
    out += "</power>";
  }
  if (heart || cadence) {
    out += "<gpxtpx:TrackPointExtension>";
    if (heart) {
      out += "<gpxtpx:hr>";
      append_whole(out, point.heart_rate_bpm);
      out += "</gpxtpx:hr>";
    }
    if (cadence) {
      out += "<gpxtpx:cad>";
      append_whole(out, point.cadence_rpm);
      out += "</gpxtpx:cad>";
    }
    out += "</gpxtpx:TrackPointExtension>";
  }
  out += "</extensions>";
}

}  // namespace

// The general conversion is slow and each point writes three: a value of
// ordinary size is scaled instead, whose rounding is certain unless the scaled
// value lies within the product's rounding error (< 1.2e-7 below 1e9) of a half.
void append_fixed_text(TextOut& out, double value, int decimals) {
  // `decimals` indexes both tables and so must lie between 0 and 6.
  static constexpr std::array<double, 7> scales = {1.0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6};
  static constexpr std::array<std::uint64_t, 7> steps = {1, 10, 100, 1000, 10000, 100000, 1000000};
  const double scaled = std::fabs(value) * scales[static_cast<std::size_t>(decimals)];
  if (scaled < 1e9) {  // false for NaN too
    const double whole = std::floor(scaled);
    const double fraction = scaled - whole;
    // Too close to a half, the scaled value no longer tells which way the true one rounds; such
    // values fall through to the exact conversion below.
    if (std::fabs(fraction - 0.5) > 1e-6) {
      // With 6 decimals, 45.1234567 scales to 45123456.7: whole 45123456, fraction 0.7, so units
      // 45123457. Dividing by the step 1000000 gives "45", and the remainder gives "123457".
      const auto units = static_cast<std::uint64_t>(whole) + (fraction > 0.5 ? 1 : 0);
      const std::uint64_t step = steps[static_cast<std::size_t>(decimals)];
      char* const begin = out.room(32);
      char* at = begin;
      if (std::signbit(value)) *at++ = '-';
      at = std::to_chars(at, begin + 32, units / step).ptr;
      if (decimals > 0) {
        *at++ = '.';
        std::uint64_t rest = units % step;
        // Filled from the right for a fixed count of digits, which keeps leading zeros: a
        // remainder of 57 at 6 decimals becomes "000057".
        for (int i = decimals; i-- > 0; rest /= 10) at[i] = static_cast<char>('0' + rest % 10);
        at += decimals;
      }
      out.advance(static_cast<std::size_t>(at - begin));
      return;
    }
  }
  // Large enough for the widest finite double: 309 digits before the point, plus sign, point and 6
  // decimals.
  std::array<char, 400> buffer{};
  const auto result =
      std::to_chars(buffer.data(), buffer.data() + buffer.size(), value, std::chars_format::fixed, decimals);
  out.append(buffer.data(), static_cast<std::size_t>(result.ptr - buffer.data()));
}

std::string escape_xml_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    // Compared as unsigned, since a plain char may be signed: the bytes of multi-byte UTF-8
    // characters would then be negative and be dropped as control characters. XML 1.0 allows no
    // control characters below 32 but tab, newline and carriage return.
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 32 && c != '\t' && c != '\n' && c != '\r') continue;
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// Decides which rows count as moving. A total distance counts by being present, even at 0; power
// and cadence must be above zero and speed at least 1 km/h. The survey's count and the walk's
// index both rest on this test, so they must keep using the same one.
bool takes_part_in_gpx(const recorder::RideRow& row) {
  return row.total_distance_km || (row.power_w && *row.power_w > 0.0) ||
         (row.cadence_rpm && *row.cadence_rpm > 0.0) || (row.speed_kmh && *row.speed_kmh >= 1.0);
}

namespace {

// The rows of `rows`, which `keep` keeps alive for as long as they are read.
OpenRideRows rows_of(std::span<const recorder::RideRow> rows, std::shared_ptr<const void> keep) {
  // Each call opens an independent read from the first row, which lets the survey and the writer
  // each start over. The reader holds its own copy of `keep`, so it may outlive the opener, and it
  // gives null again if called after the end.
  return [rows, keep = std::move(keep)]() -> std::expected<RideRowRead, std::error_code> {
    return [rows, keep,
            next = std::size_t{0}]() mutable -> std::expected<const recorder::RideRow*, std::error_code> {
      return next == rows.size() ? nullptr : &rows[next++];
    };
  };
}

}  // namespace

OpenRideRows rows_in_memory(std::shared_ptr<const std::vector<recorder::RideRow>> rows) {
  // Taken before `rows` is moved from. The move hands over only the pointer; the vector stays
  // where it is, so the view remains valid.
  const std::span<const recorder::RideRow> view = *rows;
  return rows_of(view, std::move(rows));
}

GpxPointWalk::GpxPointWalk(const routes::Route& route, double rider_mass_kg,
                           std::optional<std::size_t> moving_rows, std::int64_t now_ms)
    : route_(&route), rider_mass_kg_(rider_mass_kg), moving_rows_(moving_rows), now_ms_(now_ms) {}

// Turns the next row into a point, carrying time, route cursor and pass from row to row. Rows must
// therefore come in ride order from the very first, with none skipped, or later points land
// elsewhere.
GpxPointWalk::Step GpxPointWalk::next(const recorder::RideRow& row, ExportPoint& point) {
  if (!takes_part_in_gpx(row)) return Step::none;
  // Counted before any early return, so the index matches the row's place among the moving rows
  // even when no point comes of it.
  const std::size_t index = moving_seen_++;
  std::int64_t time_ms = 0;
  if (row.timestamp_ms) {
    time_ms = *row.timestamp_ms;
  } else {
    // Placed one second apart before now, counted back from the last moving row.
    if (!moving_rows_) return Step::unplaced;
    // With 3 moving rows, index 0 lies 3 s before now and index 2 lies 1 s before. The count
    // covers all moving rows, including those with a timestamp.
    time_ms = now_ms_ - static_cast<std::int64_t>(*moving_rows_ - index) * 1000;
  }
  const double step_s = step_duration_s(previous_ms_, time_ms);
  previous_ms_ = time_ms;

  point = ExportPoint{.timestamp_ms = time_ms,
                      .power_w = whole_reading(row.power_w, true),
                      .heart_rate_bpm = whole_reading(row.heart_rate_bpm, false),
                      .cadence_rpm = whole_reading(row.cadence_rpm, true)};
  // A recorded position is used as it is and leaves the cursor alone; the cursor serves only as a
  // fallback for the elevation when the row has neither elevation nor route km.
  if (const auto position = own_position(row)) {
    point.position = *position;
    point.elevation_m = row.route_elev_m
                            ? *row.route_elev_m
                            : elevation_at_km(*route_, row.route_km ? *row.route_km : cursor_km_);
  } else {
    // Without a position, the rider is moved along the route by the speed that the row's power
    // would give on the grade at the old cursor, for the length of this step. Absent power counts
    // as 0 W.
    const double speed = routes::speed_for_power(row.power_w.value_or(0.0),
                                                 grade_around_km(*route_, cursor_km_), rider_mass_kg_);
    cursor_km_ = advance_cursor(*route_, cursor_km_, step_s, speed);
    const auto on_route = track_position_at_km(*route_, cursor_km_);
    if (!on_route) return Step::none;
    point.position = *on_route;
    point.elevation_m = elevation_at_km(*route_, cursor_km_);
  }
  point.km = point_km(row, cursor_km_);
  // After a point at 5.00 km, route km 4.99 stays in the pass and 4.97 begins the next. Rows with
  // a total distance never start one. The number rises before the point is returned, so `pass()`
  // already describes this point.
  if (last_km_ && !row.total_distance_km && row.route_km && *row.route_km < *last_km_ - pass_backstep_km) {
    ++pass_;
  }
  last_km_ = point.km;
  return Step::point;
}

namespace {

// The ends of each pass as the points come, and the pass to write: the last
// when it is the only one or long enough, else the longest (the later of
// two as long).
class GpxPassChoice {
 public:
  // Points must come with their pass numbers in order: a changed number closes the current span
  // for good. `points_` runs on across passes, giving a new span its first index into the list of
  // kept points.
  void add(std::size_t pass, const ExportPoint& point) {
    if (!current_ || current_->pass != pass) {
      if (current_) close(*current_);
      current_ = Span{pass, point.km, point.km, point.timestamp_ms, 0, points_};
    }
    current_->last_km = point.km;
    ++current_->points;
    ++points_;
  }
  struct Span {
    std::size_t pass = 0;
    double first_km = 0.0;
    double last_km = 0.0;
    std::int64_t first_ms = 0;
    std::size_t points = 0;
    std::size_t first_point = 0;  // its first point's index among the ride's points
    // A pass whose km does not grow counts as length 0.
    double km() const { return last_km - first_km > 0.0 ? last_km - first_km : 0.0; }
  };
  // None without any point.
  std::optional<Span> chosen() const {
    if (!current_) return std::nullopt;
    // Pass 0 has none before it to fall back on. Otherwise 0.05 km is enough for the last pass;
    // after passes of 12 km and 8 km, a last one of 0.03 km loses to the 12 km one.
    if (current_->pass == 0 || current_->km() >= min_last_pass_km) return current_;
    return !longest_ || current_->km() >= longest_->km() ? current_ : longest_;
  }

 private:
  void close(const Span& pass) {
    // `>=` lets the later of two equally long passes win.
    if (!longest_ || pass.km() >= longest_->km()) longest_ = pass;
  }
  std::optional<Span> current_;  // the last pass so far
  std::optional<Span> longest_;  // of the passes before it
  std::size_t points_ = 0;       // so far
};

struct GpxSurvey {
  std::size_t moving_rows = 0;
  bool unplaced = false;  // a row without a timestamp needs the count: survey again with it
  std::optional<GpxPassChoice::Span> chosen;
  std::optional<std::vector<ExportPoint>> points;  // every point, while there are few enough
};

// One pass over the rows: the count of moving rows and the pass to write.
std::expected<GpxSurvey, std::error_code> survey_rows(const OpenRideRows& open_rows,
                                                      const routes::Route& route, double rider_mass_kg,
                                                      std::optional<std::size_t> moving_rows,
                                                      std::int64_t now_ms, std::size_t rows_hint) {
  auto rows = open_rows();
  if (!rows) return std::unexpected(rows.error());
  GpxPointWalk walk(route, rider_mass_kg, moving_rows, now_ms);
  GpxPassChoice choice;
  GpxSurvey survey;
  survey.points.emplace().reserve(std::min(rows_hint, max_kept_gpx_points));
  ExportPoint point;
  for (;;) {
    const auto next = (*rows)();
    if (!next) return std::unexpected(next.error());
    if (!*next) break;
    const recorder::RideRow& row = **next;
    survey.moving_rows += takes_part_in_gpx(row) ? 1 : 0;
    // The walk stops at the first row it cannot place, so the chosen pass and kept points are
    // incomplete here; only the count is of use to the caller.
    if (survey.unplaced) continue;  // only counted now
    switch (walk.next(row, point)) {
      case GpxPointWalk::Step::point:
        choice.add(walk.pass(), point);
        // Exactly the maximum may be kept; one point more drops the whole list, as a partial one
        // could not serve `next_point`.
        if (survey.points && survey.points->size() == max_kept_gpx_points) survey.points.reset();
        if (survey.points) survey.points->push_back(point);
        break;
      case GpxPointWalk::Step::unplaced:
        survey.unplaced = true;
        break;
      case GpxPointWalk::Step::none:
        break;
    }
  }
  survey.chosen = choice.chosen();
  return survey;
}

}  // namespace

// The route lives on the heap because the walk keeps a pointer to it: its address must not change
// when this object is moved.
RideGpxText::RideGpxText(OpenRideRows open_rows, routes::Route route, double rider_mass_kg,
                         std::optional<std::size_t> moving_rows, std::int64_t now_ms, std::string name,
                         Chosen chosen, std::optional<std::vector<ExportPoint>> kept)
    : open_rows_(std::move(open_rows)),
      route_(std::make_unique<const routes::Route>(std::move(route))),
      rider_mass_kg_(rider_mass_kg),
      moving_rows_(moving_rows),
      now_ms_(now_ms),
      name_(std::move(name)),
      chosen_(chosen),
      kept_(std::move(kept)) {}

std::expected<std::optional<RideGpxText>, std::error_code> RideGpxText::open(OpenRideRows open_rows,
                                                                             routes::Route route,
                                                                             std::string_view session_id,
                                                                             double rider_mass_kg,
                                                                             std::size_t rows_hint) {
  // One time for every read, so that each places the rows without times alike.
  const std::int64_t now_ms = now_unix_ms();
  auto survey = survey_rows(open_rows, route, rider_mass_kg, std::nullopt, now_ms, rows_hint);
  if (!survey) return std::unexpected(survey.error());
  std::optional<std::size_t> moving_rows;
  if (survey->unplaced) {
    moving_rows = survey->moving_rows;
    // With the count known, no row is unplaced this time, so this survey is complete and replaces
    // the first.
    survey = survey_rows(open_rows, route, rider_mass_kg, moving_rows, now_ms, rows_hint);
    if (!survey) return std::unexpected(survey.error());
  }
  if (!survey->chosen) return std::nullopt;
  std::string_view suffix = session_id;
  while (suffix.starts_with("session-")) suffix.remove_prefix(8);
  // Built while `route` still has its name, before it is moved below. "session-session-42" leaves
  // the suffix "42".
  std::string name = escape_xml_text(route.name + "骑行 " + std::string(suffix));
  const GpxPassChoice::Span& pass = *survey->chosen;
  return RideGpxText(std::move(open_rows), std::move(route), rider_mass_kg, moving_rows, now_ms,
                     std::move(name), Chosen{pass.pass, pass.first_ms, pass.points, pass.first_point},
                     std::move(survey->points));
}

std::expected<std::optional<ExportPoint>, std::error_code> RideGpxText::next_point() {
  if (written_ == chosen_.points) return std::nullopt;
  // `first_point` skips the points of earlier passes, which are in the list as well.
  if (kept_) return (*kept_)[chosen_.first_point + written_++];
  // The walk starts from the first row even for a late pass, since the cursor, times and pass
  // numbers depend on the rows before it. It is kept between calls and carries on where it
  // stopped.
  if (!walk_) {
    auto rows = open_rows_();
    if (!rows) return std::unexpected(rows.error());
    rows_ = std::move(*rows);
    walk_.emplace(*route_, rider_mass_kg_, moving_rows_, now_ms_);
  }
  ExportPoint point;
  for (;;) {
    const auto next = rows_();
    if (!next) return std::unexpected(next.error());
    if (!*next) return std::nullopt;
    if (walk_->next(**next, point) != GpxPointWalk::Step::point || walk_->pass() < chosen_.pass) continue;
    if (walk_->pass() > chosen_.pass) return std::nullopt;
    ++written_;
    return point;
  }
}

// Appends up to `points` more points and tells whether more may follow; once finished it adds
// nothing. Head, previous time and position in the pass persist between calls, so the chunk size
// does not alter the resulting text.
std::expected<bool, std::error_code> RideGpxText::write_more(std::string& text, std::size_t points) {
  if (finished_) return false;
  TextOut out(text);
  if (!std::exchange(head_written_, true)) {
    out += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    out += fmt::format("<gpx version=\"1.1\" creator=\"Torvi\" xmlns=\"{}\" xmlns:gpxtpx=\"{}\">\n",
                       gpx_namespace, track_point_extension_namespace);
    out += "<metadata><name>";
    out += name_;
    out += "</name><time>";
    recorder::append_utc_rfc3339_ms(out, chosen_.first_ms);
    out += "</time></metadata>\n<trk><name>";
    out += name_;
    out += "</name><type>cycling</type>\n<trkseg>\n";
  }
  for (std::size_t written = 0; written < points; ++written) {
    const auto next = next_point();
    if (!next) {
      out.flush();
      return std::unexpected(next.error());
    }
    if (!*next) {
      finished_ = true;  // rows that ended early: the pass ends with them
      break;
    }
    const ExportPoint& point = **next;
    // The previous time outlives the call, so a gap between two chunks splits the segment too. A
    // step back in time is negative and does not split.
    if (previous_ms_ && saturating_difference(point.timestamp_ms, *previous_ms_) > segment_gap_ms) {
      out += "</trkseg>\n<trkseg>\n";
    }
    previous_ms_ = point.timestamp_ms;
    out += "<trkpt lat=\"";
    append_fixed_text(out, point.position.lat, 6);
    out += "\" lon=\"";
    append_fixed_text(out, point.position.lon, 6);
    out += "\"><ele>";
    append_fixed_text(out, point.elevation_m, 1);
    out += "</ele><time>";
    recorder::append_utc_rfc3339_ms(out, point.timestamp_ms);
    out += "</time>\n";
    append_extensions(out, point);
    out += "</trkpt>\n";
  }
  // The pass ends with its last point: the rows after it are never read.
  finished_ = finished_ || written_ == chosen_.points;
  // The reader and kept points are no longer needed and are released before the object itself
  // goes.
  if (finished_) {
    rows_ = nullptr;
    kept_.reset();
    out += "</trkseg>\n</trk>\n</gpx>\n";
  }
  out.flush();
  return !finished_;
}

std::expected<std::string, std::error_code> RideGpxText::whole() && {
  std::string text;
  text.reserve(512 + chosen_.points * 280);  // a point with all three extensions takes about 260 bytes
  for (;;) {
    // Asking for the whole pass at once normally finishes in a single round.
    const auto more = write_more(text, chosen_.points);
    if (!more) return std::unexpected(more.error());
    if (!*more) return text;
  }
}

std::optional<RideGpxText> ride_gpx_text(std::vector<recorder::RideRow> rows, routes::Route route,
                                         std::string_view session_id, double rider_mass_kg) {
  // Read before the move below empties `rows`.
  const std::size_t count = rows.size();
  auto shared = std::make_shared<const std::vector<recorder::RideRow>>(std::move(rows));
  // Rows in memory read without failing.
  return RideGpxText::open(rows_in_memory(std::move(shared)), std::move(route), session_id, rider_mass_kg,
                           count)
      .value_or(std::nullopt);
}

std::optional<std::string> build_ride_gpx(std::span<const recorder::RideRow> rows, const routes::Route& route,
                                          std::string_view session_id, double rider_mass_kg) {
  // The text is written whole before the rows go: they are read where they are.
  auto text = RideGpxText::open(rows_of(rows, nullptr), route, session_id, rider_mass_kg, rows.size())
                  .value_or(std::nullopt);
  if (!text) return std::nullopt;
  return std::move(*text).whole().value_or(std::string());
}

}  // namespace torvi::gpx
