// The route library and what is done to a route before it enters it.
//
// `RouteLibrary` is every route the rider can choose, keyed by id in ascending
// byte order: the built-in courses compiled into the program, local GPX routes
// ("gpx-…") and imported Strava routes ("strava-…"). `prepare_route` turns a
// parsed route into the form the ride control uses (a complete elevation
// profile, Strava plateaus smoothed into ramps, loop courses closed onto their
// start) and runs once per route before insertion. `route_value_at_km` is the
// elevation lookup along the profile that the grade rule, the workout catalog
// and the recorder use; it is a bisection and never allocates.
#pragma once

#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "app/routes/route.hpp"
#include "app/routes/route_origin.hpp"

namespace torvi::routes {

using RouteLibrary = std::map<std::string, Route, std::less<>>;

// The id of the route the library is started with, listed first in the route
// catalog and used when the active route goes away.
inline constexpr std::string_view default_route_id = "jietaisi";

// One built-in course document: its id and its pretty-printed Route JSON.
struct BuiltinRouteDocument {
  std::string_view id;
  std::string_view json;
};

// The 20 built-in documents in ascending id order.
std::span<const BuiltinRouteDocument> builtin_route_documents();

// Whether a parsed route may enter the library: a track of at least 2 points
// and a finite distance above 0.
bool route_admissible(const Route& route);

// Whether `id` read from a route file of the folder with `prefix` ("gpx-" or
// "strava-") may be used: the prefix followed by at least one character, all of
// them allowed in a file name (route_origin.hpp).
bool route_file_id_allowed(std::string_view id, std::string_view prefix);

// Drops "stages", builds a missing profile from the 250-m list, flattens Strava
// plateaus and closes loop courses. Never fails.
void prepare_route(Route& route);

// Whether the course ends where it starts: longer than 0.1 km, first and last
// track points at most 35 m apart and the elevations at start and finish at
// most 8 m apart. Such a course is closed onto its start by `prepare_route`
// and ridden lap after lap in the same direction.
bool is_closed_loop(const Route& route);

// Elevation in metres at `km` along the profile: the first elevation before the
// start (and for a non-finite `km`), the last one past the end, linear in
// between; `finish_elevation_m` when the profile is empty.
double route_value_at_km(const Route& route, double km);

// The route of `active_id`, or nullptr when the library does not hold it. The
// caller holds the ride runtime's lock and keeps the active id in the library.
const Route* active_route(const RouteLibrary& library, std::string_view active_id);

// `id` when it begins with "gpx-", names a route of the library and has only
// file-name characters after the prefix (route_origin.hpp); otherwise
// nothing. Only such routes may be deleted by the rider, and the deletion
// turns the id into a file name.
std::optional<std::string> find_local_gpx_route(std::optional<std::string_view> id,
                                                const RouteLibrary& library);

// Inserts a prepared route under its id, replacing a route of the same id.
void insert_route(RouteLibrary& library, Route route);

}  // namespace torvi::routes
