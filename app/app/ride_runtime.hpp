// The one record of the live ride, behind a single lock shared by the ride
// tick, the control tick, the Bluetooth event hook and the HTTP handlers. The
// lock is held only for short synchronous sections, never across a wait. The
// disk work on the session files runs with the lock released, the files lent
// to it (`recorder.files_lent`) through a `RideFilesLoan`: the ride tick's
// row, the raw-log write a Bluetooth packet sets off and the GPX saves. The
// loan gives them back however the work ends. Whatever else opens, closes,
// saves or deletes those files takes the lock with `lock_ride_files`, which
// waits for a row or a raw-log write, up to a bound, and never for a save: it
// is refused at once. A request waits for them holding no lock and no thread
// (`wait_for_ride_files`, ride_files_wait.hpp), and then takes them only if
// they are still back (`lock_ride_files_if_back`).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/native_workout/workout_engine.hpp"
#include "app/recorder/ride_recorder.hpp"
#include "app/routes/route_library.hpp"
#include "app/sensors/sensor_state.hpp"
#include "app/support/files.hpp"
#include "app/support/log.hpp"
#include "app/support/rider_profile.hpp"
#include "app/support/shared_record.hpp"
#include "app/telemetry/telemetry_event.hpp"

namespace torvi::support {
class OneShotEvent;
}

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
  // While "profile.json" could not be read: `profile` is the defaults, not
  // the rider's, and a workout whose targets follow the FTP is refused.
  std::optional<UnreadFile> profile_unread;
  SharedWorkoutSnapshot workout_snapshot;                    // the latest workout snapshot
  std::vector<recorder::InterruptedRide> interrupted_rides;  // the last runs' rides, until a ride starts
  // The session the ride-in-progress marker names when it is a ride of an
  // earlier run, told at this start (empty when the marker could not be
  // read): the marker stays until a ride starts, so a quit before that
  // leaves it. Cleared once a disk thread has removed it after that start.
  std::optional<std::string> earlier_ride_marker;
  // The session whose ride a finished workout ended: the rider's stop or the
  // ride tick parks it, once disk work holding its files has given them back.
  std::optional<std::string> ride_end_owed;
  routes::RouteLibrary routes;
};

// The runtime and its lock. A holder that failed leaves no poison here: the
// state is used as it was left.
struct SharedRideRuntime {
  std::mutex mutex;
  std::condition_variable files_returned;  // notified when lent files come back
  std::size_t waiting_for_files = 0;  // sections waiting for lent files, guarded by `mutex`; tests watch it
  // Set once the wait for lent files that requests share ends; present while
  // it runs (`wait_for_ride_files`). Guarded by `mutex`.
  std::shared_ptr<support::OneShotEvent> files_watch;
  // Taken by whatever reads or writes "profile.json" for `state.profile`, one
  // at a time, and never while `mutex` is held: the disk never holds the
  // runtime's lock.
  std::mutex profile_file;
  RideRuntime state;
};

// How long a section waits for session files lent to a row or a raw-log
// write: far longer than either takes. Files lent to a save are not waited for.
inline constexpr std::chrono::seconds ride_files_wait_limit{10};

// Holds the lock for as long as it lives.
class RideRuntimeGuard {
 public:
  explicit RideRuntimeGuard(SharedRideRuntime& shared) : shared_(shared), lock_(shared.mutex) {}
  RideRuntime* operator->() const { return &shared_.state; }
  RideRuntime& operator*() const { return shared_.state; }

