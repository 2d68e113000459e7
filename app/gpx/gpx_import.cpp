/*
 * Builds a route from GPX text with plain string searches and a fixed chain of numeric steps.
 * `build_gpx_route` drives it: `parse_gpx_track` collects the points, using the tag and attribute
 * scanners, then distances are summed while duplicates drop out. Thinning follows, then the
 * rounding of distances, the filling and smoothing of elevations and last the climb, each step
 * working on the result of the one before. The functions share only constants, and the scanners
 * pass views into the caller's text, so that text must outlive them.
 */
#include "app/gpx/gpx_import.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "app/routes/route_library.hpp"
#include "app/routes/route_origin.hpp"
#include "app/support/number_text.hpp"
#include "app/support/utf8.hpp"

namespace torvi::gpx {
namespace {

constexpr double degrees_to_radians = 0.017453292519943295;
// Twice the mean Earth radius, 2 × 6371.0088 km, which takes in the factor 2 of the haversine
// formula.
constexpr double earth_diameter_km = 12742.0176;
constexpr double duplicate_km = 0.0005;
constexpr double min_route_km = 0.05;
constexpr double smoothing_sigma_km = 0.05;
// Three sigma: at this distance a neighbour's weight is down to exp(-4.5), about 0.011, so the cut
// leaves hardly a step in the smoothed curve.
constexpr double smoothing_reach_km = 0.15;
constexpr double climb_hysteresis_m = 1.5;
// Counted in code points, not bytes, so a Chinese name may take three times as many bytes.
constexpr std::size_t max_name_chars = 80;

// The character after an element name must be one of these, so a search for "name" passes over
// "<names>". A slash is not among them: "<name/>" has no content and is not taken as a start tag.
bool is_tag_end_char(char c) { return c == '\t' || c == '\n' || c == '\r' || c == ' ' || c == '>'; }

// Position of the next "<element" that is followed by white space or ">", at or after `from`.
std::size_t find_start_tag(std::string_view text, std::string_view element, std::size_t from) {
  while (from < text.size()) {
    const std::size_t lt = text.find('<', from);
    if (lt == std::string_view::npos) return std::string_view::npos;
    const std::size_t after = lt + 1 + element.size();
    if (after < text.size() && text.compare(lt + 1, element.size(), element) == 0 &&
        is_tag_end_char(text[after])) {
      return lt;
    }
    from = lt + 1;
  }
  return std::string_view::npos;
}

// Length of the Unicode white space character that starts at `i`, or 0.
std::size_t space_at(std::string_view s, std::size_t i) {
  // Reads past the end give 0, which lets the multi-byte checks below run on a sequence cut off by
  // the end of the text.
  const auto b = [&](std::size_t k) { return k < s.size() ? static_cast<unsigned char>(s[k]) : 0u; };
  const unsigned c = b(i);
  if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
  if (c == 0xC2 && (b(i + 1) == 0x85 || b(i + 1) == 0xA0)) return 2;
  if (c == 0xE1 && b(i + 1) == 0x9A && b(i + 2) == 0x80) return 3;
  if (c == 0xE2 && b(i + 1) == 0x80 &&
      (b(i + 2) <= 0x8A || b(i + 2) == 0xA8 || b(i + 2) == 0xA9 || b(i + 2) == 0xAF)) {
    // The `<= 0x8A` test above also lets through the 0 of a missing third byte and bytes that
    // continue no character; only 0x80 and up completes a space.
    return b(i + 2) >= 0x80 ? 3 : 0;
  }
  if (c == 0xE2 && b(i + 1) == 0x81 && b(i + 2) == 0x9F) return 3;
  if (c == 0xE3 && b(i + 1) == 0x80 && b(i + 2) == 0x80) return 3;
  return 0;
}

// Length of the Unicode white space character that ends just before `end`, or 0.
std::size_t space_before(std::string_view s, std::size_t end) {
  // The length found must equal the length tried, so that the character ends exactly at `end`. For
  // a trailing no-break space (C2 A0), length 1 sees A0 alone and fails, and length 2 matches.
  for (std::size_t len = 1; len <= 3 && len <= end; ++len) {
    if (space_at(s, end - len) == len) return len;
  }
  return 0;
}

// The result is a view into `s`, empty when `s` is all white space.
std::string_view trim_space(std::string_view s) {
  std::size_t begin = 0;
  std::size_t end = s.size();
  while (begin < end) {
    const std::size_t n = space_at(s, begin);
    if (n == 0 || begin + n > end) break;
    begin += n;
  }
  while (end > begin) {
    const std::size_t n = space_before(s, end);
    if (n == 0 || end - n < begin) break;
    end -= n;
  }
  return s.substr(begin, end - begin);
}

// A decimal floating-point number filling the whole text (words for infinity
// and not-a-number included; range checks come later).
std::optional<double> parse_f64(std::string_view text) {
  text = trim_space(text);
  // `std::from_chars` takes no leading plus, so one is removed here. A second sign is refused,
  // since "+-5" would otherwise be read as -5.
  if (text.starts_with('+')) {
    text.remove_prefix(1);
    if (text.starts_with('-') || text.starts_with('+')) return std::nullopt;
  }
  if (text.empty()) return std::nullopt;
  double value = 0.0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Checked before the range error: for out-of-range numbers `end` still marks where the number
  // stops, so "1e999x" is refused here and never reaches `strtod`.
  if (end != text.data() + text.size()) return std::nullopt;
  if (error == std::errc::result_out_of_range) {
    // Valid decimal text beyond a double's range: infinity for huge values,
    // zero for tiny ones, as strtod rounds them (the syntax is already checked).
    return std::strtod(std::string(text).c_str(), nullptr);
  }
  if (error != std::errc{}) return std::nullopt;
  return value;
}

// The five predefined entities decoded in one left-to-right pass, so "&amp;lt;"
// yields "&lt;". Other references stay as they are.
std::string decode_entities(std::string_view text) {
  static constexpr std::pair<std::string_view, char> entities[] = {
      {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}};
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    if (text[i] == '&') {
      bool decoded = false;
      for (const auto& [entity, c] : entities) {
        // `compare` shortens its range at the end of the text, so a cut-off "&am" just compares
        // unequal and is copied as it is.
        if (text.compare(i, entity.size(), entity) == 0) {
          out.push_back(c);
          i += entity.size();
          decoded = true;
          break;
        }
      }
      if (decoded) continue;
    }
    out.push_back(text[i]);
    ++i;
  }
  return out;
}

// The stem of the last path component: "Morning Loop.gpx" → "Morning Loop";
// a name that is only an extension (".gpx") is its own stem.
std::optional<std::string_view> file_stem(std::string_view name) {
  while (name.ends_with('/')) name.remove_suffix(1);
  const std::size_t slash = name.rfind('/');
  if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return name;
  return name.substr(0, dot);
}

// Tries the first non-empty name element anywhere in the text, then the file name's stem, then the
// fallback. A name that holds nothing but control characters and white space counts as missing and
// passes on to the next.
std::string route_name(std::string_view text, const std::optional<std::string>& file_name) {
  if (auto named = xml_element_text(text, "name")) {
    std::string name = sanitize_route_name(*named);
    if (!name.empty()) return name;
  }
  if (file_name) {
    const auto stem = file_stem(*file_name);
    if (stem && is_valid_utf8(*stem)) {
      std::string name = sanitize_route_name(*stem);
      if (!name.empty()) return name;
    }
  }
  return std::string(fallback_route_name);
}

// A point with its distance from the start, measured along the points kept before it.
struct KeptPoint {
  GpxPoint point;
  double km = 0.0;
};

// Elevations with gaps filled: before the first known one it is used, after
// it each missing value repeats the previous point's; all 0 without any.
std::vector<double> filled_elevations(const std::vector<KeptPoint>& points) {
  std::vector<double> elevations(points.size(), 0.0);
  // Tests whether an elevation is present, not its value, so a point at 0 m counts as known.
  const auto first =
      std::find_if(points.begin(), points.end(), [](const KeptPoint& p) { return p.point.ele; });
  if (first == points.end()) return elevations;
  double previous = *first->point.ele;
  for (std::size_t i = 0; i < points.size(); ++i) {
    if (points[i].point.ele) previous = *points[i].point.ele;
    elevations[i] = previous;
  }
  return elevations;
}

// Gaussian smoothing (σ = 50 m, cut at 150 m) over points in ascending km,
// rounded half up to 0.1 m. The window slides, so each point costs only its
// neighbours within reach.
std::vector<double> smoothed_elevations(const std::vector<KeptPoint>& points,
                                        const std::vector<double>& elevations) {
  std::vector<double> smoothed(points.size());
  // As km ascends, both ends of the window only move forward. `lo` stops at `i` at the latest and
  // `hi` is raised to `i` after a gap wider than the reach, so the window always holds the point
  // itself.
  std::size_t lo = 0;
  std::size_t hi = 0;
  for (std::size_t i = 0; i < points.size(); ++i) {
    const double km = points[i].km;
    while (lo < i && std::fabs(km - points[lo].km) > smoothing_reach_km) ++lo;
    if (hi < i) hi = i;
    while (hi + 1 < points.size() && std::fabs(points[hi + 1].km - km) <= smoothing_reach_km) ++hi;
    // The point itself has weight 1, so `weights` is never 0. Example: a point at 100 m with one
    // neighbour in reach, 50 m away at 110 m, gives that one exp(-0.5) ≈ 0.607, and (100 + 66.7) /
    // 1.607 ≈ 103.8 m.
    double weighted = 0.0;
    double weights = 0.0;
    for (std::size_t k = lo; k <= hi; ++k) {
      const double d = std::fabs(points[k].km - km);
      if (d > smoothing_reach_km) continue;
      const double z = d / smoothing_sigma_km;
      const double w = std::exp(-0.5 * z * z);
      weighted += w * elevations[k];
      weights += w;
    }
    smoothed[i] = round_half_up(weighted / weights, 10.0);
  }
  return smoothed;
}

// Counts rises only once they reach 1.5 m above the reference, so small ripples add nothing while
// a slow rise still adds up. Example: 100, 101, 102, 101, 99, 101 counts 2 at 102, lowers the
// reference to 99 and counts 2 more at the end: 4 m.
double climb_of(const std::vector<double>& elevations) {
  if (elevations.empty()) return 0.0;
  double climb = 0.0;
  double reference = elevations.front();
  for (std::size_t i = 1; i < elevations.size(); ++i) {
    const double e = elevations[i];
    if (e - reference >= climb_hysteresis_m) {
      climb += e - reference;
      reference = e;
    } else if (reference - e >= climb_hysteresis_m) {
      reference = e;
    }
  }
  return climb;
}

}  // namespace

