// The workout routes. See the header.
#include "app/app/native/workout_command.hpp"

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <variant>

#include <boost/asio/post.hpp>

#include "app/app/ride_files_wait.hpp"
#include "app/app/runtime/ride_sessions.hpp"
#include "app/app/runtime/ride_tick.hpp"
#include "app/app/telemetry_reports.hpp"
#include "app/native_workout/workout_catalog.hpp"
#include "app/native_workout/workout_request.hpp"
#include "app/recorder/ride_recorder.hpp"
#include "app/routes/route_library.hpp"
#include "app/support/files.hpp"
#include "app/support/log.hpp"
#include "app/support/rider_profile.hpp"
#include "app/support/run_blocking.hpp"
#include "app/support/time_text.hpp"

namespace torvi::app::native {

namespace {

using Json = nlohmann::json;
using native_workout::WorkoutMode;
using native_workout::WorkoutState;
namespace request = native_workout::workout_request;

constexpr std::string_view workout_log_target = "torvi::app::native";
constexpr double route_end_km = 0.0005;

constexpr http::ApiError invalid_command{native_workout::invalid_workout_command_message, 400};
constexpr http::ApiError no_controllable_trainer{"请先连接支持控阻的骑行台。", 409};
constexpr http::ApiError route_changed_or_busy{"路线已变化或训练正在进行。", 409};
constexpr http::ApiError at_route_end{"已到路线终点，请在右侧「本次记录」中新建记录。", 422};
constexpr http::ApiError no_workout{"当前没有运行中的训练。", 409};
constexpr http::ApiError not_now{"当前训练状态下无法执行此操作。", 409};

// ERG targets follow the FTP: a structured workout's blocks are fractions of
// it, and the free workout starts at 65 % of it. While the profile in place
// is the defaults, they would hold the trainer at the wrong power.
std::optional<http::ApiError> ftp_unknown(const RideRuntime& runtime, WorkoutMode mode,
                                          std::string_view refused) {
  if (mode != WorkoutMode::Erg || !runtime.profile_unread) return std::nullopt;
  return http::ApiError{unread_file_refusal(*runtime.profile_unread, refused), 409};
}

Json success_reply(const ControlEnv& env) {
  const SharedWorkoutSnapshot snapshot = lock_ride_runtime(*env.ride_runtime)->workout_snapshot;
  Json reply = Json::object();
  reply["ok"] = true;
  reply["workout"] = native_workout::workout_snapshot_json(*snapshot);
  return reply;
}

// The start after the trainer check: everything else happens under one hold
// of the RideRuntime lock.
std::expected<Json, http::ApiError> start_workout(NativeControl& control, const ControlEnv& env,
                                                  const request::Start& start) {
  native_workout::Workout workout;
  std::string route_id;
  std::optional<EarlierRideMarker> earlier_marker;
  {
    auto runtime = lock_ride_runtime(*env.ride_runtime);
    // A ride whose end the ride tick still owes is over as well.
    const bool ride_closed = runtime->recorder.pending_save || runtime->recorder.finished ||
                             runtime->ride_end_owed == runtime->recorder.session_id;
    if (native_workout::snapshot_is_busy(*runtime->workout_snapshot) || ride_closed ||
        (start.route_id && *start.route_id != runtime->active_route_id))
      return std::unexpected(route_changed_or_busy);

    const routes::Route* route = routes::active_route(runtime->routes, runtime->active_route_id);
    if (route == nullptr) return std::unexpected(no_such_workout);
    const std::string workout_id = start.workout_id ? *start.workout_id : runtime->selected_workout_id;
    auto catalog = native_workout::builtin_workouts(*route);
    const native_workout::Workout* found = native_workout::find_workout(catalog, workout_id);
    if (found == nullptr) return std::unexpected(no_such_workout);
    workout = *found;
    if (auto refusal = ftp_unknown(*runtime, start.mode, "骑手的 FTP 未知，ERG 训练无法开始"))
      return std::unexpected(*refusal);

    const bool slope = start.mode == WorkoutMode::Slope;
    set_route_lap_end(*runtime, slope);
    if (slope && remaining_ride_km(*runtime) < route_end_km) return std::unexpected(at_route_end);

    runtime->selected_workout_id = workout.id;
    route_id = runtime->active_route_id;
    const double ftp = rider_profile::ftp_w(runtime->profile);
    WorkoutEngine engine =
        native_workout::new_workout_session(workout, route_id, start.mode, env.monotonic_now(), ftp);
    const std::int64_t now_ms = env.wall_now_ms ? env.wall_now_ms() : now_unix_ms();
    const auto live = trainer_live_readings(runtime->sensors, now_ms);
    std::optional<native_workout::LiveReadings> readings;
    if (native_workout::readings_present(live)) readings = live;
    earlier_marker = arm_ride(*runtime);
    track_workout_state(*runtime, native_workout::workout_snapshot(engine, readings));
    control.engine = std::move(engine);
    share_trainer_hold(control);
    TORVI_LOG(info, workout_log_target, "Workout started",
              {"mode", native_workout::debug_workout_mode(start.mode)},
              {"session_id", runtime->recorder.session_id});
  }
  if (earlier_marker) {
    auto remove = [shared = env.ride_runtime, marker = std::move(*earlier_marker)] {
      remove_earlier_ride_marker(*shared, marker);
    };
    boost::asio::post(env.disk, std::move(remove));
  }

  const bool erg = start.mode == WorkoutMode::Erg;
  report_ride_started(env.telemetry, erg ? telemetry::TelemetryMode::erg : telemetry::TelemetryMode::slope,
                      route_source_of(route_id));
  if (erg)
    report_feature_used(env.telemetry, workout.duration == 0
                                           ? telemetry::TelemetryFeature::erg_free_power
                                           : telemetry::TelemetryFeature::erg_builtin_workout);
  return success_reply(env);
}

// Applies a command other than start and stop; false when the engine refuses.
bool apply_adjustment(const ControlEnv& env, WorkoutEngine& engine,
                      const native_workout::WorkoutRequest& req) {
  const Instant now = env.monotonic_now();
  return std::visit(
      [&](const auto& r) -> bool {
        using R = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<R, request::Pause>)
          return native_workout::pause_workout(engine);
        else if constexpr (std::is_same_v<R, request::Resume>)
          return native_workout::resume_workout(engine, now);
        else if constexpr (std::is_same_v<R, request::Skip>)
          return native_workout::skip_workout_block(engine);
        else if constexpr (std::is_same_v<R, request::Previous>)
          return native_workout::previous_workout_block(engine);
        else if constexpr (std::is_same_v<R, request::Extend>)
          return native_workout::extend_workout_block(engine, r.seconds);
        else if constexpr (std::is_same_v<R, request::Bias>)
          return native_workout::set_workout_bias(engine, r.delta_pct);
        else if constexpr (std::is_same_v<R, request::AdjustTarget>)
          return native_workout::adjust_free_watts(engine, r.delta_watts);
        else if constexpr (std::is_same_v<R, request::SwitchMode>)
          return native_workout::switch_workout_mode(engine, r.mode, now);
        else
          return false;
      },
      req);
}

// A workout that has ended: by itself (the program's own stall, the trainer
// lost or refusing, a start abandoned), or by the rider's stop or its end,
// whose ride may still be open when its park failed.
bool workout_ended(const WorkoutEngine& engine) {
  const WorkoutState state = engine.state;
  return state == WorkoutState::Stopped || state == WorkoutState::Failed || state == WorkoutState::Completed;
}

// A stop that finds its workout ended with its ride still open still ends
// the ride: the rider asked to end it, most likely before hearing of that
// end (a stop sent just before the program froze, whose stall stopped the
// workout first), or after hearing that its park failed.
void end_ride_left_by_workout(const ControlEnv& env) {
  auto runtime = lock_ride_runtime(*env.ride_runtime);
  const recorder::RideRecorder& rec = runtime->recorder;
  const bool workout_ride_open = runtime->workout_session_id == rec.session_id && rec.armed && !rec.finished;
  if (!workout_ride_open) return;
  TORVI_LOG(info, workout_log_target, "Ending the ride of a workout that had ended before the stop",
            {"session_id", rec.session_id});
  end_ride_of_workout(*runtime);
}

// The stop's answer says that its ride is parked: the parked ride's record
// is on the disk, so a crash or a quit right after it leaves the ride to be
// offered at the next start. Parking writes files: it runs on the disk's
// threads once no other disk work holds the ride's files, holding no lock
// meanwhile, so the control tick goes on. Past `env.park_limit` the stop
// answers that the files are busy, and the ride tick parks the ride later.
awaitable<std::expected<void, http::ApiError>> park_stopped_ride(const ControlEnv& env) {
  std::string session_id;
  std::filesystem::path parked_record;
  {
    auto runtime = lock_ride_runtime(*env.ride_runtime);
    const std::optional<std::string>& owed = runtime->ride_end_owed;
    if (!owed || *owed != runtime->recorder.session_id) co_return std::expected<void, http::ApiError>();
    session_id = *owed;
    parked_record = runtime->data_dir / recorder::pending_ride_file_name;
  }
  // None when disk work took the ride's files again before the park did.
  using ParkOutcome = std::optional<std::expected<void, std::error_code>>;
  const auto until = std::chrono::steady_clock::now() + env.park_limit;
  for (;;) {
    const auto back = co_await wait_for_ride_files(env.ride_runtime, env.blocking, until);
    if (!back) co_return std::unexpected(http::ride_files_busy);
    auto park = [shared = env.ride_runtime, session_id]() -> ParkOutcome {
      auto runtime = lock_ride_files_if_back(*shared);
      if (!runtime) return std::nullopt;
      return park_ride_of_session(**runtime, session_id);
    };
    const std::optional<ParkOutcome> parked = co_await support::run_blocking_within(env.disk, until, park);
    if (!parked) {
      TORVI_LOG(warn, workout_log_target,
                "The disk still held the stopped workout's ride at the stop's bound",
                {"session_id", session_id});
      co_return std::unexpected(http::ride_files_busy);
    }
    if (!*parked) continue;
    if (!**parked)
      co_return std::unexpected(http::local_save_error((**parked).error(), parked_record.string()));
    co_return std::expected<void, http::ApiError>();
  }
}

}  // namespace

