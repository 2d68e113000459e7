// The rider's own GPX routes: the import route, the route file it writes and
// the deletion command.
//
// An imported route lives as one route file in the data directory's
// "gpx-routes" folder, from where the start-up loads it again, and in the
// running route library. The import parses and writes a file of up to 8 MiB,
// so it is split into pieces that the caller runs in the right place: reading
// the request and importing (`import_gpx_route`) take no lock and run on the
// blocking-task pool; only `insert_imported_route` runs under the ride
// runtime's lock. `handle_gpx_import` strings them together for a caller that
// is itself on the blocking pool.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/app/app_context.hpp"
#include "app/app/handlers/gpx_import_request.hpp"
#include "app/app/http/api_error.hpp"
#include "app/app/ride_runtime.hpp"
#include "app/routes/route.hpp"
#include "app/routes/route_origin.hpp"
#include "app/support/files.hpp"

namespace torvi::handlers {

// The reply when the import task itself could not finish (it failed or was cancelled).
inline constexpr http::ApiError gpx_import_task_failed{"GPX 路线导入失败。", 500};

// A route whose file is written, and the failure to report when only the
// flush of its folder failed: the file is there, and the route is the rider's.
struct ImportedGpxRoute {
  routes::Route route;
  std::optional<http::ApiError> unflushed;
};

// Builds the route and writes "gpx-routes/<id>.json" atomically. Blocking;
// takes no lock and reads no shared state.
std::expected<ImportedGpxRoute, http::ApiError> import_gpx_route(
    std::string_view gpx_text, const std::optional<std::string>& file_name,
    const std::filesystem::path& data_dir, const FileCalls& calls = system_file_calls());

// Puts the imported route into the library (the caller holds the lock) and
// returns the reply document {"route", "routeId", "routes"}.
nlohmann::json insert_imported_route(app::RideRuntime& ride, routes::Route route);

// POST "/api/routes/import-gpx" after the dispatcher has collected the body
// within 8 MiB: reads the request, copies the data directory, imports without
// any lock, inserts under the lock and posts the telemetry. Blocking: run it
// on the blocking-task pool. A failed import posts route_import_failed; a
// route whose file is written but whose folder could not be flushed is
// inserted all the same, and the failure answered.
std::expected<http::HttpResponse, http::ApiError> handle_gpx_import(const app::AppContext& context,
                                                                    const http::HttpHeaders& headers,
                                                                    std::string_view body);

// A route id that names a local GPX route file: at most 64 bytes, "gpx-"
// first, then only file-name characters (route_origin.hpp).
bool is_local_gpx_route_id(std::string_view id);

// Removes "gpx-routes/<id>.json"; a file that is already gone counts as removed.
std::expected<void, http::ApiError> delete_local_gpx_route(const std::filesystem::path& data_dir,
                                                           std::string_view id);

// POST "/api/routes/delete" {"routeId"}, run by the state command handler
// under the ride runtime's lock. `ride_in_progress` is true while a workout is
// busy or a ride is open or pending; it blocks deleting the active route.
// When the active route goes, the default route becomes active and the
// workout snapshot is replaced by `idle_snapshot` of it. Returns the reply
// {"activeRouteId", "route", "routes"}.
std::expected<nlohmann::json, http::ApiError> apply_route_delete(
    app::RideRuntime& ride, const nlohmann::ordered_json& body, const std::filesystem::path& data_dir,
    bool ride_in_progress, native_workout::WorkoutSnapshot (*idle_snapshot)(std::string_view));

}  // namespace torvi::handlers