// The equals sign must follow the name directly and a quote must follow it. The first such match
// decides: if its value is no number the result is none, and later matches are not tried.
std::optional<double> xml_attr_f64(std::string_view tag, std::string_view name) {
  std::string needle(name);
  needle.push_back('=');
  std::size_t from = 0;
  while (true) {
    const std::size_t at = tag.find(needle, from);
    if (at == std::string_view::npos) return std::nullopt;
    from = at + 1;
    // Without this, "lat" would also match the end of a longer name such as "flat=".
    const bool starts_word = at == 0 || tag[at - 1] == '\t' || tag[at - 1] == '\n' || tag[at - 1] == '\f' ||
                             tag[at - 1] == '\r' || tag[at - 1] == ' ';
    const std::size_t quote_at = at + needle.size();
    if (!starts_word || quote_at >= tag.size() || (tag[quote_at] != '"' && tag[quote_at] != '\'')) continue;
    const std::size_t close = tag.find(tag[quote_at], quote_at + 1);
    if (close == std::string_view::npos) return std::nullopt;
    return parse_f64(tag.substr(quote_at + 1, close - quote_at - 1));
  }
}

std::optional<std::string> xml_element_text(std::string_view text, std::string_view element) {
  const std::string end_tag = "</" + std::string(element) + ">";
  std::size_t from = 0;
  while (true) {
    const std::size_t start = find_start_tag(text, element, from);
    if (start == std::string_view::npos) return std::nullopt;
    const std::size_t gt = text.find('>', start);
    if (gt == std::string_view::npos) return std::nullopt;
    const std::size_t end = text.find(end_tag, gt + 1);
    if (end == std::string_view::npos) return std::nullopt;
    std::string_view content = trim_space(text.substr(gt + 1, end - gt - 1));
    if (content.size() >= 12 && content.starts_with("<![CDATA[") && content.ends_with("]]>")) {
      // 9 characters open the CDATA section and 3 close it. The content is trimmed again below
      // because the section may hold white space of its own.
      content = content.substr(9, content.size() - 12);
    }
    std::string decoded = decode_entities(trim_space(content));
    if (!decoded.empty()) return decoded;
    // An empty element is passed over, so an empty name in one place does not hide a filled one
    // further on.
    from = end + end_tag.size();
  }
}

