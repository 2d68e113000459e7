// A Strava route made into a route of the library: the route built from
// Strava's streams (distance, position, altitude, in either of Strava's two
// forms), whether a copy imported before is still current, and the copy's
// file in the data folder's "strava-routes".
#pragma once

#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/routes/route.hpp"
#include "app/strava/strava_error.hpp"
#include "app/strava/strava_records.hpp"
#include "app/strava/strava_route_catalog.hpp"

namespace torvi::strava {

// "strava-" and the Strava route id.
std::string strava_route_id(std::string_view id_text);

// The sum of every rise between consecutive profile points, in metres.
double route_climb_m(const std::vector<routes::ProfilePoint>& profile);

// Whether the copy's noted update time is the route's current one (a text;
// a copy without one, or a route without one, is never current).
bool route_copy_is_current(const std::map<std::string, nlohmann::ordered_json>& extra,
                           const nlohmann::ordered_json& updated_at);

// Whether a valid catalog lists the route with the copy's update time.
bool catalog_confirms_copy(const RouteCatalog& catalog, std::string_view id_text,
                           const std::map<std::string, nlohmann::ordered_json>& extra);

// The route of a copy's file text when it is one: readable, the expected id,
// at least two track points.
std::optional<routes::Route> usable_route_copy(std::string_view file_text, std::string_view route_id);

// The route of Strava's streams answer and the route's summary; positions and
// distances as sent, never rounded.
std::expected<routes::Route, StravaError> route_from_streams(const nlohmann::json& streams,
                                                             const StravaRouteSummary& summary,
                                                             std::string_view web_base);

// The copy's file: data folder / "strava-routes" / route id + ".json".
std::filesystem::path imported_route_path(const std::filesystem::path& data_dir, std::string_view route_id);

// Creates the folder as needed and writes the route as it was built.
std::expected<void, StravaError> write_imported_route(const std::filesystem::path& data_dir,
                                                      const routes::Route& route);

}  // namespace torvi::strava
