// The route record and its JSON forms.
//
// A `Route` is one ride course: identity, length, climb, elevation profile and
// GPS track, plus every other key of its JSON source kept in `extra`. Built-in
// courses, route files of the data directory and imported routes all read
// through `parse_route_json`, which is strict: a repeated named key is an
// error, numbers must be numbers, pairs and triples must have exactly two and
// three elements. Writing never fails: `write_route_json` gives the compact
// text of route files and of the route detail (named keys first, in their
// fixed order, then the extra keys ascending), `route_to_value` the untyped
// object that other API documents embed (all keys in one ascending order).
#pragma once

#include <cstddef>
#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace torvi::routes {

// One point of the elevation profile: distance from the start and elevation.
struct ProfilePoint {
  double km = 0.0;
  double m = 0.0;
  bool operator==(const ProfilePoint&) const = default;
};

// One point of the course on the map (WGS84 degrees) with its distance.
struct TrackPoint {
  double lat = 0.0;
  double lon = 0.0;
  double km = 0.0;
  bool operator==(const TrackPoint&) const = default;
};

struct Route {
  std::string id;    // "jietaisi", "gpx-…", "strava-…"
  std::string name;  // shown to the rider
  double distance_km = 0.0;
  double climb_m = 0.0;
  std::vector<ProfilePoint> elevation_profile;  // ascending km
  std::vector<double> elevation_every_250m;     // entry i belongs to i × 0.25 km
  double finish_elevation_m = 0.0;
  std::vector<TrackPoint> track;
  // Every other key of the source object, unchanged (integers stay integers),
  // in ascending byte order of the keys; a repeated extra key keeps its last value.
  std::map<std::string, nlohmann::ordered_json> extra;

  bool operator==(const Route&) const = default;
};

// A read failure with the position (1-based line and byte column) where the
// reader stopped. `message` reads like "missing field `name`".
struct RouteParseError {
  std::string message;
  std::size_t line = 1;
  std::size_t column = 1;

  // "<message> at line L column C"
  std::string text() const;
};

std::expected<Route, RouteParseError> parse_route_json(std::string_view text);

// Compact JSON text: no white space, no trailing line feed, UTF-8 kept as is.
// Named numbers are floats ("5.0", "-0.0"); non-finite ones become null.
std::string write_route_json(const Route& route);

// The same members as one JSON object whose keys are written in ascending order.
nlohmann::json route_to_value(const Route& route);

}  // namespace torvi::routes