std::vector<GpxPoint> parse_gpx_track(std::string_view text, std::string_view element) {
  const std::string end_tag = "</" + std::string(element) + ">";
  std::vector<GpxPoint> points;
  std::size_t from = 0;
  // Once no end tag follows some position, none follows any later one: a file
  // of unclosed points would otherwise search to its end once per point.
  bool end_tags_left = true;
  while (true) {
    const std::size_t start = find_start_tag(text, element, from);
    if (start == std::string_view::npos) break;
    const std::size_t gt = text.find('>', start);
    if (gt == std::string_view::npos) break;
    const std::size_t attrs_at = start + 1 + element.size();
    const std::string_view tag = text.substr(attrs_at, gt - attrs_at);
    const std::string_view tag_trimmed = trim_space(tag);
    // A self-closing point has no end tag. Searching for one would find that of a later point,
    // take over its elevation and skip the points between.
    const bool self_closing = !tag_trimmed.empty() && tag_trimmed.back() == '/';

    GpxPoint point;
    const auto lat = xml_attr_f64(tag, "lat");
    const auto lon = xml_attr_f64(tag, "lon");
    // Set before any check can skip the point, so the scan always moves on; a point without an end
    // tag resumes right after its start tag.
    from = gt + 1;
    if (!self_closing && end_tags_left) {
      const std::size_t end = text.find(end_tag, gt + 1);
      end_tags_left = end != std::string_view::npos;
      if (end != std::string_view::npos) {
        if (auto ele_text = xml_element_text(text.substr(gt + 1, end - gt - 1), "ele")) {
          const auto ele = parse_f64(*ele_text);
          // An unusable elevation only leaves a gap to be filled later, while unusable coordinates
          // below drop the whole point.
          if (ele && std::isfinite(*ele) && *ele >= -500.0 && *ele <= 9000.0) point.ele = *ele;
        }
        from = end + end_tag.size();
      }
    }
    // `parse_f64` can return NaN, which passes both range comparisons, so finiteness is tested
    // separately.
    if (!lat || !lon || !std::isfinite(*lat) || !std::isfinite(*lon) || std::fabs(*lat) > 90.0 ||
        std::fabs(*lon) > 180.0) {
      continue;
    }
    point.lat = *lat;
    point.lon = *lon;
    points.push_back(point);
  }
  return points;
}

