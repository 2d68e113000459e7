/*
 * Builds the list of selectable routes as JSON. Pointers to the library's routes are collected,
 * sorted by the catalog rule and turned into entries one by one, so no route is copied for the
 * sorting. Each entry combines named fields, a thinned-out track and a few keys taken over from
 * `extra`.
 */
#include "app/routes/route_catalog.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

#include "app/support/json_null.hpp"
#include "app/support/number_text.hpp"
#include "app/support/strict_json.hpp"

namespace torvi::routes {
namespace {

constexpr std::array<std::string_view, 4> copied_keys = {"region", "segmentName", "source", "stravaRouteId"};

// The "order" of the extra map when it is an integer that fits 64 signed bits.
std::int64_t order_number(const Route& route) {
  const auto it = route.extra.find("order");
  if (it == route.extra.end()) return unordered_route_order;
  // A missing order and an unusable one both count as 99, so a route with order 120 is listed
  // after those without a number.
  return json_as_i64(it->second).value_or(unordered_route_order);
}

double preview_coordinate(double degrees) { return round_half_up(degrees, 100000.0); }

nlohmann::json catalog_entry(const Route& route) {
  nlohmann::json entry = nlohmann::json::object();
  entry["id"] = route.id;
  entry["name"] = route.name;
  entry["distanceKm"] = finite_or_null(route.distance_km);
  entry["climbM"] = finite_or_null(route.climb_m);
  entry["pointCount"] = static_cast<std::uint64_t>(route.track.size());
  auto preview = nlohmann::json::array();
  const std::size_t n = route.track.size();
  const std::size_t count = std::min(n, route_preview_points);
  for (std::size_t i = 0; i < count; ++i) {
    // More points than the preview holds: spread evenly, first and last included.
    const std::size_t index = n <= route_preview_points ? i : i * (n - 1) / (route_preview_points - 1);
    // With 95 points the index is i × 94 / 47 = 2i, so points 0, 2 … 94 are taken. Multiplying
    // before dividing keeps the last index exactly n − 1. An empty track never gets here, so n − 1
    // cannot wrap.
    const TrackPoint& p = route.track[index];
    preview.push_back({preview_coordinate(p.lat), preview_coordinate(p.lon)});
  }
  entry["preview"] = std::move(preview);
  for (auto key : copied_keys) {
    const auto it = route.extra.find(std::string(key));
    // An absent key is left out of the entry rather than written as null.
    if (it != route.extra.end()) entry[std::string(key)] = nlohmann::json(it->second);
  }
  return entry;
}

}  // namespace

bool compare_route_order(std::string_view pinned_id, const Route& a, const Route& b) {
  const bool a_pinned = a.id == pinned_id;
  const bool b_pinned = b.id == pinned_id;
  if (a_pinned != b_pinned) return a_pinned;
  const std::int64_t a_order = order_number(a);
  const std::int64_t b_order = order_number(b);
  if (a_order != b_order) return a_order < b_order;
  return a.name < b.name;  // byte order; a prefix comes first
}

nlohmann::json route_catalog_json(const RouteLibrary& library, std::string_view pinned_id) {
  std::vector<const Route*> ordered;
  ordered.reserve(library.size());
  for (const auto& [id, route] : library) ordered.push_back(&route);
  // Routes equal in order and name keep the library's ascending id order, which makes the list
  // repeatable.
  std::stable_sort(ordered.begin(), ordered.end(),
                   [&](const Route* a, const Route* b) { return compare_route_order(pinned_id, *a, *b); });
  auto list = nlohmann::json::array();
  for (const Route* route : ordered) list.push_back(catalog_entry(*route));
  return list;
}

}  // namespace torvi::routes
