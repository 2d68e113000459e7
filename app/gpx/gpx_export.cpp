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

constexpr std::int64_t segment_gap_ms = 15000;
constexpr double pass_backstep_km = 0.02;
constexpr double min_last_pass_km = 0.05;

std::optional<LatLon> own_position(const recorder::RideRow& row) {
  if (!row.route_lat || !row.route_lon) return std::nullopt;
  if (!(std::fabs(*row.route_lat) <= 90.0) || !(std::fabs(*row.route_lon) <= 180.0)) return std::nullopt;
  return LatLon{*row.route_lat, *row.route_lon};
}

double span_km(const RideGpxBuilder::Pass& pass) {
  if (pass.empty()) return 0.0;
  const double span = pass.back().km - pass.front().km;
  return span > 0.0 ? span : 0.0;
}

const RideGpxBuilder::Pass& choose_pass(const std::vector<RideGpxBuilder::Pass>& passes) {
  const RideGpxBuilder::Pass& last = passes.back();
  if (passes.size() == 1 || (!last.empty() && span_km(last) >= min_last_pass_km)) return last;
  const RideGpxBuilder::Pass* best = &passes.front();
  for (const RideGpxBuilder::Pass& pass : passes) {
    if (span_km(pass) >= span_km(*best)) best = &pass;
  }
  return *best;
}

std::int64_t saturating_difference(std::int64_t a, std::int64_t b) {
  std::int64_t d = 0;
  if (__builtin_sub_overflow(a, b, &d)) {
    return a < b ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
  }
  return d;
}

// A rounded whole value as an integer text ("250", never "-0").
void append_whole(TextOut& out, double value) {
  const double rounded = round_half_up(value, 1.0) + 0.0;
  if (std::fabs(rounded) < 1e15) {
    char* begin = out.room(24);
    const auto result = std::to_chars(begin, begin + 24, static_cast<std::int64_t>(rounded));
    out.advance(static_cast<std::size_t>(result.ptr - begin));
    return;
  }
  out += plain_decimal_text(rounded);
}

// Standard fixed-point text with `decimals` fraction digits ("-3.5" at 1 → "-3.5").
void append_fixed(TextOut& out, double value, int decimals) {
  std::array<char, 400> buffer{};
  const auto result =
      std::to_chars(buffer.data(), buffer.data() + buffer.size(), value, std::chars_format::fixed, decimals);
  out.append(buffer.data(), static_cast<std::size_t>(result.ptr - buffer.data()));
}

void append_extensions(TextOut& out, const RideGpxBuilder::Point& point) {
  const bool power = point.power_w && std::isfinite(*point.power_w) && *point.power_w >= 0.0;
  const bool heart =
      point.heart_rate_bpm && std::isfinite(*point.heart_rate_bpm) && *point.heart_rate_bpm > 0.0;
  const bool cadence = point.cadence_rpm && std::isfinite(*point.cadence_rpm) && *point.cadence_rpm >= 0.0;
  if (!power && !heart && !cadence) return;
  out += "<extensions>";
  if (power) {
    out += "<power>";
    append_whole(out, *point.power_w);
    out += "</power>";
  }
  if (heart || cadence) {
    out += "<gpxtpx:TrackPointExtension>";
    if (heart) {
      out += "<gpxtpx:hr>";
      append_whole(out, *point.heart_rate_bpm);
      out += "</gpxtpx:hr>";
    }
    if (cadence) {
      out += "<gpxtpx:cad>";
      append_whole(out, *point.cadence_rpm);
      out += "</gpxtpx:cad>";
    }
    out += "</gpxtpx:TrackPointExtension>";
  }
  out += "</extensions>";
}

}  // namespace

std::string escape_xml_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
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

bool takes_part_in_gpx(const recorder::RideRow& row) {
  return row.total_distance_km || (row.power_w && *row.power_w > 0.0) ||
         (row.cadence_rpm && *row.cadence_rpm > 0.0) || (row.speed_kmh && *row.speed_kmh >= 1.0);
}

RideGpxBuilder::RideGpxBuilder(const routes::Route& route, std::string_view session_id, double rider_mass_kg,
                               std::optional<std::size_t> moving_rows)
    : route_(&route),
      session_id_(session_id),
      rider_mass_kg_(rider_mass_kg),
      moving_rows_(moving_rows),
      passes_(1) {}

void RideGpxBuilder::reserve(std::size_t rows) { passes_.back().reserve(rows); }

