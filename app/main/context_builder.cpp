/*
 * Assembles everything the running program shares, in an order that matters. Leftover temporary
 * files go first, then the routes and rider profile fill the ride state, then the Strava, fan and
 * telemetry services start, and the first session opens. The finished pieces are moved into one
 * context, from which the Bluetooth sink and trainer control are built last. Missing routes other
 * than the default, or telemetry that cannot start, do not stop the start-up; a broken default
 * route or a failed Strava load does.
 */
#include "app/main/context_builder.hpp"

#include <algorithm>

#include <system_error>

#include <fmt/format.h>
#include <boost/asio/post.hpp>

#include "app/analytics/analytics_index.hpp"
#include "app/app/handlers/profile_routes.hpp"
#include "app/app/native/trainer_control.hpp"
#include "app/app/runtime/ride_sessions.hpp"
#include "app/build_settings/build_settings.hpp"
#include "app/build_target/build_target.hpp"
#include "app/fan/fan_config_file.hpp"
#include "app/fan/fan_state.hpp"
#include "app/native_ble/bluetooth_bridge.hpp"
#include "app/native_ble/trainer_hold.hpp"
#include "app/recorder/ride_recorder.hpp"
#include "app/recorder/ride_row.hpp"
#include "app/routes/route.hpp"
#include "app/routes/route_library.hpp"
#include "app/routes/route_origin.hpp"
#include "app/support/files.hpp"
#include "app/support/log.hpp"
#include "app/support/rider_profile.hpp"
#include "app/support/time_text.hpp"

#include "app/app/device_id.hpp"
#include "app/app/network/lan_share.hpp"
#include "app/app/network/network_port.hpp"
#include "app/app/version.hpp"
#include "app/release/update_offer.hpp"
#include "app/strava/strava_state.hpp"
#include "app/support/utf8.hpp"
#include "app/telemetry/telemetry_worker.hpp"

namespace torvi::app {
namespace {

// Used twice: the telemetry worker gets it as its launch marker, and the clean-up counts it among
// the program's own files. Sharing the name keeps the two in step.
constexpr std::string_view telemetry_launch_file = ".telemetry-launch";

// The result is a view into `text`, so it must not outlive it. For " yes\n" first is 1 and last is
// 3, which gives the 3 characters "yes"; text of nothing but white space gives an empty view.
std::string_view trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n\f\v");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n\f\v");
  return text.substr(first, last - first + 1);
}

// This build's release service, when it has one.
std::optional<desktop_update::UpdateSettings> update_settings(const build_settings::BuildSettings& settings) {
  // An empty base address marks a build without a release service; the update service is then
  // built without settings.
  if (settings.service_base_url.empty()) return std::nullopt;
  return desktop_update::UpdateSettings{
      .service_base_url = settings.service_base_url,
      .download_host = settings.release_download_host,
      .keys = {settings.release_public_key, settings.release_signing_prefix},
      .target = build_target::this_build,
  };
}

// Starts the worker thread; none when telemetry is off or cannot start.
std::optional<telemetry::TelemetrySender> start_telemetry(const ContextInputs& inputs) {
  // The rider's choice and replay come before anything else, so neither the device id nor a thread
  // is touched when they rule telemetry out.
  if (inputs.replay || telemetry_opted_out(inputs.disable_telemetry)) return std::nullopt;
  const build_settings::BuildSettings& settings = build_settings::build_settings();
  if (settings.service_base_url.empty()) {
    TORVI_LOG(debug, "torvi::telemetry", "Telemetry is off: this build has no telemetry service");
    return std::nullopt;
  }
  // The hardware id is read only when telemetry will actually run; without
  // it nothing could be sent, so telemetry stays off and start-up goes on.
  auto device_id = read_device_id(settings.device_id_prefix, settings.machine_id_file);
  if (!device_id) {
    TORVI_LOG(debug, "torvi::telemetry", "Telemetry is off: no device id", {"error", device_id.error()});
    return std::nullopt;
  }
  auto endpoint = release::service_address(settings.service_base_url, "/v1/telemetry");
  if (!endpoint) return std::nullopt;
  // The receiver goes to the worker thread and the sender back to the caller, so the channel is
  // the link between them once the thread is detached.
  auto [sender, receiver] = telemetry::make_telemetry_channel();
  telemetry::TelemetryWorkerConfig config{
      .endpoint = std::move(*endpoint),
      .device_id = std::move(*device_id),
      .version = std::string(torvi_version),
      .target = build_target::this_build,
      .launch_marker = inputs.data_dir / telemetry_launch_file,
      .flush_interval = settings.telemetry_flush_interval,
      .client = telemetry::telemetry_client_options(settings.transport),
  };
  auto thread = telemetry::spawn_telemetry_worker(std::move(receiver), std::move(config));
  if (!thread) {
    telemetry::log_telemetry_spawn_failed(thread.error());
    return std::nullopt;
  }
  thread->detach();  // it ends on its own after the stop event or when every sender is gone
  // Queued only after the thread has started, so a failed start leaves no event behind. The result
  // is not looked at: a lost launch event must not hold up the program.
  sender.try_send(telemetry::AppLaunch{});
  return sender;
}

