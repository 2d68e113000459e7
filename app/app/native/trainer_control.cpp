// Trainer control as the application holds it. See the header.
#include "app/app/native/trainer_control.hpp"

#include "app/app/native/workout_command.hpp"
#include "app/support/json_text.hpp"

namespace torvi::app::native {

// Gathers the shared pieces that trainer control runs on, and turns a command's outcome into an
// HTTP answer. The environment is filled while mutable, then handed over as const; fields not set
// here, such as the clocks and time limits, keep ControlEnv's defaults.
TrainerControl make_trainer_control(const AppContext& context) {
  auto env = std::make_shared<ControlEnv>();
  env->ride_runtime = context.ride_runtime;
  env->telemetry = context.telemetry;
  env->trainer = bridge_trainer_link(context.bluetooth);
  env->blocking = context.blocking;
  env->disk = context.disk;
  return TrainerControl{make_native_control(context.bluetooth), std::move(env)};
}

// The by-value trainer keeps its shared pointers alive across suspensions; body is a reference and
// must stay valid while this is awaited.
awaitable<std::expected<http::HttpResponse, http::ApiError>> handle_workout_command(
    TrainerControl trainer, const nlohmann::ordered_json& body) {
  auto reply = co_await apply_workout_request(trainer.control, trainer.env, body);
  if (!reply) co_return std::unexpected(reply.error());
  co_return http::json_response(compact_json(*reply));
}

}  // namespace torvi::app::native