bool RideGpxBuilder::add(const recorder::RideRow& row) {
  if (!takes_part_in_gpx(row)) return true;
  const std::size_t index = moving_seen_++;
  std::int64_t time_ms = 0;
  if (row.timestamp_ms) {
    time_ms = *row.timestamp_ms;
  } else {
    // Placed one second apart before now, counted back from the last moving row.
    if (!moving_rows_) return false;
    time_ms = now_unix_ms() - static_cast<std::int64_t>(*moving_rows_ - index) * 1000;
  }
  const double step_s = step_duration_s(previous_ms_, time_ms);
  previous_ms_ = time_ms;

  Point point{.timestamp_ms = time_ms,
              .power_w = row.power_w,
              .heart_rate_bpm = row.heart_rate_bpm,
              .cadence_rpm = row.cadence_rpm};
  if (const auto position = own_position(row)) {
    point.position = *position;
    point.elevation_m = row.route_elev_m
                            ? *row.route_elev_m
                            : elevation_at_km(*route_, row.route_km ? *row.route_km : cursor_km_);
  } else {
    const double speed = routes::speed_for_power(row.power_w.value_or(0.0),
                                                 grade_around_km(*route_, cursor_km_), rider_mass_kg_);
    cursor_km_ = advance_cursor(*route_, cursor_km_, step_s, speed);
    const auto on_route = track_position_at_km(*route_, cursor_km_);
    if (!on_route) return true;
    point.position = *on_route;
    point.elevation_m = elevation_at_km(*route_, cursor_km_);
  }
  point.km = point_km(row, cursor_km_);

  const Pass& current = passes_.back();
  if (!current.empty() && !row.total_distance_km && row.route_km &&
      *row.route_km < current.back().km - pass_backstep_km) {
    passes_.emplace_back();
  }
  passes_.back().push_back(point);
  return true;
}

std::optional<std::string> RideGpxBuilder::finish() && {
  if (moving_seen_ == 0) return std::nullopt;
  const Pass& pass = choose_pass(passes_);
  if (pass.empty()) return std::nullopt;

  std::string_view suffix = session_id_;
  while (suffix.starts_with("session-")) suffix.remove_prefix(8);
  const std::string name = escape_xml_text(route_->name + "骑行 " + std::string(suffix));

  std::string text;
  text.reserve(512 + pass.size() * 280);  // a point with all three extensions takes about 260 bytes
  TextOut out(text);
  out += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  out += fmt::format("<gpx version=\"1.1\" creator=\"Torvi\" xmlns=\"{}\" xmlns:gpxtpx=\"{}\">\n",
                     gpx_namespace, track_point_extension_namespace);
  out += "<metadata><name>" + name + "</name><time>" +
         recorder::format_utc_rfc3339_ms(pass.front().timestamp_ms) + "</time></metadata>\n";
  out += "<trk><name>" + name + "</name><type>cycling</type>\n";
  out += "<trkseg>\n";
  for (std::size_t i = 0; i < pass.size(); ++i) {
    const Point& point = pass[i];
    if (i > 0 && saturating_difference(point.timestamp_ms, pass[i - 1].timestamp_ms) > segment_gap_ms) {
      out += "</trkseg>\n<trkseg>\n";
    }
    out += "<trkpt lat=\"";
    append_fixed(out, point.position.lat, 6);
    out += "\" lon=\"";
    append_fixed(out, point.position.lon, 6);
    out += "\"><ele>";
    append_fixed(out, point.elevation_m, 1);
    out += "</ele><time>";
    out += recorder::format_utc_rfc3339_ms(point.timestamp_ms);
    out += "</time>\n";
    append_extensions(out, point);
    out += "</trkpt>\n";
  }
  out += "</trkseg>\n</trk>\n</gpx>\n";
  out.flush();
  return text;
}

std::optional<std::string> build_ride_gpx(std::span<const recorder::RideRow> rows, const routes::Route& route,
                                          std::string_view session_id, double rider_mass_kg) {
  const auto moving_rows =
      static_cast<std::size_t>(std::count_if(rows.begin(), rows.end(), takes_part_in_gpx));
  RideGpxBuilder builder(route, session_id, rider_mass_kg, moving_rows);
  for (const recorder::RideRow& row : rows) static_cast<void>(builder.add(row));
  return std::move(builder).finish();
}

}  // namespace torvi::gpx