std::string sanitize_route_name(std::string_view text) {
  std::string kept;
  kept.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    // Control characters go first, so they neither shield outer spaces from the trim nor use up
    // the length limit. Nothing replaces them: a line break between two words joins the words.
    const auto [c, length] = code_point_at(text, i);
    if (!(c < 32 || (c >= 127 && c <= 159))) kept.append(text.substr(i, length));
    i += length;
  }
  const std::string_view trimmed = trim_space(kept);
  std::size_t end = 0;
  for (std::size_t count = 0; end < trimmed.size() && count < max_name_chars; ++count) {
    // Moves on by whole code points, so the cut never splits a multi-byte character.
    end += code_point_at(trimmed, end).second;
  }
  return std::string(trimmed.substr(0, std::min(end, trimmed.size())));
}

double haversine_km(double lat1, double lon1, double lat2, double lon2) {
  const double phi1 = lat1 * degrees_to_radians;
  const double phi2 = lat2 * degrees_to_radians;
  const double half_dphi = (phi2 - phi1) / 2.0;
  const double half_dlambda = (lon2 - lon1) * degrees_to_radians / 2.0;
  const double a = std::sin(half_dphi) * std::sin(half_dphi) +
                   std::cos(phi1) * std::cos(phi2) * std::sin(half_dlambda) * std::sin(half_dlambda);
  // Rounding can lift the root slightly above 1 for opposite points of the globe, where `asin`
  // would give NaN. Longitudes on either side of 180° need no special case, since the squared sine
  // is the same for 359° and 1° apart.
  return earth_diameter_km * std::asin(std::min(std::sqrt(a), 1.0));
}

