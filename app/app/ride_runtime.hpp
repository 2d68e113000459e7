// The one record of the live ride, behind a single lock shared by the ride
// tick, the control tick, the Bluetooth event hook and the HTTP handlers. The
// lock is held only for short synchronous sections, never across a wait.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "app/recorder/ride_recorder.hpp"
#include "app/routes/route_library.hpp"
#include "app/sensors/sensor_state.hpp"
#include "app/support/shared_json.hpp"

namespace torvi::app {

// Replay mode's clock: the last accepted replay time and the next ride tick due.
struct ReplayClock {
  std::optional<std::int64_t> last_event_ms;
  std::optional<std::int64_t> next_tick_ms;
};

struct RideRuntime {
  sensors::SensorState sensors;
  recorder::RideRecorder recorder;          // the current ride session
  std::filesystem::path data_dir;           // absolute; every data file lives directly in it
  std::int64_t session_base_ms = 0;         // Unix ms the current session id was made from
  std::optional<ReplayClock> replay_clock;  // present exactly in replay mode
  std::string active_route_id;              // the route being ridden
  std::string default_route_id;             // the first route loaded; never changes
  std::string selected_workout_id = "recovery-30";
  std::optional<std::string> workout_session_id;  // the session in which the current workout began
  std::uint32_t ble_dropouts = 0;                 // drop-outs of the ride being recorded
  std::uint8_t trainer_protocol = 5;              // telemetry protocol code of the trainer seen; 5 = none
  nlohmann::json profile;                         // the rider profile object
  SharedJson workout_snapshot;                    // the latest workout snapshot
  routes::RouteLibrary routes;
};

// The runtime and its lock. A holder that failed leaves no poison here: the
// state is used as it was left.
struct SharedRideRuntime {
  std::mutex mutex;
  RideRuntime state;
};

// Holds the lock for as long as it lives.
class RideRuntimeGuard {
 public:
  explicit RideRuntimeGuard(SharedRideRuntime& shared) : lock_(shared.mutex), state_(shared.state) {}
  RideRuntime* operator->() const { return &state_; }
  RideRuntime& operator*() const { return state_; }

 private:
  std::unique_lock<std::mutex> lock_;
  RideRuntime& state_;
};

inline RideRuntimeGuard lock_ride_runtime(SharedRideRuntime& shared) { return RideRuntimeGuard(shared); }

}  // namespace torvi::app
