// The rider's Strava routes as the route dialog lists them: one route item
// reduced to its summary, and the paging through Strava's route list (200 a
// page, at most 20 pages, ending early on a short page or one that brings no
// new route). No I/O here: the caller fetches each page.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/strava/strava_error.hpp"
#include "app/strava/strava_records.hpp"

namespace torvi::strava {

struct StravaRouteSummary {
  std::string id;
  std::string name;
  std::optional<double> distance_km;
  std::optional<double> climb_m;
  std::optional<std::string> updated_at;  // Strava's text, unchanged
  std::optional<std::string> summary_polyline;
};

// A ride route (type 1, 6 or 7) with an id and a name; none for anything else.
std::optional<StravaRouteSummary> parse_strava_route(const nlohmann::json& value);

// The six keys in ascending order, absent values as null.
nlohmann::ordered_json route_summary_json(const StravaRouteSummary& route);

// {"routes": the entries, "syncedAt": the catalog's time}.
nlohmann::ordered_json route_catalog_status_json(const RouteCatalog& catalog);

inline constexpr std::size_t route_page_size = 200;
inline constexpr unsigned max_route_pages = 20;

// The route list read so far.
struct RoutePaging {
  unsigned page = 1;  // the page to fetch next
  nlohmann::ordered_json routes = nlohmann::ordered_json::array();
  std::unordered_set<std::string> seen_ids;  // every id met, taken or not
};

// Strava's path of one page of an athlete's routes.
std::string route_list_path(std::string_view athlete_id, unsigned page);

// Takes one page's answer: true when another page is to be fetched, false
// when the list is complete, or the error of an answer that is no list.
std::expected<bool, StravaError> take_route_page(RoutePaging& paging, const nlohmann::json& answer);

}  // namespace torvi::strava