// Routes saved in a folder of the data directory: files whose id carries the
// folder's prefix and whose geometry is usable; everything else is skipped.
void load_route_folder(routes::RouteLibrary& library, const std::filesystem::path& folder,
                       std::string_view prefix) {
  // A folder that is missing or cannot be opened sets `ec`, which ends the loop before its first
  // step and simply adds no routes.
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec);
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    auto text = read_file(it->path(), routes::max_route_file_bytes);
    // Filled by whichever check fails first: reading within the size limit, UTF-8, then parsing.
    // `route` is assigned only in the last of them, so it may be used only while this is still
    // empty.
    std::string unreadable;
    std::expected<routes::Route, routes::RouteParseError> route;
    if (!text) {
      unreadable = text.error().message();
    } else if (!is_valid_utf8(*text)) {
      unreadable = "not UTF-8";
    } else if (route = routes::parse_route_json(*text); !route) {
      unreadable = route.error().text();
    }
    if (!unreadable.empty()) {
      // Left where it is: the rider may still mend or remove it.
      TORVI_LOG(warn, "torvi::app", "Skipped unreadable route file", {"file", it->path().string()},
                {"reason", unreadable});
      continue;
    }
    // The id comes from the document and not from the file name, so a file cannot bring in an id
    // outside its folder's prefix by being renamed.
    if (!routes::route_file_id_allowed(route->id, prefix) || !routes::route_admissible(*route)) continue;
    // The geometry is prepared before the route enters the library, as for the built-in courses,
    // so the library holds no unprepared route from here.
    routes::prepare_route(*route);
    routes::insert_route(library, std::move(*route));
  }
}

// The built-in courses, then the Strava and GPX route folders. The first
// built-in document must parse: it is the default route.
std::expected<routes::RouteLibrary, std::string> load_route_library(const std::filesystem::path& data_dir,
                                                                    std::string& default_route_id) {
  routes::RouteLibrary library;
  const auto documents = routes::builtin_route_documents();
  // The default is looked up by id and loaded on its own, because its failure ends the start-up
  // while a faulty course among the others is only skipped.
  const auto first = std::find_if(documents.begin(), documents.end(),
                                  [](const auto& d) { return d.id == routes::default_route_id; });
  if (first == documents.end()) return std::unexpected(std::string("the default route is missing"));
  auto default_route = routes::parse_route_json(first->json);
  if (!default_route) return std::unexpected(default_route.error().message);
  routes::prepare_route(*default_route);
  // Copied before the route is moved into the library. The reference leads to the caller's ride
  // state, which gets its default id this way.
  default_route_id = default_route->id;
  library.emplace(default_route->id, std::move(*default_route));
  for (const auto& document : documents) {
    auto route = routes::parse_route_json(document.json);
    // The default document comes by again in this loop and is dropped here as already present. For
    // the same reason the first of two courses with one id wins.
    if (!route || !routes::route_admissible(*route) || library.contains(route->id)) continue;
    routes::prepare_route(*route);
    library.emplace(route->id, std::move(*route));
  }
  load_route_folder(library, data_dir / routes::strava_routes_folder, routes::strava_id_prefix);
  load_route_folder(library, data_dir / routes::gpx_routes_folder, routes::gpx_id_prefix);
  return library;
}

