#include "app/gpx/gpx_export.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <vector>

#include <fmt/format.h>

#include "app/gpx/track.hpp"
#include "app/routes/ride_physics.hpp"
#include "app/support/number_text.hpp"
#include "app/support/time_text.hpp"

namespace torvi::gpx {
namespace {

constexpr std::int64_t segment_gap_ms = 15000;
constexpr double pass_backstep_km = 0.02;
constexpr double min_last_pass_km = 0.05;

using Pass = std::vector<TrackPoint>;

bool moving(const recorder::RideRow& row) {
  return row.total_distance_km || (row.power_w && *row.power_w > 0.0) ||
         (row.cadence_rpm && *row.cadence_rpm > 0.0) || (row.speed_kmh && *row.speed_kmh >= 1.0);
}

std::optional<LatLon> own_position(const recorder::RideRow& row) {
  if (!row.route_lat || !row.route_lon) return std::nullopt;
  if (!(std::fabs(*row.route_lat) <= 90.0) || !(std::fabs(*row.route_lon) <= 180.0)) return std::nullopt;
  return LatLon{*row.route_lat, *row.route_lon};
}

double span_km(const Pass& pass) {
  if (pass.empty()) return 0.0;
  const double span = pass.back().km - pass.front().km;
  return span > 0.0 ? span : 0.0;
}

const Pass& choose_pass(const std::vector<Pass>& passes) {
  const Pass& last = passes.back();
  if (passes.size() == 1 || (!last.empty() && span_km(last) >= min_last_pass_km)) return last;
  const Pass* best = &passes.front();
  for (const Pass& pass : passes) {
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
std::string whole_text(double value) {
  const double rounded = round_half_up(value, 1.0) + 0.0;
  if (std::fabs(rounded) < 1e15) {
    std::array<char, 24> buffer{};
    const auto result =
        std::to_chars(buffer.data(), buffer.data() + buffer.size(), static_cast<std::int64_t>(rounded));
    return std::string(buffer.data(), result.ptr);
  }
  return plain_decimal_text(rounded);
}

// Standard fixed-point text with `decimals` fraction digits ("-3.5" at 1 → "-3.5").
void append_fixed(std::string& out, double value, int decimals) {
  std::array<char, 400> buffer{};
  const auto result =
      std::to_chars(buffer.data(), buffer.data() + buffer.size(), value, std::chars_format::fixed, decimals);
  out.append(buffer.data(), result.ptr);
}

void append_extensions(std::string& out, const recorder::RideRow& row) {
  const bool power = row.power_w && std::isfinite(*row.power_w) && *row.power_w >= 0.0;
  const bool heart = row.heart_rate_bpm && std::isfinite(*row.heart_rate_bpm) && *row.heart_rate_bpm > 0.0;
  const bool cadence = row.cadence_rpm && std::isfinite(*row.cadence_rpm) && *row.cadence_rpm >= 0.0;
  if (!power && !heart && !cadence) return;
  out += "<extensions>";
  if (power) out += "<power>" + whole_text(*row.power_w) + "</power>";
  if (heart || cadence) {
    out += "<gpxtpx:TrackPointExtension>";
    if (heart) out += "<gpxtpx:hr>" + whole_text(*row.heart_rate_bpm) + "</gpxtpx:hr>";
    if (cadence) out += "<gpxtpx:cad>" + whole_text(*row.cadence_rpm) + "</gpxtpx:cad>";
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

std::optional<std::string> build_ride_gpx(std::span<const recorder::RideRow> rows, const routes::Route& route,
                                          std::string_view session_id, double rider_mass_kg) {
  std::vector<const recorder::RideRow*> kept;
  kept.reserve(rows.size());
  for (const recorder::RideRow& row : rows) {
    if (moving(row)) kept.push_back(&row);
  }
  if (kept.empty()) return std::nullopt;

  std::vector<Pass> passes(1);
  passes.front().reserve(kept.size());
  double cursor = 0.0;
  std::optional<std::int64_t> previous_ms;
  const std::size_t n = kept.size();
  for (std::size_t i = 0; i < n; ++i) {
    const recorder::RideRow& row = *kept[i];
    const std::int64_t time_ms =
        row.timestamp_ms ? *row.timestamp_ms : now_unix_ms() - static_cast<std::int64_t>(n - i) * 1000;
    const double step_s = step_duration_s(previous_ms, time_ms);
    previous_ms = time_ms;

    TrackPoint point{.timestamp_ms = time_ms, .row = &row};
    if (const auto position = own_position(row)) {
      point.position = position;
      point.elevation_m = row.route_elev_m ? *row.route_elev_m
                                           : elevation_at_km(route, row.route_km ? *row.route_km : cursor);
    } else {
      const double speed =
          routes::speed_for_power(row.power_w.value_or(0.0), grade_around_km(route, cursor), rider_mass_kg);
      cursor = advance_cursor(route, cursor, step_s, speed);
      point.position = track_position_at_km(route, cursor);
      if (!point.position) continue;
      point.elevation_m = elevation_at_km(route, cursor);
    }
    point.km = point_km(row, cursor);

    Pass& current = passes.back();
    if (!current.empty() && !row.total_distance_km && row.route_km &&
        *row.route_km < current.back().km - pass_backstep_km) {
      passes.emplace_back();
    }
    passes.back().push_back(point);
  }

  const Pass& pass = choose_pass(passes);
  if (pass.empty()) return std::nullopt;

  std::string_view suffix = session_id;
  while (suffix.starts_with("session-")) suffix.remove_prefix(8);
  const std::string name = escape_xml_text(route.name + "骑行 " + std::string(suffix));

  std::string out;
  out.reserve(512 + pass.size() * 220);
  out += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  out += fmt::format("<gpx version=\"1.1\" creator=\"Torvi\" xmlns=\"{}\" xmlns:gpxtpx=\"{}\">\n",
                     gpx_namespace, track_point_extension_namespace);
  out += "<metadata><name>" + name + "</name><time>" +
         recorder::format_utc_rfc3339_ms(pass.front().timestamp_ms) + "</time></metadata>\n";
  out += "<trk><name>" + name + "</name><type>cycling</type>\n";
  out += "<trkseg>\n";
  for (std::size_t i = 0; i < pass.size(); ++i) {
    const TrackPoint& point = pass[i];
    if (i > 0 && saturating_difference(point.timestamp_ms, pass[i - 1].timestamp_ms) > segment_gap_ms) {
      out += "</trkseg>\n<trkseg>\n";
    }
    out += "<trkpt lat=\"";
    append_fixed(out, point.position->lat, 6);
    out += "\" lon=\"";
    append_fixed(out, point.position->lon, 6);
    out += "\"><ele>";
    append_fixed(out, point.elevation_m, 1);
    out += "</ele><time>";
    out += recorder::format_utc_rfc3339_ms(point.timestamp_ms);
    out += "</time>\n";
    append_extensions(out, *point.row);
    out += "</trkpt>\n";
  }
  out += "</trkseg>\n</trk>\n</gpx>\n";
  return out;
}

}  // namespace torvi::gpx
