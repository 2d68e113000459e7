/*
 * Builds a library route from Strava's streams, stores it as a file of its own, and tells whether
 * a stored copy can still be used. `route_from_streams` checks that the three streams line up,
 * turns the samples into a track and an elevation profile of equal length, and notes Strava's
 * update time in `extra`. That note is what `route_copy_is_current` and `catalog_confirms_copy`
 * later compare with the time Strava lists. `write_imported_route` and `imported_route_path` agree
 * on the file's place through the route id.
 */
#include "app/strava/strava_route_import.hpp"

#include <cmath>
#include <system_error>

#include "app/routes/route_origin.hpp"
#include "app/support/files.hpp"
#include "app/support/json_null.hpp"
#include "app/support/log.hpp"

namespace torvi::strava {
namespace {

const StravaError misaligned{422, "Strava 未返回完整且对齐的经纬度、海拔和里程。"};
constexpr double min_route_km = 0.01;

// A stream's samples: the array under "data" of the stream of that type.
const nlohmann::json* stream_data(const nlohmann::json& streams, std::string_view type) {
  const nlohmann::json* stream = nullptr;
  // Strava sends the streams either as an object keyed by type or as an array of objects that name
  // their type. Both end in the same `stream` pointer, and in the array the first match wins.
  if (streams.is_object()) {
    const auto found = streams.find(std::string(type));
    if (found != streams.end()) stream = &*found;
  } else if (streams.is_array()) {
    for (const auto& candidate : streams) {
      if (!candidate.is_object()) continue;
      const auto kind = candidate.find("type");
      if (kind != candidate.end() && kind->is_string() && kind->get_ref<const std::string&>() == type) {
        stream = &candidate;
        break;
      }
    }
  }
  if (!stream || !stream->is_object()) return nullptr;
  const auto data = stream->find("data");
  if (data == stream->end() || !data->is_array()) return nullptr;
  // Points into `streams`, so it is valid only as long as the caller's document.
  return &*data;
}

std::optional<double> number(const nlohmann::json& value) {
  if (!value.is_number()) return std::nullopt;
  return value.get<double>();
}

}  // namespace

std::string strava_route_id(std::string_view id_text) {
  return std::string(routes::strava_id_prefix) + std::string(id_text);
}

double route_climb_m(const std::vector<routes::ProfilePoint>& profile) {
  double climb = 0.0;
  // Falls are not subtracted: heights of 100, 110, 105 and 120 give 10 + 15 = 25. Starting at 1
  // makes an empty or one-point profile give 0.
  for (std::size_t i = 1; i < profile.size(); ++i) {
    if (profile[i].m > profile[i - 1].m) climb += profile[i].m - profile[i - 1].m;
  }
  return climb;
}

bool route_copy_is_current(const std::map<std::string, nlohmann::ordered_json>& extra,
                           const nlohmann::ordered_json& updated_at) {
  if (!updated_at.is_string()) return false;
  const auto noted = extra.find("stravaUpdatedAt");
  return noted != extra.end() && noted->second == updated_at;
}

bool catalog_confirms_copy(const RouteCatalog& catalog, std::string_view id_text,
                           const std::map<std::string, nlohmann::ordered_json>& extra) {
  for (const auto& entry : catalog.routes) {
    if (!entry.is_object()) continue;
    const auto id = entry.find("id");
    if (id == entry.end() || !id->is_string() || id->get_ref<const std::string&>() != id_text) continue;
    const auto updated_at = entry.find("updatedAt");
    // An entry with the right id but another time does not end the search, since a later entry
    // with the same id may still match.
    if (updated_at != entry.end() && route_copy_is_current(extra, *updated_at)) return true;
  }
  return false;
}

std::optional<routes::Route> usable_route_copy(std::string_view file_text, std::string_view route_id) {
  auto route = routes::parse_route_json(file_text);
  if (!route || route->id != route_id || route->track.size() < 2) return std::nullopt;
  return std::move(*route);
}

std::expected<routes::Route, StravaError> route_from_streams(const nlohmann::json& streams,
                                                             const StravaRouteSummary& summary,
                                                             std::string_view web_base) {
  const nlohmann::json* distance = stream_data(streams, "distance");
  const nlohmann::json* latlng = stream_data(streams, "latlng");
  const nlohmann::json* altitude = stream_data(streams, "altitude");
  // Equal lengths are needed because the loop reads all three arrays with one index. At least two
  // samples make sure that `back()` after the loop has a point to return.
  if (!distance || !latlng || !altitude || distance->size() < 2 || latlng->size() != distance->size() ||
      altitude->size() != distance->size()) {
    return std::unexpected(misaligned);
  }
  routes::Route route;
  const auto first_m = number((*distance)[0]);
  for (std::size_t i = 0; i < distance->size(); ++i) {
    const auto metres = number((*distance)[i]);
    const auto& position = (*latlng)[i];
    const auto metres_up = number((*altitude)[i]);
    // The size of the pair is tested before its elements are read below, because indexing a const
    // JSON array past its end is undefined behaviour.
    if (!first_m || !metres || !metres_up || !position.is_array() || position.size() < 2) {
      return std::unexpected(misaligned);
    }
    const auto lat = number(position[0]);
    const auto lon = number(position[1]);
    if (!lat || !lon || std::abs(*lat) > 90 || std::abs(*lon) > 180) return std::unexpected(misaligned);
    // Distances count from the first sample: with a first sample at 500 m, one at 1700 m lies at
    // 1.2 km and the track starts at 0.
    const double km = (*metres - *first_m) / 1000;
    if (!route.track.empty()) {
      // A distance that goes back refuses the whole route. With equal ones replaced below, `km`
      // strictly increases along the track.
      if (route.track.back().km > km) return std::unexpected(misaligned);
      // Of several samples at one distance only the last is kept.
      if (route.track.back().km == km) {
        // Both lists lose their last point together, which keeps them aligned by index. Distances
        // 0, 10, 10, 25 with heights 5, 6, 7, 8 leave 0, 10, 25 with 5, 7, 8.
        route.track.pop_back();
        route.elevation_profile.pop_back();
      }
    }
    route.track.push_back({.lat = *lat, .lon = *lon, .km = km});
    route.elevation_profile.push_back({.km = km, .m = *metres_up});
  }
  route.distance_km = route.track.back().km;
  // Written as a negated comparison so that a distance that is not a number is refused too. A
  // track of 9 m gives 0.009 and fails; 10 m passes.
  if (!(route.distance_km >= min_route_km)) {
    return std::unexpected(StravaError{422, "这条路线的有效里程不足 10 米。"});
  }
  route.id = strava_route_id(summary.id);
  route.name = summary.name;
  // Strava's own climb is preferred, even when it is 0; the sum over the profile stands in only
  // when the summary has none.
  route.climb_m = summary.climb_m ? *summary.climb_m : route_climb_m(route.elevation_profile);
  route.finish_elevation_m = route.elevation_profile.back().m;
  route.extra["source"] = std::string(web_base) + "/routes/" + summary.id;
  route.extra["stravaRouteId"] = summary.id;
  // Null when Strava gave no time. `route_copy_is_current` compares with a text, so such a copy is
  // not taken as current.
  route.extra["stravaUpdatedAt"] = json_or_null<nlohmann::ordered_json>(summary.updated_at);
  return route;
}

std::filesystem::path imported_route_path(const std::filesystem::path& data_dir, std::string_view route_id) {
  return data_dir / routes::strava_routes_folder / (std::string(route_id) + ".json");
}

std::expected<void, StravaError> write_imported_route(const std::filesystem::path& data_dir,
                                                      const routes::Route& route) {
  std::error_code error;
  std::filesystem::path path = data_dir / routes::strava_routes_folder;
  std::filesystem::create_directories(path, error);
  if (!error) {
    path = imported_route_path(data_dir, route.id);
    if (auto written = write_file_atomic(path, routes::write_route_json(route) + "\n"); !written) {
      error = written.error();
    }
  }
  // One exit for both failures, the folder's and the file's: `path` names the one that was being
  // made, and the caller gets the general storage error while the details go to the log.
  if (error) {
    TORVI_LOG(warn, "torvi::strava", "Strava local storage operation failed", {"path", path.string()},
              {"error", error.message()});
    return std::unexpected(strava_storage_failure());
  }
  return {};
}

}  // namespace torvi::strava