// The files the program replaces whole with write_file_atomic, directly in
// the data directory.
bool is_own_data_file(std::string_view name) {
  // Recordings have names of a pattern and need a test of their own; the other files have fixed
  // names and must match exactly.
  if (recorder::is_recording_file_name(name)) return true;
  const std::string_view fixed[] = {
      rider_profile::file_name,
      recorder::pending_ride_file_name,
      recorder::ride_in_progress_file_name,
      network::network_port_file,
      native_ble::remembered_devices_file_name,
      native_ble::trainer_hold_marker_name,
      fan::fan_settings_file_name,
      analytics::index_file_name,
      telemetry_launch_file,
  };
  // A data file that is saved through a temporary file but is missing from these lists would keep
  // its leftovers after a killed run.
  return std::ranges::find(fixed, name) != std::end(fixed) ||
         std::ranges::find(strava::strava_files, name) != strava::strava_files.end();
}

// A route file of the folder with `prefix`, named as the program names it:
// its id and ".json".
bool is_own_route_file(std::string_view name, std::string_view prefix) {
  // The ending is checked before it is cut off, so the subtraction of its length cannot go below
  // zero.
  constexpr std::string_view extension = ".json";
  return name.ends_with(extension) &&
         routes::route_file_id_allowed(name.substr(0, name.size() - extension.size()), prefix);
}

// A save that a killed run never finished leaves its temporary file beside
// the data file; the data file itself is whole, the old or the new. Only the
// program's own are removed: a look-alike of any other name is the rider's.
template <typename IsOwnFile>
void remove_unfinished_saves(const std::filesystem::path& folder, IsOwnFile is_own_file) {
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec);
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // Gives the name of the data file that a temporary file was meant to replace, or nothing when
    // the name is not of that form. Ownership is then judged by the data file's name.
    const auto target = atomic_write_target_name(name);
    std::error_code status_error;
    // The status of the entry itself is asked for, so a symbolic link or a folder with a fitting
    // name stays. A status that cannot be read also counts as not regular.
    if (!target || !is_own_file(*target) ||
        it->symlink_status(status_error).type() != std::filesystem::file_type::regular)
      continue;
    std::error_code removed;
    std::filesystem::remove(it->path(), removed);
    if (removed) {
      TORVI_LOG(warn, "torvi::app", "Could not remove an unfinished save", {"path", it->path().string()},
                {"error", removed.message()});
    } else {
      TORVI_LOG(info, "torvi::app", "Removed an unfinished save", {"path", it->path().string()});
    }
  }
}

}  // namespace

bool telemetry_opted_out(const std::optional<std::string>& value) {
  // A value that is unset or not UTF-8 does not opt out, and neither does "0" or the mixed-case
  // "True": the comparison below is exact.
  if (!value || !is_valid_utf8(*value)) return false;
  const auto text = trim(*value);
  return text == "1" || text == "true" || text == "TRUE" || text == "yes" || text == "YES";
}