  // Waits, the lock released meanwhile, until no disk work holds the session
  // files. Gives up at once when a save holds them (`file_work_is_long`), and
  // past `until` when a row or a raw-log write still does; returns that work.
  std::expected<void, recorder::FileWork> wait_for_files(std::chrono::steady_clock::time_point until) {
    const auto lent = [this] { return shared_.state.recorder.files_lent; };
    const auto done_waiting = [&lent] { return !lent() || recorder::file_work_is_long(*lent()); };
    if (!lent()) return {};
    bool waited_out = false;
    if (!done_waiting()) {
      // Counted while it waits, however the wait ends.
      struct Waiting {
        std::size_t& count;
        explicit Waiting(std::size_t& waiting) : count(waiting) { ++count; }
        ~Waiting() { --count; }
        Waiting(const Waiting&) = delete;
        Waiting& operator=(const Waiting&) = delete;
      } waiting(shared_.waiting_for_files);
      waited_out = !shared_.files_returned.wait_until(lock_, until, done_waiting);
    }
    if (!lent()) return {};
    const recorder::FileWork work = *lent();
    if (waited_out) {
      TORVI_LOG(warn, "torvi::app", "Gave up waiting for the ride's session files",
                {"held_by", recorder::file_work_name(work)},
                {"path", recorder::session_files_text(shared_.state.recorder)});
    } else {
      TORVI_LOG(debug, "torvi::app", "The ride's session files are being saved: not waiting",
                {"held_by", recorder::file_work_name(work)});
    }
    return std::unexpected(work);
  }
  std::expected<void, recorder::FileWork> wait_for_files() {
    return wait_for_files(std::chrono::steady_clock::now() + ride_files_wait_limit);
  }

 private:
  SharedRideRuntime& shared_;
  std::unique_lock<std::mutex> lock_;
};

inline RideRuntimeGuard lock_ride_runtime(SharedRideRuntime& shared) { return RideRuntimeGuard(shared); }

// The lock, once the session files are back from disk work: for every
// section that opens, closes, saves or deletes them. The work that held
// them otherwise: a save at once, a row or a raw-log write past the wait's limit.
inline std::expected<RideRuntimeGuard, recorder::FileWork> lock_ride_files(SharedRideRuntime& shared) {
  RideRuntimeGuard guard(shared);
  if (auto waited = guard.wait_for_files(); !waited) return std::unexpected(waited.error());
  return guard;
}

// The lock if no disk work holds the session files now, without waiting;
// the work that holds them otherwise.
inline std::expected<RideRuntimeGuard, recorder::FileWork> lock_ride_files_if_back(
    SharedRideRuntime& shared) {
  RideRuntimeGuard guard(shared);
  if (const auto lent = guard->recorder.files_lent) return std::unexpected(*lent);
  return guard;
}

// Session files lent out of the ride runtime to disk work that runs without
// its lock, with what the work needs (`recorder::LentFiles`, `LentRowWrite`
// or `LentGpxSave`). Lent under the lock; `settle` brings the outcome back
// under it. Should the holder end without settling (an early return, an
// exception), the files go back as the work left them, the session marked
// as failing, without allocating: memory that ran out may be what unwinds.
// Either way the sections waiting for the files are woken.
// Declare it before the guard it is lent under, so that it ends after that
// guard: its end takes the lock. It moves, to the thread that does the work.
template <class Lent>
class RideFilesLoan {
 public:
  // Under the lock, with what a `recorder::lend_…` step returned.
  RideFilesLoan(SharedRideRuntime& shared, Lent lent) : shared_(shared), lent_(std::move(lent)) {}
  RideFilesLoan(RideFilesLoan&& other) noexcept
      : shared_(other.shared_),
        lent_(std::move(other.lent_)),
        settled_(std::exchange(other.settled_, true)) {}
  RideFilesLoan(const RideFilesLoan&) = delete;
  RideFilesLoan& operator=(const RideFilesLoan&) = delete;
  RideFilesLoan& operator=(RideFilesLoan&&) = delete;
  ~RideFilesLoan() {
    if (settled_) return;
    const WakeWaiters wake{shared_};
    auto runtime = lock_ride_runtime(shared_);
    recorder::return_abandoned_files(runtime->recorder, recorder::lent_files(lent_));
  }

  Lent& operator*() { return lent_; }
  Lent* operator->() { return &lent_; }

  // Without the lock: runs `settle(runtime, lent)` under it, which gives the
  // files back; returns what it returns.
  template <class Settle>
  auto settle(Settle&& settle) {
    const WakeWaiters wake{shared_};
    auto runtime = lock_ride_runtime(shared_);
    settled_ = true;
    return std::forward<Settle>(settle)(*runtime, std::move(lent_));
  }

 private:
  // Wakes the sections waiting for the files once the lock is released.
  struct WakeWaiters {
    SharedRideRuntime& shared;
    ~WakeWaiters() { shared.files_returned.notify_all(); }
  };

  SharedRideRuntime& shared_;
  Lent lent_;
  bool settled_ = false;
};

}  // namespace torvi::app
