// Where a route comes from, read off its id. Built-in courses have plain ids
// ("jietaisi"); local GPX routes begin "gpx-" and live in the data directory's
// "gpx-routes" folder; imported Strava routes begin "strava-" and live in its
// "strava-routes" folder.
//
// The ids of the two imported kinds become file names when a route is loaded,
// written again or deleted, so what follows their prefix is held to ASCII
// letters, digits, '_' and '-': nothing that could name another folder.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string_view>

namespace torvi::routes {

enum class RouteOrigin : std::uint8_t { builtin, strava, gpx };

inline constexpr std::string_view gpx_id_prefix = "gpx-";
inline constexpr std::string_view strava_id_prefix = "strava-";
inline constexpr std::string_view gpx_routes_folder = "gpx-routes";
inline constexpr std::string_view strava_routes_folder = "strava-routes";
// A saved route file: an imported GPX of the largest accepted upload stays
// well below this, so anything larger is damaged and skipped unread.
inline constexpr std::uint64_t max_route_file_bytes = std::uint64_t{16} * 1024 * 1024;

constexpr RouteOrigin route_origin(std::string_view id) {
  if (id.starts_with(strava_id_prefix)) return RouteOrigin::strava;
  if (id.starts_with(gpx_id_prefix)) return RouteOrigin::gpx;
  return RouteOrigin::builtin;
}

constexpr bool is_route_file_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// Whether `id` begins with `prefix` and every byte after it may stand in a
// file name. The prefix alone passes; callers that need more say so.
constexpr bool has_route_file_tail(std::string_view id, std::string_view prefix) {
  return id.starts_with(prefix) &&
         std::all_of(id.begin() + static_cast<std::ptrdiff_t>(prefix.size()), id.end(), is_route_file_char);
}

}  // namespace torvi::routes
