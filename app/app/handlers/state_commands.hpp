// The state commands: the POST requests that change the ride's route, the
// chosen workout, the recording session or the rider profile, applied one at
// a time under the ride runtime's lock; and the finish of a parked ride with
// one of its three save choices.
//
// Each command runs whole under one hold of the lock, file work included, and
// a refusal leaves the runtime as it was. Telemetry the command asks for is
// posted after the lock is released. Wrapping the route and recording
// commands in the native control lock (and dropping the workout engine when a
// new session began) is the dispatcher's part.
#pragma once

#include <expected>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/app/app_context.hpp"
#include "app/app/http/api_error.hpp"
#include "app/app/http/http_message.hpp"
#include "app/app/ride_runtime.hpp"
#include "app/telemetry/telemetry_event.hpp"

namespace torvi::handlers {

// What a command did besides its reply: telemetry to post once unlocked.
struct StateCommandResult {
  http::HttpResponse reply;
  std::optional<telemetry::RouteSource> ride_started;  // a ride_started event (mode free)
  bool slope_difficulty_changed = false;               // a feature_used event
};

// The command of `path` on the locked runtime; `data_dir` is the context's.
std::expected<StateCommandResult, http::ApiError> apply_state_command_locked(
    app::RideRuntime& runtime, std::string_view path, const nlohmann::ordered_json& body,
    const std::filesystem::path& data_dir);

// POST "/api/profile", "/api/route/reset", "/api/recording/new",
// "/api/recording/start", "/api/recording/end", "/api/routes/select",
// "/api/routes/delete", "/api/workouts/select"; "/api/workout/command" is
// refused with 501 (no Bluetooth bridge) and every other path with an empty 405.
std::expected<http::HttpResponse, http::ApiError> apply_state_command(const app::AppContext& context,
                                                                      std::string_view path,
                                                                      const nlohmann::ordered_json& body);

// POST "/api/recording/finish" {"sessionId", "choice"}: "local" or "upload"
// save the GPX (then the post-save training analysis when the profile asks
// for it), "discard" deletes the ride and starts a new session. Blocking (the
// analysis reads the ride's CSV): run it on the blocking-task pool. After a
// discard the dispatcher drops the workout engine when the bridge exists; the
// result says so.
struct FinishOutcome {
  http::HttpResponse reply;
  bool discarded = false;
};
std::expected<FinishOutcome, http::ApiError> finish_ride(const app::AppContext& context,
                                                         const nlohmann::ordered_json& body);

}  // namespace torvi::handlers
