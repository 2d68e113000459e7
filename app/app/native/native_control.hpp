// Trainer control: the workout engine's slot, the control tick that drives the
// trainer from it, the 200 ms task, and the release of the trainer at exit.
//
// The engine itself is a pure state machine (`native_workout`); this file is
// the thin layer that feeds it its inputs under the ride runtime's lock, hands
// its one command to the trainer's connection task, bounds the wait for the
// trainer's reply, records the outcome and publishes the snapshot on the ride
// runtime. The trainer is reached through one seam, `TrainerLink` (the trainer
// slot's connection), so that the tick can be driven against a fake trainer
// with a clock moved by hand.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "app/app/ride_runtime.hpp"
#include "app/native_ble/bluetooth_bridge.hpp"
#include "app/native_workout/workout_engine.hpp"
#include "app/support/task_handle.hpp"
#include "app/telemetry/telemetry_channel.hpp"

namespace torvi::app::native {

// A yes/no answer of a coroutine: g++ 12 miscompiles coroutines that yield a
// plain bool (a hang in release builds, a double resume under ASan).
enum class Yes : std::uint8_t { no, yes };

using boost::asio::awaitable;
using native_workout::Instant;
using native_workout::TrainerWriteResult;
using native_workout::WorkoutEngine;
using sensors::TrainerCommand;

// ---- the engine's slot ---------------------------------------------------

using ControlGuard = support::AsyncLockGuard;

// The workout engine's slot. The lock and the shutting-down flag are the
// Bluetooth bridge's trainer gate (`native_ble::TrainerGate`), shared with the device
// API, which must not change the trainer's connection while a workout holds
// it; the engine lives here, beside them, and is read and written only under
// that lock. Workout commands, the 200 ms task, the device API's trainer
// changes and the shutdown release serialise on it.
struct NativeControl {
  explicit NativeControl(std::shared_ptr<native_ble::TrainerGate> shared_) : shared(std::move(shared_)) {}
  std::shared_ptr<native_ble::TrainerGate> shared;  // lock, shutting_down, workout_holds_trainer
  std::optional<WorkoutEngine> engine;              // the last one started, kept after it ends

