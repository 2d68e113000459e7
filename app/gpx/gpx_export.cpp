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

double span_km(const std::vector<ExportPoint>& pass) {
  if (pass.empty()) return 0.0;
  const double span = pass.back().km - pass.front().km;
  return span > 0.0 ? span : 0.0;
}

std::vector<ExportPoint>& choose_pass(std::vector<std::vector<ExportPoint>>& passes) {
  std::vector<ExportPoint>& last = passes.back();
  if (passes.size() == 1 || (!last.empty() && span_km(last) >= min_last_pass_km)) return last;
  std::vector<ExportPoint>* best = &passes.front();
  for (std::vector<ExportPoint>& pass : passes) {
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

// A reading as its extension writes it, rounded half up to a whole value;
// NaN when it is absent, not finite, negative, or zero where zero is no reading.
double whole_reading(const std::optional<double>& value, bool zero_is_reading) {
  if (!value || !std::isfinite(*value) || *value < 0.0 || (*value == 0.0 && !zero_is_reading))
    return std::numeric_limits<double>::quiet_NaN();
  return round_half_up(*value, 1.0) + 0.0;
}

// A whole value as an integer text ("250", never "-0").
void append_whole(TextOut& out, double whole) {
  if (std::fabs(whole) < 1e15) {
    char* begin = out.room(24);
    const auto result = std::to_chars(begin, begin + 24, static_cast<std::int64_t>(whole));
    out.advance(static_cast<std::size_t>(result.ptr - begin));
    return;
  }
  out += plain_decimal_text(whole);
}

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
  static constexpr std::array<double, 7> scales = {1.0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6};
  static constexpr std::array<std::uint64_t, 7> steps = {1, 10, 100, 1000, 10000, 100000, 1000000};
  const double scaled = std::fabs(value) * scales[static_cast<std::size_t>(decimals)];
  if (scaled < 1e9) {  // false for NaN too
    const double whole = std::floor(scaled);
    const double fraction = scaled - whole;
    if (std::fabs(fraction - 0.5) > 1e-6) {
      const auto units = static_cast<std::uint64_t>(whole) + (fraction > 0.5 ? 1 : 0);
      const std::uint64_t step = steps[static_cast<std::size_t>(decimals)];
      char* const begin = out.room(32);
      char* at = begin;
      if (std::signbit(value)) *at++ = '-';
      at = std::to_chars(at, begin + 32, units / step).ptr;
      if (decimals > 0) {
        *at++ = '.';
        std::uint64_t rest = units % step;
        for (int i = decimals; i-- > 0; rest /= 10) at[i] = static_cast<char>('0' + rest % 10);
        at += decimals;
      }
      out.advance(static_cast<std::size_t>(at - begin));
      return;
    }
  }
  std::array<char, 400> buffer{};
  const auto result =
      std::to_chars(buffer.data(), buffer.data() + buffer.size(), value, std::chars_format::fixed, decimals);
  out.append(buffer.data(), static_cast<std::size_t>(result.ptr - buffer.data()));
}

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

  ExportPoint point{.timestamp_ms = time_ms,
                    .power_w = whole_reading(row.power_w, true),
                    .heart_rate_bpm = whole_reading(row.heart_rate_bpm, false),
                    .cadence_rpm = whole_reading(row.cadence_rpm, true)};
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

std::optional<RideGpxText> RideGpxBuilder::finish() && {
  if (moving_seen_ == 0) return std::nullopt;
  Pass& pass = choose_pass(passes_);
  if (pass.empty()) return std::nullopt;
  std::string_view suffix = session_id_;
  while (suffix.starts_with("session-")) suffix.remove_prefix(8);
  return RideGpxText(escape_xml_text(route_->name + "骑行 " + std::string(suffix)), std::move(pass));
}

bool RideGpxText::write_more(std::string& text, std::size_t points) {
  TextOut out(text);
  if (!head_written_) {
    head_written_ = true;
    out += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    out += fmt::format("<gpx version=\"1.1\" creator=\"Torvi\" xmlns=\"{}\" xmlns:gpxtpx=\"{}\">\n",
                       gpx_namespace, track_point_extension_namespace);
    out += "<metadata><name>";
    out += name_;
    out += "</name><time>";
    recorder::append_utc_rfc3339_ms(out, pass_.front().timestamp_ms);
    out += "</time></metadata>\n<trk><name>";
    out += name_;
    out += "</name><type>cycling</type>\n<trkseg>\n";
  }
  const std::size_t end = std::min(pass_.size(), next_ + points);
  for (; next_ < end; ++next_) {
    const ExportPoint& point = pass_[next_];
    if (next_ > 0 &&
        saturating_difference(point.timestamp_ms, pass_[next_ - 1].timestamp_ms) > segment_gap_ms) {
      out += "</trkseg>\n<trkseg>\n";
    }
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
  const bool more = next_ < pass_.size();
  if (!more) out += "</trkseg>\n</trk>\n</gpx>\n";
  out.flush();
  return more;
}

std::string RideGpxText::whole() && {
  std::string text;
  text.reserve(512 +
               (pass_.size() - next_) * 280);  // a point with all three extensions takes about 260 bytes
  while (write_more(text, pass_.size())) {
  }
  return text;
}

std::optional<RideGpxText> ride_gpx_text(std::span<const recorder::RideRow> rows, const routes::Route& route,
                                         std::string_view session_id, double rider_mass_kg) {
  const auto moving_rows =
      static_cast<std::size_t>(std::count_if(rows.begin(), rows.end(), takes_part_in_gpx));
  RideGpxBuilder builder(route, session_id, rider_mass_kg, moving_rows);
  for (const recorder::RideRow& row : rows) static_cast<void>(builder.add(row));
  return std::move(builder).finish();
}

std::optional<std::string> build_ride_gpx(std::span<const recorder::RideRow> rows, const routes::Route& route,
                                          std::string_view session_id, double rider_mass_kg) {
  auto text = ride_gpx_text(rows, route, session_id, rider_mass_kg);
  if (!text) return std::nullopt;
  return std::move(*text).whole();
}

}  // namespace torvi::gpx
