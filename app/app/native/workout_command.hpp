// The workout routes: POST /api/workout/command (start, stop and the rider's
// adjustments of the workout engine) and the two GET documents of the workout
// panel. Selecting the default workout is a state command of its own.
//
// A command holds the NativeControl lock from its first check to its reply,
// including the control tick that it runs, so the reply already shows what
// the trainer was told; a stop then lets it go and answers once the ride it
// ended is parked. Refusals are `ApiError`s with the rider's sentence.
#pragma once

#include <expected>
#include <memory>

#include <nlohmann/json.hpp>

#include "app/app/http/api_error.hpp"
#include "app/app/native/control_messages.hpp"
#include "app/app/native/native_control.hpp"

namespace torvi::app::native {

// POST /api/workout/command with the body as the strict JSON reader gave it
// (null when empty or not JSON): {"ok": true, "workout": snapshot} or a refusal.
awaitable<std::expected<nlohmann::json, http::ApiError>> apply_workout_request(
    std::shared_ptr<NativeControl> control, std::shared_ptr<const ControlEnv> env,
    const nlohmann::ordered_json& body);

// Whether the command needs the rider's profile, which, while it could not
// be read, is read again first: a start (the FTP of an ERG workout, the slope
// difficulty) and a switch to ERG (the FTP). Every other command, a stop
// first of all, never waits for that read on a slow disk.
bool workout_command_needs_profile(const nlohmann::ordered_json& body);

// GET /api/workout: the stored snapshot, shared (its text is written once).
SharedWorkoutSnapshot workout_document(SharedRideRuntime& shared);

// GET /api/workouts: {"activeWorkoutId", "workouts"} for the active route;
// the document is built after the lock is released.
nlohmann::json workouts_document(SharedRideRuntime& shared);

}  // namespace torvi::app::native
