// GPX route import: turns the text of a GPX file (a recorded track or a
// planned route from another service or device) into a route that the
// trainer can ride in slope mode.
//
// The points are read by a small, tolerant text scanner rather than an XML
// parser: a start tag is "<name" followed by white space or ">", attributes
// are found by plain search, and no namespace prefixes, comments or nesting are
// understood. Real-world GPX files are often slightly broken, and a scanner
// that skips what it does not understand imports more of them than a strict
// parser would. Duplicate points are dropped, the route is measured with the
// haversine formula, thinned to at most 1000 points, its elevation smoothed
// and its climb counted. Everything here is pure: the caller supplies the
// clock and the random suffix of the id and stores the route.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/routes/route.hpp"

namespace torvi::gpx {

// One point as read from the file.
struct GpxPoint {
  double lat = 0.0;           // degrees, |lat| ≤ 90
  double lon = 0.0;           // degrees, |lon| ≤ 180
  std::optional<double> ele;  // metres, −500 … 9000
  bool operator==(const GpxPoint&) const = default;
};

enum class GpxImportError : std::uint8_t {
  empty_text,       // nothing but white space
  no_track_points,  // fewer than 2 valid trkpt and fewer than 2 valid rtept
  too_short,        // fewer than 2 distinct points or under 50 m in all
};

// Most points an imported route keeps.
inline constexpr std::size_t max_imported_points = 1000;

// The name used when neither the file nor the upload names the route.
inline constexpr std::string_view fallback_route_name = "导入 GPX 路线";

// The points of every `element` ("trkpt" or "rtept") in document order;
// points without a usable latitude and longitude are skipped.
std::vector<GpxPoint> parse_gpx_track(std::string_view text, std::string_view element);

// The number in attribute `name` of a start tag's text (the part after the
// element name), or none when it is missing, unquoted or not a number.
std::optional<double> xml_attr_f64(std::string_view tag, std::string_view name);

// The decoded, trimmed content of the first `element` whose content is not
// empty (CDATA unwrapped, the five predefined entities decoded once).
std::optional<std::string> xml_element_text(std::string_view text, std::string_view element);

// Control characters (below 32 and 127 … 159) removed, white space trimmed,
// at most 80 characters kept.
std::string sanitize_route_name(std::string_view text);

// Great-circle distance in km between two points (mean Earth radius 6371.0088 km).
double haversine_km(double lat1, double lon1, double lat2, double lon2);

// "gpx-<unix ms>-<four lower-case hex digits>".
std::string gpx_route_id(std::int64_t unix_ms, std::uint16_t suffix);

// The prepared route of a GPX file, with the id made of `unix_ms` and
// `id_suffix`. `file_name` is the upload's name, used when the file names no
// route.
std::expected<routes::Route, GpxImportError> build_gpx_route(std::string_view text,
                                                             const std::optional<std::string>& file_name,
                                                             std::int64_t unix_ms, std::uint16_t id_suffix);

}  // namespace torvi::gpx