std::string gpx_route_id(std::int64_t unix_ms, std::uint16_t suffix) {
  // Four digits and the terminating zero; a 16-bit suffix never needs more. 255 becomes "00ff".
  char hex[5];
  std::snprintf(hex, sizeof hex, "%04x", static_cast<unsigned>(suffix));
  return std::string(routes::gpx_id_prefix) + std::to_string(unix_ms) + "-" + hex;
}

std::expected<routes::Route, GpxImportError> build_gpx_route(std::string_view text,
                                                             const std::optional<std::string>& file_name,
                                                             std::int64_t unix_ms, std::uint16_t id_suffix) {
  if (trim_space(text).empty()) return std::unexpected(GpxImportError::empty_text);
  std::vector<GpxPoint> points = parse_gpx_track(text, "trkpt");
  // Route points replace the track points and are never mixed with them.
  if (points.size() < 2) points = parse_gpx_track(text, "rtept");
  if (points.size() < 2) return std::unexpected(GpxImportError::no_track_points);

  // Duplicates (under half a metre from the last kept point) are dropped.
  std::vector<KeptPoint> kept;
  kept.reserve(points.size());
  kept.push_back({points.front(), 0.0});
  for (std::size_t i = 1; i < points.size(); ++i) {
    const KeptPoint& last = kept.back();
    const double d = haversine_km(last.point.lat, last.point.lon, points[i].lat, points[i].lon);
    // Measured from the last kept point, not the previous one, so slow creeping is not lost: with
    // steps of 0.3 m in a line, the point at 0.3 m is dropped and the one at 0.6 m kept.
    if (d < duplicate_km) continue;
    kept.push_back({points[i], last.km + d});
  }
  if (kept.size() < 2 || kept.back().km < min_route_km) return std::unexpected(GpxImportError::too_short);

  if (kept.size() > max_imported_points) {
    const std::uint64_t n = kept.size();
    std::vector<KeptPoint> thinned;
    thinned.reserve(max_imported_points);
    for (std::uint64_t j = 0; j < max_imported_points; ++j) {
      // Spreads the picks evenly and keeps both ends: with 2500 points the indexes run 0, 2, 5 …
      // 2499. As n is above the limit, no index repeats. Each point keeps the distance measured
      // along all the points, so thinning does not shorten the route.
      thinned.push_back(kept[j * (n - 1) / (max_imported_points - 1)]);
    }
    kept = std::move(thinned);
  }
  // Rounded to 0.1 m only after summing, so rounding errors do not build up. Neighbours are at
  // least about 0.5 m apart, so km still ascends strictly, as the smoothing window needs.
  for (KeptPoint& p : kept) p.km = round_half_up(p.km, 10000.0);

  std::vector<double> elevations = filled_elevations(kept);
  // Two points keep their elevations unsmoothed and unrounded.
  if (kept.size() >= 3) elevations = smoothed_elevations(kept, elevations);

  routes::Route route;
  route.id = gpx_route_id(unix_ms, id_suffix);
  route.name = route_name(text, file_name);
  route.distance_km = kept.back().km;
  // Taken from the smoothed elevations, so the spikes of a noisy recording count for less.
  route.climb_m = round_half_up(climb_of(elevations), 10.0);
  route.elevation_profile.reserve(kept.size());
  route.track.reserve(kept.size());
  for (std::size_t i = 0; i < kept.size(); ++i) {
    route.elevation_profile.push_back({kept[i].km, elevations[i]});
    // Six decimals of a degree are about 0.1 m. Profile and track have the same length and share
    // km at each index.
    route.track.push_back(
        {round_half_up(kept[i].point.lat, 1e6), round_half_up(kept[i].point.lon, 1e6), kept[i].km});
  }
  route.finish_elevation_m = elevations.back();
  route.extra.emplace("region", "本地 GPX");
  route.extra.emplace("source", "local-gpx");
  route.extra.emplace("order", 1);
  // Comes last, once the fields above are filled.
  routes::prepare_route(route);
  return route;
}

}  // namespace torvi::gpx