  awaitable<ControlGuard> lock() { return shared->lock.lock(); }
  bool shutting_down() const { return shared->shutting_down; }
};

// The bridge's control slot, kept alive with the bridge.
std::shared_ptr<NativeControl> make_native_control(
    const std::shared_ptr<native_ble::BluetoothBridge>& bridge);

// Whether the trainer's connection must not change now: the engine is busy
// (pedaling … paused) or its release is unconfirmed. The release such a
// trainer owes is written by its own connection when it comes back, so the
// rider must not swap it away meanwhile.
bool workout_holds_trainer(const NativeControl& control);

// Copies `workout_holds_trainer` into the flag the device API reads; called
// under the lock after every change of the engine.
void share_trainer_hold(NativeControl& control);

// Forgets the engine (a new ride session began: the ride it belonged to is
// gone). Takes the lock.
awaitable<void> drop_workout_engine(std::shared_ptr<NativeControl> control);

// ---- the trainer -------------------------------------------------------------

// The trainer slot as the control side sees it.
struct TrainerLink {
  // Whether the trainer slot holds a connection that accepts control writes.
  std::function<awaitable<Yes>()> can_control;
  // Whether the trainer holds no resistance of ours: every target or grade
  // written was followed by a confirmed release (perhaps the one its
  // connection writes first when it comes back). Empty: never known.
  std::function<bool()> released;
  // Whether the trainer's hold marker is on the disk, so that a target or
  // grade may be written. `under_way`: a busy workout asks for it ahead of
  // its first target, without waiting; false lets it go once nothing is
  // held. Empty: always on the disk.
  std::function<bool(bool under_way)> hold_marker;
  // Finds the trainer's connection, queues the command without waiting for
  // room, and returns the connection task's reply: success, or a failure
  // with its text. A link that is down ("骑行台的写入连接已断开"), a task
  // gone ("channel closed") or the task's word that the link went is a lost
  // link; a full queue ("no available capacity") or the task's own error a
  // refusal.
  std::function<awaitable<TrainerWriteResult>(TrainerCommand)> write;
  // Disconnects the four slots concurrently and returns when all have ended.
  std::function<awaitable<void>()> disconnect_all;
};

// Everything a control tick and a workout command use besides the engine.
struct ControlEnv {
  std::shared_ptr<SharedRideRuntime> ride_runtime;
  std::optional<telemetry::TelemetrySender> telemetry;
  TrainerLink trainer;
  std::function<Instant()> monotonic_now = [] { return std::chrono::steady_clock::now(); };
  std::function<std::int64_t()> wall_now_ms;  // Unix ms; the system clock when empty
  // How long a tick waits for the trainer's reply before it counts the write
  // as failed: above the connection task's own 2 s write deadline. Measured
  // on the Bluetooth clock, like that deadline, in the time the program ran.
  std::chrono::milliseconds reply_deadline{3000};
  // The stop's park of its ride runs on `disk`, once no disk work holds the
  // ride's files (their shared wait runs on `blocking`), and is waited for
  // at most `park_limit`. A start's removal of an earlier run's ride marker
  // runs on `disk` too.
  boost::asio::any_io_executor blocking;
  boost::asio::any_io_executor disk;
  std::chrono::steady_clock::duration park_limit = ride_files_wait_limit;
};

// The trainer slot of the bridge's connection map: the command goes into the
// connection's queue of one without waiting (an occupied queue is "no
// available capacity", a closed one "channel closed"); a slot without a
// connection that accepts control writes is "骑行台的写入连接已断开", a lost link.
TrainerLink bridge_trainer_link(std::shared_ptr<native_ble::BluetoothBridge> bridge);

// ---- the tick --------------------------------------------------------------

// Remaining distance to the end of the ride on the active route: the
// recorder's end distance when set, else none on a repeated route, else the
// route's length, less the distance ridden, floored at 0.
double remaining_ride_km(const RideRuntime& runtime);

// The trainer's live values read by the tick: power and cadence as the live
// metrics give them, speed when received within the sensors' value freshness.
native_workout::LiveReadings trainer_live_readings(const sensors::SensorState& state, std::int64_t now_ms);

// What became of one trainer write: its result, and how long the program
// itself did not run while it waited for it.
struct TrainerWriteOutcome {
  TrainerWriteResult result;
  std::chrono::milliseconds stalled{0};
};

// Writes one command to the trainer and waits `env.reply_deadline` of the
// program's running time for its reply (a stall of the program does not
// count); a reply that does not come in time is a failed write, `no_reply`.
awaitable<TrainerWriteOutcome> write_trainer_command(const ControlEnv& env, TrainerCommand command);

// One control tick on an engine whose NativeControl lock the caller holds:
// inputs, one step and its snapshot in one hold of the ride lock, then at
// most one trainer write and the snapshot of its outcome, and the ride end
// rule when `allow_ride_end`. The hold marker is asked for while the engine
// is busy and let go once it is not. Never fails; outcomes become engine state.
awaitable<void> native_workout_tick(const ControlEnv& env, WorkoutEngine& engine, bool allow_ride_end);

// One period of the control task: under the lock, ticks a busy engine, and
// takes a release-unconfirmed engine on once its trainer has been released.
// False once shutting down.
awaitable<Yes> native_control_period(NativeControl& control, const ControlEnv& env);

// The 200 ms control task: `native_control_period` until shutting down. A
// tick that comes a stall of the program late is logged with the stall's
// length, the program's own word that it did not run.
awaitable<void> run_native_tick(std::shared_ptr<NativeControl> control,
                                std::shared_ptr<const ControlEnv> env);

// Starts the control task on `executor`.
support::TaskHandle spawn_native_tick(boost::asio::any_io_executor executor,
                                      std::shared_ptr<NativeControl> control,
                                      std::shared_ptr<const ControlEnv> env);

// Shutdown: under the control lock, marks shutting down, stops any workout and
// ticks every 200 ms until the trainer is released (or its release stays
// unconfirmed after three failed writes), then disconnects the four slots.
// The ride is never ended by these ticks.
awaitable<void> release_trainer_for_shutdown(std::shared_ptr<NativeControl> control,
                                             std::shared_ptr<const ControlEnv> env);

}  // namespace torvi::app::native
