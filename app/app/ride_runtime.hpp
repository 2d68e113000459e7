// The one record of the live ride, behind a single lock shared by the ride
// tick, the control tick, the Bluetooth event hook and the HTTP handlers. The
// lock is held only for short synchronous sections, never across a wait. The
// disk work on the session files runs with the lock released, the files lent
// to it (`recorder.files_lent`): the ride tick's row, the Bluetooth event
// hook's raw-log write and the GPX saves. Whatever else opens, closes, saves
// or deletes those files takes the lock with `lock_ride_files`, which waits
// for them first; the work that lent them gives them back with
// `return_ride_files`.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "app/native_workout/workout_engine.hpp"
#include "app/recorder/ride_recorder.hpp"
#include "app/routes/route_library.hpp"
#include "app/sensors/sensor_state.hpp"
#include "app/support/rider_profile.hpp"
#include "app/support/shared_record.hpp"
#include "app/telemetry/telemetry_event.hpp"

namespace torvi::app {

// Replay mode's clock: the last accepted replay time and the next ride tick due.
struct ReplayClock {
  std::optional<std::int64_t> last_event_ms;
  std::optional<std::int64_t> next_tick_ms;
};

using SharedWorkoutSnapshot = SharedRecord<native_workout::WorkoutSnapshot>;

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
  std::optional<telemetry::TrainerProtocol> trainer_protocol;  // of the trainer seen ready; none before
  RiderProfile profile;                                        // read at start-up, replaced by each save
  SharedWorkoutSnapshot workout_snapshot;                      // the latest workout snapshot
  std::optional<recorder::InterruptedRide> interrupted_ride;   // the last run's ride, until a ride starts
  routes::RouteLibrary routes;
};

// The runtime and its lock. A holder that failed leaves no poison here: the
// state is used as it was left.
struct SharedRideRuntime {
  std::mutex mutex;
  std::condition_variable files_returned;  // notified when lent files come back
  std::size_t waiting_for_files = 0;  // sections waiting for lent files, guarded by `mutex`; tests watch it
  RideRuntime state;
};

// Holds the lock for as long as it lives.
class RideRuntimeGuard {
 public:
  explicit RideRuntimeGuard(SharedRideRuntime& shared) : shared_(shared), lock_(shared.mutex) {}
  RideRuntime* operator->() const { return &shared_.state; }
  RideRuntime& operator*() const { return shared_.state; }

  // Waits, the lock released meanwhile, until no disk work holds the session files.
  void wait_for_files() {
    if (!shared_.state.recorder.files_lent) return;
    ++shared_.waiting_for_files;
    shared_.files_returned.wait(lock_, [this] { return !shared_.state.recorder.files_lent; });
    --shared_.waiting_for_files;
  }

 private:
  SharedRideRuntime& shared_;
  std::unique_lock<std::mutex> lock_;
};

inline RideRuntimeGuard lock_ride_runtime(SharedRideRuntime& shared) { return RideRuntimeGuard(shared); }

// The lock, once the session files are back from a row write: for every
// section that opens, closes, saves or deletes them.
inline RideRuntimeGuard lock_ride_files(SharedRideRuntime& shared) {
  RideRuntimeGuard guard(shared);
  guard.wait_for_files();
  return guard;
}

// Ends disk work that held the session files lent: runs `settle` on the
// runtime under the lock, which gives the files back, then wakes every
// section waiting for them. Returns what `settle` returns.
template <class Settle>
auto return_ride_files(SharedRideRuntime& shared, Settle&& settle) {
  auto settled = [&] {
    auto runtime = lock_ride_runtime(shared);
    return std::forward<Settle>(settle)(*runtime);
  }();
  shared.files_returned.notify_all();
  return settled;
}

}  // namespace torvi::app
