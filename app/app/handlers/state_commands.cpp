/*
 * Turns API requests into checked changes of the ride runtime. A command runs while its caller
 * holds the runtime lock and returns a JSON tree or an ApiError, so it does no serializing itself.
 * apply_state_command and its files variant take the lock, run the command in an inner scope and,
 * after release, let state_command_reply write the JSON, report telemetry and post disk work.
 * Finishing a ride goes another way: finish_ride_command takes no lock here and hands the runtime
 * to app::finish_ride.
 */
#include "app/app/handlers/state_commands.hpp"

#include <boost/asio/post.hpp>

#include "app/app/handlers/route_import.hpp"
#include "app/app/native/control_messages.hpp"
#include "app/app/network/lan_share.hpp"
#include "app/app/runtime/ride_finish.hpp"
#include "app/app/runtime/ride_sessions.hpp"
#include "app/app/runtime/ride_tick.hpp"
#include "app/app/telemetry_reports.hpp"
#include "app/native_workout/workout_catalog.hpp"
#include "app/native_workout/workout_engine.hpp"
#include "app/recorder/ride_recorder.hpp"
#include "app/routes/route.hpp"
#include "app/support/json_members.hpp"
#include "app/support/json_text.hpp"
#include "app/support/log.hpp"
#include "app/support/time_text.hpp"

