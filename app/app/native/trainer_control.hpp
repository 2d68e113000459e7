// Trainer control as the application holds it: built once at start-up from
// a context with a Bluetooth bridge, then handed to the workout command
// route, the 200 ms control task and the shutdown release.
#pragma once

#include <expected>
#include <memory>

#include <nlohmann/json.hpp>

#include "app/app/app_context.hpp"
#include "app/app/http/api_error.hpp"
#include "app/app/native/native_control.hpp"
#include "app/http_message/http_message.hpp"

namespace torvi::app::native {

struct TrainerControl {
  std::shared_ptr<NativeControl> control;  // the engine's slot in the bridge
  std::shared_ptr<const ControlEnv> env;   // the ride runtime, the trainer slot, telemetry, clocks
};

// From a context that holds the Bluetooth bridge (outside replay mode): the
// bridge's control lock and trainer connection, the ride runtime, the
// context's telemetry and the system clocks.
TrainerControl make_trainer_control(const AppContext& context);

// POST /api/workout/command as the dispatcher answers it: 200 with the
// compact JSON of {"ok": true, "workout": …}, or the refusal.
awaitable<std::expected<http::HttpResponse, http::ApiError>> handle_workout_command(
    TrainerControl trainer, const nlohmann::ordered_json& body);

}  // namespace torvi::app::native