awaitable<std::expected<Json, http::ApiError>> apply_workout_request(std::shared_ptr<NativeControl> control,
                                                                     std::shared_ptr<const ControlEnv> env,
                                                                     const nlohmann::ordered_json& body) {
  auto parsed = native_workout::parse_workout_request(body);
  if (!parsed) co_return std::unexpected(invalid_command);
  native_workout::WorkoutRequest req = std::move(*parsed);

  ControlGuard guard = co_await control->lock();
  if (control->shutting_down()) co_return std::unexpected(shutting_down);

  if (const auto* start = std::get_if<request::Start>(&req)) {
    const Yes can_control = co_await env->trainer.can_control();
    if (can_control == Yes::no) co_return std::unexpected(no_controllable_trainer);
    co_return start_workout(*control, *env, *start);
  }

  if (std::holds_alternative<request::Stop>(req)) {
    if (!control->engine) co_return success_reply(*env);
    WorkoutEngine& engine = *control->engine;
    TORVI_LOG(debug, workout_log_target, "Workout stop requested");
    const bool ended_before = workout_ended(engine);
    native_workout::stop_workout(engine);
    co_await native_workout_tick(*env, engine, true);
    share_trainer_hold(*control);
    if (ended_before) end_ride_left_by_workout(*env);
    guard.release();
    auto parked = co_await park_stopped_ride(*env);
    if (!parked) co_return std::unexpected(parked.error());
    co_return success_reply(*env);
  }

  if (!control->engine) co_return std::unexpected(no_workout);
  WorkoutEngine& engine = *control->engine;
  TORVI_LOG(debug, workout_log_target, "Applying workout command",
            {"command", native_workout::debug_workout_request(req)});
  if (const auto* sw = std::get_if<request::SwitchMode>(&req)) {
    auto runtime = lock_ride_runtime(*env->ride_runtime);
    if (auto refusal = ftp_unknown(*runtime, sw->mode, "骑手的 FTP 未知，无法切换到 ERG 模式"))
      co_return std::unexpected(*refusal);
  }
  if (!apply_adjustment(*env, engine, req)) co_return std::unexpected(not_now);
  if (const auto* sw = std::get_if<request::SwitchMode>(&req)) {
    auto runtime = lock_ride_runtime(*env->ride_runtime);
    set_route_lap_end(*runtime, sw->mode == WorkoutMode::Slope, sw->lap_end_km);
  }
  co_await native_workout_tick(*env, engine, true);
  share_trainer_hold(*control);
  co_return success_reply(*env);
}

bool workout_command_needs_profile(const nlohmann::ordered_json& body) {
  const auto parsed = native_workout::parse_workout_request(body);
  if (!parsed) return false;
  if (std::holds_alternative<request::Start>(*parsed)) return true;
  const auto* sw = std::get_if<request::SwitchMode>(&*parsed);
  return sw != nullptr && sw->mode == WorkoutMode::Erg;
}

SharedWorkoutSnapshot workout_document(SharedRideRuntime& shared) {
  auto runtime = lock_ride_runtime(shared);
  return runtime->workout_snapshot;
}

Json workouts_document(SharedRideRuntime& shared) {
  std::string selected_id;
  std::vector<native_workout::Workout> catalog;
  {
    auto runtime = lock_ride_runtime(shared);
    selected_id = runtime->selected_workout_id;
    const routes::Route* route = routes::active_route(runtime->routes, runtime->active_route_id);
    if (route != nullptr) catalog = native_workout::builtin_workouts(*route);
  }
  Json doc = Json::object();
  doc["activeWorkoutId"] = std::move(selected_id);
  doc["workouts"] = native_workout::workout_summary_json(catalog);
  return doc;
}

}  // namespace torvi::app::native
