/*
 * Imports a GPX text as a route file, adds the route to the running library, and deletes such
 * routes again. On import the file is written first, without the ride lock, and the library is
 * changed under it afterwards. Deletion keeps the same order, file before library, so a failed
 * removal leaves the ride state as it was. Both end by building a reply from the library after the
 * change.
 */
#include "app/app/handlers/route_import.hpp"

#include <algorithm>

#include "app/app/telemetry_reports.hpp"
#include "app/gpx/gpx_import.hpp"
#include "app/routes/route_catalog.hpp"
#include "app/routes/route_library.hpp"
#include "app/support/files.hpp"
#include "app/support/json_members.hpp"
#include "app/support/json_text.hpp"
#include "app/support/random.hpp"
#include "app/support/strict_json.hpp"
#include "app/support/time_text.hpp"

namespace torvi::handlers {
namespace {

using http::ApiError;

constexpr ApiError empty_gpx{"GPX 文件内容为空。", 400};
constexpr ApiError no_points{"未在 GPX 文件中解析到有效轨迹点（需至少 2 个 trkpt 或 rtept）。", 422};
constexpr ApiError too_short{"GPX 路线的有效里程不足 50 米。", 422};
constexpr ApiError invalid_route_id{"无效的本地 GPX 路线标识。", 400};
constexpr ApiError delete_failed{"无法删除本地 GPX 路线文件。", 500};
constexpr ApiError not_local_route{"仅支持删除已导入的本地 GPX 路线。", 404};
constexpr ApiError route_in_use{"请先结束当前骑行或切换路线，再删除。", 409};

ApiError import_error(gpx::GpxImportError error) {
  switch (error) {
    case gpx::GpxImportError::empty_text:
      return empty_gpx;
    case gpx::GpxImportError::no_track_points:
      return no_points;
    case gpx::GpxImportError::too_short:
      // Leaves the switch for the return below, which also gives every path of the function a
      // value.
      break;
  }
  return too_short;
}

// The id is joined to the path unchecked, so an id from outside must pass is_local_gpx_route_id
// first, as the deletion does.
std::filesystem::path route_file_path(const std::filesystem::path& data_dir, std::string_view id) {
  return data_dir / routes::gpx_routes_folder / (std::string(id) + ".json");
}

}  // namespace

std::expected<ImportedGpxRoute, ApiError> import_gpx_route(std::string_view gpx_text,
                                                           const std::optional<std::string>& file_name,
                                                           const std::filesystem::path& data_dir,
                                                           const FileCalls& calls) {
  // The clock and the low 16 bits of a random number are passed in, so the builder gets both from
  // here.
  auto route = gpx::build_gpx_route(gpx_text, file_name, now_unix_ms(),
                                    static_cast<std::uint16_t>(random_u64() & 0xFFFF));
  if (!route) return std::unexpected(import_error(route.error()));

  std::error_code error;
  const std::filesystem::path folder = data_dir / routes::gpx_routes_folder;
  std::filesystem::create_directories(folder, error);
  if (error) return std::unexpected(http::local_storage_error(error, folder.string()));
  const std::filesystem::path path = route_file_path(data_dir, route->id);
  const auto written = write_file_atomic(path, routes::write_route_json(*route), calls);
  // A write can report an error although the new content is in place. Only an error without the
  // content fails the import; the other kind is handed on in `unflushed`.
  if (!content_in_place(written))
    return std::unexpected(http::local_save_error(written.error(), path.string()));
  ImportedGpxRoute imported{.route = std::move(*route)};
  if (!written) imported.unflushed = http::local_save_error(written.error(), path.string());
  return imported;
}

nlohmann::json insert_imported_route(app::RideRuntime& ride, routes::Route route) {
  // Filled before the route is moved into the library, as its value and id are read here.
  nlohmann::json document = {{"route", routes::route_to_value(route)}, {"routeId", route.id}};
  routes::insert_route(ride.routes, std::move(route));
  // Listed after the insertion, so the reply's catalog includes the new route.
  document["routes"] = routes::route_catalog_json(ride.routes, ride.default_route_id);
  return document;
}

std::expected<http::HttpResponse, ApiError> handle_gpx_import(const app::AppContext& context,
                                                              const http::HttpHeaders& headers,
                                                              std::string_view body) {
  auto request = read_gpx_import_request(headers, body);
  if (!request) return std::unexpected(request.error());
  // The data directory is fixed for the life of the process; the context holds it.
  auto route = import_gpx_route(request->text, request->file_name, context.data_dir);
  if (!route) {
    app::report_runtime_error(context.telemetry, telemetry::TelemetryErrorCode::route_import_failed);
    return std::unexpected(route.error());
  }
  std::string reply;
  {
    // Parsing and disk work are done by now; the lock covers just the insertion and the reply
    // text, which reads the library.
    auto ride = app::lock_ride_runtime(*context.ride_runtime);
    reply = compact_json(insert_imported_route(*ride, std::move(route->route)));
  }
  app::report_feature_used(context.telemetry, telemetry::TelemetryFeature::route_gpx_import);
  // Answered only after the insertion: the client gets an error, yet the route is in the library
  // and its file is on disk.
  if (route->unflushed) return std::unexpected(*route->unflushed);
  return http::json_response(std::move(reply));
}

bool is_local_gpx_route_id(std::string_view id) {
  // The length limit counts bytes. An id of 64 bytes can pass, one of 65 is refused before its
  // characters are looked at.
  return id.size() <= 64 && routes::has_route_file_tail(id, routes::gpx_id_prefix);
}

std::expected<void, ApiError> delete_local_gpx_route(const std::filesystem::path& data_dir,
                                                     std::string_view id) {
  // Must come before the path is built, since the id becomes a file name.
  if (!is_local_gpx_route_id(id)) return std::unexpected(invalid_route_id);
  std::error_code error;
  std::filesystem::remove(route_file_path(data_dir, id), error);
  if (error && !is_not_found(error)) return std::unexpected(delete_failed);
  return {};
}

std::expected<nlohmann::json, ApiError> apply_route_delete(
    app::RideRuntime& ride, const ordered_json& body, const std::filesystem::path& data_dir,
    bool ride_in_progress, native_workout::WorkoutSnapshot (*idle_snapshot)(std::string_view)) {
  // Stays empty when "routeId" is missing or not a string. Otherwise it views the string inside
  // `body`, without a copy.
  std::optional<std::string_view> requested;
  if (const ordered_json* id = json_member(body, "routeId"); id && id->is_string()) {
    requested = id->get_ref<const std::string&>();
  }
  const auto route_id = routes::find_local_gpx_route(requested, ride.routes);
  if (!route_id) return std::unexpected(not_local_route);
  const bool active = *route_id == ride.active_route_id;
  // Refused before the file is touched. A route that is not active can be deleted even during a
  // ride.
  if (active && ride_in_progress) return std::unexpected(route_in_use);
  if (auto deleted = delete_local_gpx_route(data_dir, *route_id); !deleted)
    return std::unexpected(deleted.error());

  ride.routes.erase(*route_id);
  // `active` was worked out before the erasure. The id is switched first because the new snapshot
  // is made from it; deleting another route leaves both alone.
  if (active) {
    ride.active_route_id = ride.default_route_id;
    ride.workout_snapshot = idle_snapshot(ride.active_route_id);
  }
  // Looked up after the switch, so the reply shows the default route when the active one was
  // deleted, or null when the library has no route to give.
  const routes::Route* current = routes::active_route(ride.routes, ride.active_route_id);
  return nlohmann::json{{"activeRouteId", ride.active_route_id},
                        {"route", current ? routes::route_to_value(*current) : nlohmann::json(nullptr)},
                        {"routes", routes::route_catalog_json(ride.routes, ride.default_route_id)}};
}

}  // namespace torvi::handlers