namespace torvi::handlers {
namespace {

using http::ApiError;
using nlohmann::ordered_json;

// In this table 409 means the ride's present state rules the request out, 400 a missing or unknown
// field, 404 an unknown route and 422 a record with no track to save.
constexpr ApiError no_such_route{"找不到这条路线", 404};
constexpr ApiError ride_not_settled{"请先结束本次记录并选择保存方式。", 409};
constexpr ApiError workout_blocks_route{"请先结束当前训练，再切换路线", 409};
constexpr ApiError workout_blocks_reset{"请先停止训练，再开始新记录。", 409};
constexpr ApiError workout_blocks_select{"请先停止当前课表。", 409};
constexpr ApiError start_refused{"记录已结束或已切换，请检查当前记录。", 409};
constexpr ApiError end_refused{"请确认当前记录并先停止训练。", 409};
constexpr ApiError nothing_to_end{"当前没有进行中的记录。", 409};
constexpr ApiError missing_session{"缺少骑行记录编号。", 400};
constexpr ApiError missing_choice{"请选择保存方式。", 400};
constexpr ApiError bad_choice{"无效的保存方式。", 400};
constexpr ApiError replay_upload{"回放模式不能上传到 Strava。", 409};
constexpr ApiError not_current{"记录已处理或已切换。", 409};
constexpr ApiError workout_blocks_finish{"请先停止训练，再结束记录。", 409};
constexpr ApiError no_track{"当前记录暂无可保存的骑行轨迹。", 422};

// Looks at the two flags alone, so a ride that was armed but has no track yet counts as open and
// blocks a route change too.
bool ride_open(const recorder::RideRecorder& rec) { return rec.armed && !rec.finished; }

http::HttpResponse json_reply(const nlohmann::json& doc) { return http::json_response(compact_json(doc)); }

// Selecting the route that is already active skips the whole block: it creates no session and is
// not refused even in mid-ride, and the reply is the same as after a real change.
std::expected<StateCommandResult, ApiError> select_route(app::RideRuntime& runtime,
                                                         const ordered_json& body) {
  const auto id = text_member(body, "routeId");
  if (!id || !runtime.routes.contains(*id)) return std::unexpected(no_such_route);
  if (*id != runtime.active_route_id) {
    if (runtime.recorder.pending_save || ride_open(runtime.recorder))
      return std::unexpected(ride_not_settled);
    if (app::workout_is_busy(runtime)) return std::unexpected(workout_blocks_route);
    // The session is created before the route id changes, so a storage failure returns with the
    // old route still active and its workout snapshot in place.
    if (auto created = app::create_ride_session(runtime); !created) {
      return std::unexpected(http::local_storage_error(created.error(), runtime.data_dir.string()));
    }
    runtime.active_route_id = *id;
    // Reads the id assigned just above; in the other order the idle snapshot would belong to the
    // previous route.
    runtime.workout_snapshot = native_workout::idle_workout_snapshot(runtime.active_route_id);
    TORVI_LOG(debug, "torvi::app::handlers", "Selected route", {"route_id", runtime.active_route_id});
  }
  nlohmann::json reply = nlohmann::json::object();
  reply["activeRouteId"] = runtime.active_route_id;
  reply["route"] = routes::route_to_value(app::active_route(runtime));
  return StateCommandResult{std::move(reply)};
}

// Opens a new session on the same route. A busy workout is tested before an unsettled ride, so
// when both hold the rider is told to stop the workout first; select_route tests them the other
// way round.
std::expected<StateCommandResult, ApiError> reset_route(app::RideRuntime& runtime) {
  if (app::workout_is_busy(runtime)) return std::unexpected(workout_blocks_reset);
  if (runtime.recorder.pending_save || ride_open(runtime.recorder)) return std::unexpected(ride_not_settled);
  if (auto created = app::create_ride_session(runtime); !created) {
    return std::unexpected(http::local_storage_error(created.error(), runtime.data_dir.string()));
  }
  return StateCommandResult{app::ride_status_json(runtime, nullptr)};
}

std::expected<StateCommandResult, ApiError> start_recording(app::RideRuntime& runtime,
                                                            const ordered_json& body) {
  recorder::RideRecorder& rec = runtime.recorder;
  // A ride that is merely armed passes this check, which lets a repeated start succeed with the
  // current status.
  if (rec.finished || rec.pending_save) return std::unexpected(start_refused);
  // The id is optional here: without one the current session is meant. With session "a" current, a
  // body naming "b" gets 409.
  if (const auto id = text_member(body, "sessionId"); id && *id != rec.session_id) {
    return std::unexpected(start_refused);
  }
  // Read before arm_ride, because `rec` refers to the live recorder and shows the new state
  // afterwards. Comparing the two keeps a repeated start from being reported as another ride.
  const bool was_armed = rec.armed;
  std::optional<app::EarlierRideMarker> earlier_marker = app::arm_ride(runtime);
  StateCommandResult result{app::ride_status_json(runtime, nullptr)};
  result.earlier_marker = std::move(earlier_marker);
  if (!was_armed && rec.armed) result.ride_started = app::route_source_of(runtime.active_route_id);
  return result;
}

// Unlike start, ending requires the session id, so a missing one is refused just like one of
// another session.
std::expected<StateCommandResult, ApiError> end_recording(app::RideRuntime& runtime,
                                                          const ordered_json& body) {
  if (app::workout_is_busy(runtime)) return std::unexpected(end_refused);
  const auto id = text_member(body, "sessionId");
  if (!id || *id != runtime.recorder.session_id) return std::unexpected(end_refused);
  // There are three outcomes: an error means the save failed and the reply names the pending ride
  // file, an empty or false value means there was nothing to end, and anything else is success.
  auto pending = recorder::finish_recording(runtime.recorder, runtime.active_route_id);
  if (!pending) {
    const std::filesystem::path parked_ride = runtime.data_dir / recorder::pending_ride_file_name;
    return std::unexpected(http::local_save_error(pending.error(), parked_ride.string()));
  }
  if (!*pending) return std::unexpected(nothing_to_end);
  return StateCommandResult{app::ride_status_json(runtime, nullptr)};
}

std::expected<StateCommandResult, ApiError> select_workout(app::RideRuntime& runtime,
                                                           const ordered_json& body) {
  if (app::workout_is_busy(runtime)) return std::unexpected(workout_blocks_select);
  const auto requested = text_member(body, "workoutId");
  // The view points into `requested`, which must outlive this call. A missing workoutId goes in as
  // nullopt, and workout_exists decides whether that is acceptable for the active route.
  const auto id = native_workout::workout_exists(
      requested ? std::optional<std::string_view>(*requested) : std::nullopt, app::active_route(runtime));
  if (!id) return std::unexpected(app::native::no_such_workout);
  runtime.selected_workout_id = *id;
  return StateCommandResult{nlohmann::json{{"activeWorkoutId", *id}}};
}

ApiError strava_refusal(const strava::StravaError& error) { return ApiError{error.message, error.status}; }

// The reply to a finish of the ride whose files are `session_files` that the use case refused.
ApiError finish_refusal(const app::FinishError& error, std::string_view session_files) {
  // The two other alternatives must return before the std::get below, which throws if the variant
  // does not hold a FinishRefusal.
  if (const auto* strava = std::get_if<strava::StravaError>(&error)) return strava_refusal(*strava);
  if (const auto* storage = std::get_if<std::error_code>(&error)) {
    return http::local_storage_error(*storage, session_files);
  }
  switch (std::get<app::FinishRefusal>(error)) {
    case app::FinishRefusal::replay_upload:
      return replay_upload;
    case app::FinishRefusal::not_current:
      return not_current;
    case app::FinishRefusal::workout_busy:
      return workout_blocks_finish;
    case app::FinishRefusal::no_track:
      return no_track;
    case app::FinishRefusal::files_busy:
      return http::ride_files_busy;
  }
  // Reached only by a value that has no case above; it answers 409 as for a ride that is no longer
  // current.
  return not_current;
}

// The reply to a command's result, once the lock is released, and the
// telemetry it asked for.
std::expected<http::HttpResponse, ApiError> state_command_reply(
    const app::AppContext& context, std::expected<StateCommandResult, ApiError> result) {
  if (!result) return std::unexpected(result.error());
  if (result->ride_started) {
    app::report_ride_started(context.telemetry, telemetry::TelemetryMode::free, *result->ride_started);
  }
  if (result->earlier_marker) {
    // The task owns the marker and its own copy of the runtime handle, so it needs nothing from
    // this frame when it runs later on the disk executor. The reply does not wait for it.
    auto remove = [shared = context.ride_runtime, marker = std::move(*result->earlier_marker)] {
      app::remove_earlier_ride_marker(*shared, marker);
    };
    boost::asio::post(context.disk, std::move(remove));
  }
  return json_reply(result->reply);
}

}  // namespace

// The unused parameters are there because apply_state_command calls every command with the same
// three arguments.
std::expected<StateCommandResult, ApiError> new_session_command(app::RideRuntime& runtime,
                                                                const ordered_json&,
                                                                const std::filesystem::path&) {
  return reset_route(runtime);
}

std::expected<StateCommandResult, ApiError> start_recording_command(app::RideRuntime& runtime,
                                                                    const ordered_json& body,
                                                                    const std::filesystem::path&) {
  return start_recording(runtime, body);
}

std::expected<StateCommandResult, ApiError> end_recording_command(app::RideRuntime& runtime,
                                                                  const ordered_json& body,
                                                                  const std::filesystem::path&) {
  return end_recording(runtime, body);
}

std::expected<StateCommandResult, ApiError> select_route_command(app::RideRuntime& runtime,
                                                                 const ordered_json& body,
                                                                 const std::filesystem::path&) {
  return select_route(runtime, body);
}

std::expected<StateCommandResult, ApiError> delete_route_command(app::RideRuntime& runtime,
                                                                 const ordered_json& body,
                                                                 const std::filesystem::path& data_dir) {
  // Uses the same three conditions that block select_route, but only passes them on:
  // apply_route_delete decides what an ongoing ride or workout means for the route in question.
  const bool in_progress =
      app::workout_is_busy(runtime) || runtime.recorder.pending_save || ride_open(runtime.recorder);
  auto reply =
      apply_route_delete(runtime, body, data_dir, in_progress, &native_workout::idle_workout_snapshot);
  if (!reply) return std::unexpected(reply.error());
  return StateCommandResult{std::move(*reply)};
}

std::expected<StateCommandResult, ApiError> select_workout_command(app::RideRuntime& runtime,
                                                                   const ordered_json& body,
                                                                   const std::filesystem::path&) {
  return select_workout(runtime, body);
}

// Refuses without reading the body or touching the runtime.
std::expected<StateCommandResult, ApiError> no_native_control_command(app::RideRuntime&, const ordered_json&,
                                                                      const std::filesystem::path&) {
  return std::unexpected(app::native::native_control_unavailable);
}

std::expected<http::HttpResponse, ApiError> apply_state_command(const app::AppContext& context,
                                                                StateCommand command,
                                                                const ordered_json& body) {
  // Declared outside the braces so that it survives them; the closing brace releases the lock
  // before the reply is built.
  std::expected<StateCommandResult, ApiError> result;
  {
    auto runtime = app::lock_ride_runtime(*context.ride_runtime);
    result = command(*runtime, body, context.data_dir);
  }
  return state_command_reply(context, std::move(result));
}

// The outer optional is empty when the lock was not obtained, and then the command has not run at
// all. A command that ran and was refused comes back as a filled optional holding an ApiError.
std::optional<std::expected<http::HttpResponse, ApiError>> apply_state_command_if_files_back(
    const app::AppContext& context, StateCommand command, const ordered_json& body) {
  std::expected<StateCommandResult, ApiError> result;
  {
    auto runtime = app::lock_ride_files_if_back(*context.ride_runtime);
    if (!runtime) return std::nullopt;
    // The first star unwraps the optional, the second reaches the runtime through the lock.
    result = command(**runtime, body, context.data_dir);
  }
  return state_command_reply(context, std::move(result));
}

// Fields are checked in order, so a body with only a sessionId gets the missing choice message,
// and an unknown choice name gets 400 before the ride is touched.
std::expected<FinishOutcome, ApiError> finish_ride_command(const app::AppContext& context,
                                                           const ordered_json& body) {
  const auto session_id = text_member(body, "sessionId");
  if (!session_id) return std::unexpected(missing_session);
  const auto choice_name = text_member(body, "choice");
  if (!choice_name) return std::unexpected(missing_choice);
  const auto choice = app::finish_choice_named(*choice_name);
  if (!choice) return std::unexpected(bad_choice);
  const app::FinishServices services{.strava = *context.strava,
                                     .telemetry = context.telemetry,
                                     .lan_share_active = network::lan_sharing_active(*context.lan_share),
                                     .replay = context.replay,
                                     .begin_section = context.begin_section};
  auto finished = app::finish_ride(*context.ride_runtime, services, *session_id, *choice, now_unix_ms());
  if (!finished) {
    // The pattern only names the ride's files in a storage error; other refusals ignore it.
    const auto files = context.data_dir / recorder::session_file_name(*session_id, "*");
    return std::unexpected(finish_refusal(finished.error(), files.string()));
  }
  return FinishOutcome{json_reply(finished->status), finished->new_session};
}

}  // namespace torvi::handlers
