// The state commands: the POST requests that change the ride's route, the
// chosen workout, the recording session or the rider profile, applied one at
// a time under the ride runtime's lock; and the request that finishes a
// parked ride with one of its three save choices.
//
// Each command runs whole under one hold of the lock, file work included,
// and a refusal leaves the runtime as it was; it never waits there for the
// ride's files. The reply's text is written and the telemetry the command
// asks for is posted after the lock is released. Waiting for the files a
// command takes (a row or a raw-log write; 503 at once while a save holds
// them), and wrapping the route and recording commands in the native control
// lock (and dropping the workout engine when a new session began) are the
// dispatcher's part.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/app/app_context.hpp"
#include "app/app/http/api_error.hpp"
#include "app/app/ride_runtime.hpp"
#include "app/app/runtime/ride_sessions.hpp"
#include "app/http_message/http_message.hpp"
#include "app/telemetry/telemetry_event.hpp"

namespace torvi::handlers {

// The reply's document, written out once the lock is released, and the
// telemetry to post and the disk work to start then. clang-tidy 16 takes
// nlohmann::json's noexcept move for one that may throw.
struct StateCommandResult {  // NOLINT(bugprone-exception-escape)
  nlohmann::json reply;
  std::optional<telemetry::RouteSource> ride_started;    // a ride_started event (mode free)
  std::optional<app::EarlierRideMarker> earlier_marker;  // to remove on the context's disk threads
};

// A state command on the locked runtime; `data_dir` is the context's.
using StateCommand = std::expected<StateCommandResult, http::ApiError> (*)(
    app::RideRuntime& runtime, const nlohmann::ordered_json& body, const std::filesystem::path& data_dir);

// POST /api/route/reset and /api/recording/new: a new session on the same route.
std::expected<StateCommandResult, http::ApiError> new_session_command(app::RideRuntime& runtime,
                                                                      const nlohmann::ordered_json& body,
                                                                      const std::filesystem::path& data_dir);
// POST /api/recording/start {"sessionId"?}: arms the recorder.
std::expected<StateCommandResult, http::ApiError> start_recording_command(
    app::RideRuntime& runtime, const nlohmann::ordered_json& body, const std::filesystem::path& data_dir);
// POST /api/recording/end {"sessionId"}: parks the ride for its save choice.
std::expected<StateCommandResult, http::ApiError> end_recording_command(
    app::RideRuntime& runtime, const nlohmann::ordered_json& body, const std::filesystem::path& data_dir);
// POST /api/routes/select {"routeId"}: rides another route in a new session.
std::expected<StateCommandResult, http::ApiError> select_route_command(app::RideRuntime& runtime,
                                                                       const nlohmann::ordered_json& body,
                                                                       const std::filesystem::path& data_dir);
// POST /api/routes/delete {"routeId"}: deletes an imported GPX route.
std::expected<StateCommandResult, http::ApiError> delete_route_command(app::RideRuntime& runtime,
                                                                       const nlohmann::ordered_json& body,
                                                                       const std::filesystem::path& data_dir);
// POST /api/workouts/select {"workoutId"}: the workout the panel offers.
std::expected<StateCommandResult, http::ApiError> select_workout_command(
    app::RideRuntime& runtime, const nlohmann::ordered_json& body, const std::filesystem::path& data_dir);
// POST /api/workout/command without the Bluetooth bridge: refused with 501.
std::expected<StateCommandResult, http::ApiError> no_native_control_command(
    app::RideRuntime& runtime, const nlohmann::ordered_json& body, const std::filesystem::path& data_dir);

// Runs `command`, which touches none of the ride's session files, under the
// ride runtime's lock, then posts the telemetry it asked for. Blocking (most
// commands write files): the dispatcher runs it on the blocking pool.
std::expected<http::HttpResponse, http::ApiError> apply_state_command(const app::AppContext& context,
                                                                      StateCommand command,
                                                                      const nlohmann::ordered_json& body);

// The same for a command that takes the ride's session files, once its wait
// for them (`app::wait_for_ride_files`) found them back: it runs only if they
// still are, without waiting; none when disk work took them again meanwhile.
std::optional<std::expected<http::HttpResponse, http::ApiError>> apply_state_command_if_files_back(
    const app::AppContext& context, StateCommand command, const nlohmann::ordered_json& body);

// POST "/api/recording/finish" {"sessionId", "choice"}: reads the save choice
// ("local", "upload" or "discard"), runs the finish of the ride runtime
// (`app::finish_ride`) and renders its status document or its refusal.
// Blocking: run it on the blocking-task pool. After a discard, or once the
// next parked ride is on offer, the dispatcher drops the workout engine when
// the bridge exists; the result says so.
struct FinishOutcome {
  http::HttpResponse reply;
  bool new_session = false;
};
std::expected<FinishOutcome, http::ApiError> finish_ride_command(const app::AppContext& context,
                                                                 const nlohmann::ordered_json& body);

}  // namespace torvi::handlers