std::expected<std::shared_ptr<const AppContext>, std::string> build_app_context(ContextInputs inputs) {
  build_settings::build_settings().begin_section("loading data");
  // Needs the data directory to be held: the temporary file of another running program would look
  // just like a leftover. It also runs before the services below start, so no save of this run can
  // be under way.
  remove_unfinished_saves(inputs.data_dir, is_own_data_file);
  remove_unfinished_saves(inputs.data_dir / routes::gpx_routes_folder, [](std::string_view name) {
    return is_own_route_file(name, routes::gpx_id_prefix);
  });
  remove_unfinished_saves(inputs.data_dir / routes::strava_routes_folder, [](std::string_view name) {
    return is_own_route_file(name, routes::strava_id_prefix);
  });

  auto runtime = std::make_shared<SharedRideRuntime>();
  // Refers into the object that `runtime` points to, so it stays valid when the pointer is moved
  // into the context further down.
  RideRuntime& ride = runtime->state;
  auto library = load_route_library(inputs.data_dir, ride.default_route_id);
  if (!library) return std::unexpected(library.error());
  ride.routes = std::move(*library);
  handlers::apply_rider_profile(ride, handlers::load_rider_profile(inputs.data_dir));

  const auto& settings = build_settings::build_settings();
  auto strava_service = strava::load_strava_service(
      {.data_dir = inputs.data_dir,
       .hosts = {.web_host = settings.strava_web_host, .avatar_host = settings.strava_avatar_host},
       .broker_base = settings.strava_broker_base,
       .product_url = settings.public_url},
      settings.transport, {.runtime = inputs.executor, .blocking = inputs.blocking});
  // Returning here, like the return for the routes above, comes before the telemetry worker is
  // started, so a failed start-up leaves no such thread running.
  if (!strava_service) return std::unexpected(strava_service.error());
  fan::FanState fan_state = fan::load_fan_state(inputs.data_dir);
  // Set while the state is still a plain local value; the next line moves it into the shared
  // object.
  fan_state.file_executor = inputs.blocking;
  auto fan = std::make_shared<fan::SharedFan>(inputs.executor, std::move(fan_state));

  auto telemetry = start_telemetry(inputs);

  ride.data_dir = inputs.data_dir;
  ride.active_route_id = ride.default_route_id;  // a restored ride's route replaces it
  if (inputs.replay) ride.replay_clock.emplace();
  // Comes after the routes, the profile, the active route and the replay clock, so the session
  // starts from a ride state that is filled in.
  start_first_session(ride, now_unix_ms());
  TORVI_LOG(debug, "torvi::app", "Local services initialized", {"route_count", ride.routes.size()},
            {"active_route", ride.active_route_id},
            {"strava_configured", strava::strava_is_configured(**strava_service)});

  auto context = std::make_shared<AppContext>();
  context->telemetry = std::move(telemetry);
  context->lan_share = std::make_shared<network::LanShare>();
  // Telemetry and the ride state must be in the context before the Bluetooth sink is made, because
  // the sink copies both from there.
  context->ride_runtime = std::move(runtime);
  context->strava = std::move(*strava_service);
  context->fan = std::move(fan);
  const std::string user_agent = "Torvi/" + std::string(torvi_version);
  // Two clients with limits of their own: the first allows 600 s for a whole request, with 10 s to
  // connect and 30 s to read, while the second takes the options meant for update checks.
  context->updates = std::make_shared<desktop_update::DesktopUpdateService>(
      http_client::HttpClient({
          .connect_timeout = std::chrono::seconds(10),
          .total_timeout = std::chrono::seconds(600),
          .read_timeout = std::chrono::seconds(30),
          .user_agent = user_agent,
          .transport = settings.transport,
      }),
      http_client::HttpClient(desktop_update::update_check_client_options(user_agent, settings.transport)),
      update_settings(settings), std::string(torvi_version), inputs.executor);
  context->data_dir = inputs.data_dir;
  context->port = inputs.port;
  context->replay = inputs.replay;
  context->features = shipped_features;
  context->stop = inputs.stop;
  context->executor = inputs.executor;
  context->blocking = inputs.blocking;
  context->disk = inputs.disk;
  // A replay gets neither a Bluetooth bridge nor a trainer control, so users of the context have
  // to expect both to be unset.
  if (!inputs.replay) {
    // The Bluetooth side never waits for the disk, and the ride tick and the
    // requests that wait for the raw log's writes never find them queued
    // behind the blocking pool: they run on the disk's threads, with the
    // trainer's marker.
    native_ble::BleEventSink sink([telemetry = context->telemetry, runtime = context->ride_runtime,
                                   disk = inputs.disk](const sensors::BleEvent& event) {
      // The event is taken in at once on the calling thread; only the raw log write that may come
      // of it is handed on, and without one the disk is left alone.
      auto write = ingest_ble_event(telemetry, *runtime, event);
      if (!write) return;
      // `runtime` is captured though the body does not name it: it keeps the ride state alive
      // until the queued write has run.
      boost::asio::post(disk, [runtime, write = std::move(*write)]() mutable { write_raw_log(write); });
    });
    // A copy for the lambda below, which the bridge may call after `inputs` is gone.
    auto executor = inputs.executor;
    context->bluetooth = native_ble::make_bluetooth_bridge(
        executor, inputs.disk, std::move(sink), inputs.data_dir,
        [executor] { return native_ble::make_platform_ble_manager(executor); });
    // Built from the context itself, so it has to follow the bridge and the other members set
    // above.
    context->trainer_control =
        std::make_shared<native::TrainerControl>(native::make_trainer_control(*context));
  }
  context->begin_section = build_settings::build_settings().begin_section;
  // From here on the context is handed out as const: its members are to be set before this line.
  return std::shared_ptr<const AppContext>(std::move(context));
}

}  // namespace torvi::app
