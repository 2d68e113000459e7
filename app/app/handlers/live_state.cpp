#include "app/app/handlers/live_state.hpp"

#include "app/app/runtime/ride_sessions.hpp"
#include "app/sensors/live_metrics.hpp"
#include "app/support/json_text.hpp"
#include "app/support/time_text.hpp"

namespace torvi::handlers {

std::string live_state_json(const app::AppContext& context, const app::RideRuntime& ride, bool local) {
  std::optional<nlohmann::json> upload;
  {
    std::lock_guard lock(context.strava->mutex);
    upload = strava::ride_upload_status(context.strava->state, ride.recorder.session_id);
  }
  const std::optional<std::int64_t> replay_time =
      ride.replay_clock ? ride.replay_clock->last_event_ms : std::optional<std::int64_t>();
  const std::int64_t time = replay_time.value_or(now_unix_ms());
  const bool native_ble = !context.replay && context.bluetooth != nullptr;

  // A plain json object writes its keys in ascending order, as the interface expects.
  nlohmann::json document;
  document["time"] = time;
  document["sensors"] = ride.sensors.sensor_status;
  document["live"] = sensors::live_sensor_json(ride.sensors, time);
  document["recording"] = app::ride_status_json(ride, upload.value_or(nullptr), time);
  document["features"] = app::features_json(context.features);
  document["desktopUpdate"] =
      local ? desktop_update::desktop_update_json(desktop_update::current_update(*context.updates))
            : nlohmann::json(nullptr);
  document["workout"] = ride.workout_snapshot;
  document["selectedWorkoutId"] = ride.selected_workout_id;
  document["nativeBle"] = native_ble;
  document["canManageBle"] = native_ble;
  return compact_json(document);
}

}  // namespace torvi::handlers
