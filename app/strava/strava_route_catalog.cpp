/*
 * Reduces Strava's route list to the entries of the route dialog and decides when to stop asking
 * for pages. The caller builds the path of `paging.page` with `route_list_path`, fetches it and
 * gives the answer to `take_route_page`, which puts the ride routes it finds, as summaries, in
 * `paging.routes`. `RoutePaging` carries the ids, the entries and the page number between the
 * calls, so one list needs the same object from start to end.
 */
#include "app/strava/strava_route_catalog.hpp"

#include <cmath>

#include <fmt/format.h>

#include "app/strava/strava_auth.hpp"
#include "app/support/json_null.hpp"
#include "app/support/utf8.hpp"

namespace torvi::strava {
namespace {

constexpr std::size_t max_route_name_chars = 160;

// Divides by `scale`, so 12345 metres with scale 1000 give 12.345 km. A missing key, a value that
// is no number and a result that is not finite all give none, which the summary later writes as
// null.
std::optional<double> finite_number(const nlohmann::json& object, const char* key, double scale) {
  const auto value = object.find(key);
  if (value == object.end() || !value->is_number()) return std::nullopt;
  const double number = value->get<double>() / scale;
  if (!std::isfinite(number)) return std::nullopt;
  return number;
}

std::optional<std::string> text(const nlohmann::json& object, const char* key) {
  const auto value = object.find(key);
  if (value == object.end() || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

// The JSON library keeps parsed non-negative integers as unsigned, but a value built in code from
// an `int` is signed, so both kinds are compared. A float such as 1.0 or a text "1" does not pass.
bool is_ride_route_type(const nlohmann::json& type) {
  if (type.is_number_unsigned()) {
    const auto n = type.get<std::uint64_t>();
    return n == 1 || n == 6 || n == 7;
  }
  if (type.is_number_integer()) {
    const auto n = type.get<std::int64_t>();
    return n == 1 || n == 6 || n == 7;
  }
  return false;
}

}  // namespace

std::optional<StravaRouteSummary> parse_strava_route(const nlohmann::json& value) {
  if (!value.is_object()) return std::nullopt;
  const auto type = value.find("type");
  if (type == value.end() || !is_ride_route_type(*type)) return std::nullopt;
  auto id = json_id_member(value, "id_str", "id");
  if (!id) return std::nullopt;
  const auto name = text(value, "name");
  if (!name) return std::nullopt;
  // Trimmed before it is cut, so leading spaces do not use up the 160 code points. A name of
  // nothing but spaces takes the fallback below, while a missing name has already dropped the
  // route.
  const std::string_view trimmed = first_code_points(trim_unicode_space(*name), max_route_name_chars);
  StravaRouteSummary route{.id = std::move(*id),
                           .name = trimmed.empty() ? "Strava 骑行路线" : std::string(trimmed),
                           .distance_km = finite_number(value, "distance", 1000),
                           .climb_m = finite_number(value, "elevation_gain", 1),
                           .updated_at = text(value, "updated_at")};
  if (const auto map = value.find("map"); map != value.end() && map->is_object()) {
    route.summary_polyline = text(*map, "summary_polyline");
  }
  return route;
}

nlohmann::ordered_json route_summary_json(const StravaRouteSummary& route) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["climbM"] = json_or_null<nlohmann::ordered_json>(route.climb_m);
  out["distanceKm"] = json_or_null<nlohmann::ordered_json>(route.distance_km);
  out["id"] = route.id;
  out["name"] = route.name;
  out["summaryPolyline"] = json_or_null<nlohmann::ordered_json>(route.summary_polyline);
  out["updatedAt"] = json_or_null<nlohmann::ordered_json>(route.updated_at);
  return out;
}

nlohmann::ordered_json route_catalog_status_json(const RouteCatalog& catalog) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["routes"] = catalog.routes;
  out["syncedAt"] = catalog.synced_at;
  return out;
}

std::string route_list_path(std::string_view athlete_id, unsigned page) {
  return fmt::format("/athletes/{}/routes?per_page={}&page={}", athlete_id, route_page_size, page);
}

std::expected<bool, StravaError> take_route_page(RoutePaging& paging, const nlohmann::json& answer) {
  if (!answer.is_array()) return std::unexpected(StravaError{502, "Strava 返回了无法读取的路线列表。"});
  bool new_id = false;
  for (const auto& item : answer) {
    auto id = json_id_member(item, "id_str", "id");
    // The id is noted before the item is parsed: a page of new routes that are no rides still
    // counts as progress and does not end the paging.
    if (!id || !paging.seen_ids.insert(*id).second) continue;
    new_id = true;
    if (auto route = parse_strava_route(item)) paging.routes.push_back(route_summary_json(*route));
  }
  // On page 3, 200 items with one new id ask for page 4. 199 items end the list, as do 200 ids
  // seen before, and so does page 20 whatever it holds.
  const bool more = answer.size() >= route_page_size && new_id && paging.page < max_route_pages;
  ++paging.page;
  return more;
}

}  // namespace torvi::strava
