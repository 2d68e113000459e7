// The control tick, the 200 ms task and the shutdown release. See the header.
#include "app/app/native/native_control.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "app/app/runtime/ride_sessions.hpp"
#include "app/app/runtime/ride_tick.hpp"
#include "app/app/telemetry_reports.hpp"
#include "app/recorder/recorder_status.hpp"
#include "app/recorder/ride_recorder.hpp"
#include "app/routes/ride_physics.hpp"
#include "app/sensors/live_metrics.hpp"
#include "app/support/interval_schedule.hpp"
#include "app/support/log.hpp"
#include "app/support/program_stall.hpp"
#include "app/support/rider_profile.hpp"
#include "app/support/time_text.hpp"

namespace torvi::app::native {

namespace {

using namespace std::chrono_literals;
using native_workout::TrainerWriteError;
using native_workout::WorkoutState;
using native_workout::WriteFailure;
using Json = nlohmann::json;

constexpr std::string_view log_target = "torvi::app::native";
constexpr auto control_period = native_workout::control_step_period;

using ReplyBox =
    boost::asio::experimental::concurrent_channel<void(boost::system::error_code, TrainerWriteResult)>;

TrainerWriteResult write_failed(WriteFailure failure, std::string_view text) {
  return std::unexpected(TrainerWriteError{.failure = failure, .text = std::string(text)});
}

// Runs the write to its end and drops the outcome into `box`; if the tick has
// given up waiting by then, nobody reads it.
awaitable<void> forward_reply(std::function<awaitable<TrainerWriteResult>(TrainerCommand)> write,
                              TrainerCommand command, std::shared_ptr<ReplyBox> box) {
  // Set up front so that a write that throws still leaves a valid failure to send.
  TrainerWriteResult result = write_failed(WriteFailure::no_reply, "channel closed");
  try {
    result = co_await write(command);
  } catch (...) {
    // A write that throws counts as a dropped reply; the fault is still logged.
    support::log_escaped_exception("trainer write", std::current_exception());
  }
  // Does not wait: the box has room for one result and gets just this one, so the send succeeds
  // even before the tick starts to receive.
  box->try_send(boost::system::error_code{}, std::move(result));
}

std::int64_t wall_now(const ControlEnv& env) { return env.wall_now_ms ? env.wall_now_ms() : now_unix_ms(); }

// The trainer's readings as a snapshot shows them: none when neither power
// nor cadence is fresh.
std::optional<native_workout::LiveReadings> shown_readings(const native_workout::LiveReadings& live) {
  if (!native_workout::readings_present(live)) return std::nullopt;
  return live;
}

// ReleaseUnconfirmed is left out on purpose: the trainer may still hold resistance then, so the
// workout does not count as ended yet.
bool ended_state(WorkoutState state) {
  return state == WorkoutState::Stopped || state == WorkoutState::Failed || state == WorkoutState::Completed;
}

// Stores the snapshot of `engine` on the locked runtime; with `ride_end`
// also applies the ride end rule. Never waits for the ride's files.
void publish(RideRuntime& runtime, const WorkoutEngine& engine,
             const std::optional<native_workout::LiveReadings>& readings, std::optional<bool> ride_end) {
  native_workout::WorkoutSnapshot snapshot = native_workout::workout_snapshot(engine, readings);
  if (snapshot.end_reason == native_workout::EndReason::hold_marker_unwritten)
    snapshot.hold_marker_folder = runtime.data_dir.string();
  const bool ended = track_workout_state(runtime, std::move(snapshot));
  // Three cases: none skips the ride end rule because a command is still to be written, true
  // applies it in full, and false, used at shutdown, keeps the ride from being ended.
  if (!ride_end) return;
  const bool allow_ride_end = *ride_end;
  const bool finished_by_rider =
      engine.state == WorkoutState::Stopped || engine.state == WorkoutState::Completed;
  recorder::RideRecorder& rec = runtime.recorder;
  // A failed workout does not get here, since only Stopped and Completed count as finished by the
  // rider; its ride goes on.
  if (allow_ride_end && ended && engine.finished && finished_by_rider) {
    end_ride_of_workout(runtime);
  } else if (rec.repeat_route && ended_state(engine.state) && (!allow_ride_end || ended)) {
    // With no end distance, remaining_ride_km treats a repeating route as endless again, so the
    // end of one workout does not limit the riding after it.
    rec.end_distance_km.reset();
  }
}

// Asks for the hold marker while the engine is busy, lets it go once it is
// not; whether the marker is on the disk.
bool follow_hold_marker(const ControlEnv& env, const WorkoutEngine& engine) {
  // Without a marker function the answer is yes, so an environment that keeps no marker does not
  // hold back the engine.
  if (!env.trainer.hold_marker) return true;
  return env.trainer.hold_marker(native_workout::workout_state_busy(engine.state));
}

}  // namespace

std::shared_ptr<NativeControl> make_native_control(
    const std::shared_ptr<native_ble::BluetoothBridge>& bridge) {
  // An aliasing pointer: it points at the gate but shares ownership of the whole bridge, so the
  // bridge lives as long as the control does. Both sides therefore use one lock and one set of
  // flags.
  return std::make_shared<NativeControl>(
      std::shared_ptr<native_ble::TrainerGate>(bridge, &bridge->trainer_gate));
}

bool workout_holds_trainer(const NativeControl& control) {
  // An unconfirmed release counts as holding the trainer, so the device API keeps refusing to
  // change the trainer until the release is confirmed or the engine is dropped.
  return control.engine && (native_workout::workout_state_busy(control.engine->state) ||
                            control.engine->state == WorkoutState::ReleaseUnconfirmed);
}

void share_trainer_hold(NativeControl& control) {
  // Copies the answer to the gate, where the device API reads it without knowing the engine. Call
  // it under the control lock after a change to the engine or its state, or that API decides on an
  // old value.
  control.shared->workout_holds_trainer = workout_holds_trainer(control);
}

awaitable<void> drop_workout_engine(std::shared_ptr<NativeControl> control) {
  // Dropping the engine and updating the flag happen under one hold of the lock, so a device
  // request cannot see one without the other.
  ControlGuard guard = co_await control->lock();
  control->engine.reset();
  share_trainer_hold(*control);
}

TrainerLink bridge_trainer_link(std::shared_ptr<native_ble::BluetoothBridge> bridge) {
  TrainerLink link;
  link.can_control = [bridge]() -> awaitable<Yes> {
    support::AsyncLockGuard lock = co_await bridge->connections_lock.lock();
    const auto it = bridge->connections.find(sensors::Slot::trainer);
    co_return it != bridge->connections.end() && it->second.can_control && it->second.can_control->load()
        ? Yes::yes
        : Yes::no;
  };
  // Captures the hold object rather than the bridge and takes no connection lock, which lets this
  // be a plain call instead of a coroutine.
  link.released = [hold = bridge->trainer_hold] { return !hold->held(); };
  link.hold_marker = [hold = bridge->trainer_hold](bool under_way) {
    hold->ask_for_marker(under_way);
    return hold->marker_on_disk();
  };
  link.write = [bridge](TrainerCommand command) -> awaitable<TrainerWriteResult> {
    // Declared outside the block so that the connection lock is let go before the reply is
    // awaited. Waiting inside would block whoever needs the connections for as long as the trainer
    // takes to answer.
    std::optional<native_ble::ReplyReceiver> reply;
    {
      support::AsyncLockGuard lock = co_await bridge->connections_lock.lock();
      const auto it = bridge->connections.find(sensors::Slot::trainer);
      if (it == bridge->connections.end() || !it->second.can_control || !it->second.can_control->load())
        co_return write_failed(WriteFailure::link_lost, "骑行台的写入连接已断开");
      // A full queue means that the link is there but cannot take more, so it counts as refused;
      // other send errors mean that the receiving side is gone and count as a lost link.
      auto queued = it->second.commands.try_send(command);
      if (!queued && queued.error() == native_ble::CommandSendError::full)
        co_return write_failed(WriteFailure::refused, "no available capacity");
      if (!queued) co_return write_failed(WriteFailure::link_lost, "channel closed");
      reply.emplace(std::move(*queued));
    }
    // A command the connection task dropped unanswered went with its link.
    const std::optional<native_ble::CommandReply> answer = co_await reply->wait();
    if (!answer) co_return write_failed(WriteFailure::link_lost, "channel closed");
    // An answer did arrive but may carry an error of its own, which says whether the link went
    // down or the trainer turned the command down.
    if (!*answer) {
      co_return write_failed(answer->error().link_lost ? WriteFailure::link_lost : WriteFailure::refused,
                             answer->error().text);
    }
    co_return TrainerWriteResult{};
  };
  link.disconnect_all = [bridge]() -> awaitable<void> {
    using namespace boost::asio::experimental::awaitable_operators;
    // The operator runs the four disconnects side by side and waits for them together, so one slow
    // device does not delay the start of the others.
    co_await (native_ble::disconnect_ble_slot(bridge, sensors::Slot::trainer) &&
              native_ble::disconnect_ble_slot(bridge, sensors::Slot::heart) &&
              native_ble::disconnect_ble_slot(bridge, sensors::Slot::power) &&
              native_ble::disconnect_ble_slot(bridge, sensors::Slot::cadence));
  };
  return link;
}

double remaining_ride_km(const RideRuntime& runtime) {
  // A set end distance wins over the repeat setting, and the route's length is the fallback. With
  // an end at 30 km and 12.5 km ridden, 17.5 km remain; past the end the result is 0, not
  // negative.
  const recorder::RideRecorder& rec = runtime.recorder;
  double end = 0.0;
  if (rec.end_distance_km)
    end = *rec.end_distance_km;
  else if (rec.repeat_route)
    end = std::numeric_limits<double>::infinity();
  else
    end = active_route(runtime).distance_km;
  const double remaining = end - rec.total_distance_km;
  return remaining > 0.0 ? remaining : 0.0;
}

native_workout::LiveReadings trainer_live_readings(const sensors::SensorState& state, std::int64_t now_ms) {
  native_workout::LiveReadings readings;
  if (const auto trainer = sensors::trainer_readings(state, now_ms)) {
    readings.power_w = trainer->power_w;
    readings.cadence_rpm = trainer->cadence_rpm;
  }
  // Speed has its own receive time, so it can be present while power and cadence are stale, and
  // the other way round.
  if (sensors::received_within(state.trainer_speed_ms, now_ms, sensors::value_fresh_ms))
    readings.speed_kmh = state.trainer_speed;
  return readings;
}

awaitable<TrainerWriteOutcome> write_trainer_command(const ControlEnv& env, TrainerCommand command) {
  const auto executor = co_await boost::asio::this_coro::executor;
  // The write runs as a separate coroutine, so giving up on the wait does not cut it off midway.
  // The box is shared because the write may outlive this call and still needs somewhere to put its
  // result.
  auto box = std::make_shared<ReplyBox>(executor, 1);
  boost::asio::co_spawn(executor, forward_reply(env.trainer.write, command, box),
                        support::LogEscaped{"trainer write"});

  // as_tuple delivers a channel error as a value, which becomes a failed write below instead of an
  // exception through the tick.
  auto receive = box->async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
  auto waited = co_await native_ble::within_running_deadline(std::move(receive), env.reply_deadline);
  TrainerWriteOutcome outcome{.stalled =
                                  std::chrono::duration_cast<std::chrono::milliseconds>(waited.stalled)};
  // No value means that the deadline ran out first. The command may still reach the trainer, so
  // this says only that no reply came, not that nothing was written.
  if (!waited.value) {
    outcome.result = write_failed(WriteFailure::no_reply, "no reply from the trainer within the deadline");
  } else if (auto& [ec, result] = *waited.value; ec) {
    outcome.result = write_failed(WriteFailure::no_reply, "channel closed");
  } else {
    outcome.result = std::move(result);
  }
  co_return outcome;
}

// The caller must hold the control lock throughout, because the engine reference is used again
// after the wait for the trainer. A tick steps the engine, writes at most one command and feeds
// the outcome back into the engine.
awaitable<void> native_workout_tick(const ControlEnv& env, WorkoutEngine& engine, bool allow_ride_end) {
  // Two clocks are needed: the engine measures time on the monotonic one, while sensor readings
  // carry wall clock times and are checked for freshness against the other.
  const Instant now = env.monotonic_now();
  const std::int64_t now_ms = wall_now(env);
  const bool hold_marker_on_disk = follow_hold_marker(env, engine);

  // One hold reads the inputs, steps the engine (pure and quick) and
  // publishes its snapshot: the ride tick, the sensors and the requests
  // wait for the lock once per tick, never across the trainer's reply.
  std::optional<TrainerCommand> command;
  std::optional<native_workout::LiveReadings> readings;
  {
    auto runtime = lock_ride_runtime(*env.ride_runtime);
    // Has to come before the inputs are read, so that remaining_ride_km below already sees the lap
    // end set here.
    if (engine.mode == native_workout::WorkoutMode::Slope && engine.state == WorkoutState::Pedaling)
      set_route_lap_end(*runtime, true);
    const routes::Route& route = active_route(*runtime);
    const recorder::LapPosition lap = recorder::route_lap_position(runtime->recorder, route);
    native_workout::ControlInputs inputs;
    inputs.remaining_km = remaining_ride_km(*runtime);
    inputs.grade_pct = routes::route_grade_at(route, lap.km, lap.direction);
    inputs.slope_difficulty_pct = rider_profile::slope_difficulty_pct(runtime->profile);
    inputs.ftp = rider_profile::ftp_w(runtime->profile);
    inputs.readings = trainer_live_readings(runtime->sensors, now_ms);
    inputs.readings_ms = now_ms;
    inputs.hold_marker_on_disk = hold_marker_on_disk;
    // Kept for the second publish, which runs after the write and shows the readings that this
    // step was decided on.
    readings = shown_readings(inputs.readings);
    command = native_workout::workout_control_step(engine, inputs, now);
    // Without a command the tick ends here, ride end rule included.
    publish(*runtime, engine, readings, command ? std::nullopt : std::optional<bool>(allow_ride_end));
  }
  if (!command) {
    // The step may have moved the engine out of a busy state, so the marker is asked about again
    // rather than left for a later tick, which may not come.
    follow_hold_marker(env, engine);
    co_return;
  }

  // The ride runtime is unlocked by now; just the control lock is held across this wait, which can
  // last until the reply deadline.
  const TrainerWriteOutcome written = co_await write_trainer_command(env, *command);
  const TrainerWriteResult& result = written.result;
  const std::string text = sensors::trainer_command_text(*command);
  if (written.stalled.count() > 0) {
    TORVI_LOG(warn, log_target, "The program did not run while it waited for the trainer's reply",
              {"command", text}, {"stalled_ms", written.stalled.count()});
  }
  if (result) {
    TORVI_LOG(trace, log_target, "Trainer write completed", {"command", text});
  } else {
    TORVI_LOG(warn, log_target, "Trainer write failed", {"command", text}, {"error", result.error().text});
    // If the program itself was paused, for instance by a sleeping computer, a missing reply says
    // little about the trainer, so it is logged but not reported as lost control.
    if (written.stalled.count() == 0)
      report_runtime_error(env.telemetry, telemetry::TelemetryErrorCode::trainer_control_lost);
  }
  // Reads the clock again: the wait may have taken far longer than a step, and the time taken at
  // the start of the tick would be too old. The stalled time goes along so that the engine can
  // tell a pause of the program from a silent trainer.
  native_workout::apply_trainer_write(engine, *command, result, env.monotonic_now(), written.stalled.count());
  follow_hold_marker(env, engine);
  auto runtime = lock_ride_runtime(*env.ride_runtime);
  // The first publish left out the ride end rule because the write was pending; its outcome is
  // known now, so the rule is applied here.
  publish(*runtime, engine, readings, allow_ride_end);
}

// Both pointers are taken by value, so the coroutine itself keeps the control and its environment
// alive for as long as the loop runs.
awaitable<void> run_native_tick(std::shared_ptr<NativeControl> control,
                                std::shared_ptr<const ControlEnv> env) {
  using Clock = support::IntervalSchedule::Clock;
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  support::IntervalSchedule schedule(Clock::now(), control_period);
  for (;;) {
    // A period that overran makes the next tick due at once: only the timer's own lateness counts.
    const Clock::time_point due = std::max(schedule.next(), Clock::now());
    co_await support::wait_for_tick(schedule, timer);
    // Measures how late the wake-up was: due at 1000 ms and running at 1003 ms gives 3 ms, and
    // program_stall decides whether that counts as a pause.
    const auto stalled = support::program_stall(Clock::now() - due);
    if (stalled.count() > 0) {
      TORVI_LOG(warn, log_target, "The program did not run",
                {"stalled_ms", std::chrono::duration_cast<std::chrono::milliseconds>(stalled).count()});
    }
    const Yes go_on = co_await native_control_period(*control, *env);
    if (go_on == Yes::no) co_return;
  }
}

awaitable<Yes> native_control_period(NativeControl& control, const ControlEnv& env) {
  ControlGuard guard = co_await control.lock();
  // Checked under the lock and before the engine is touched. A period that waited while the
  // shutdown release ran finds the flag set and ends the task for good.
  if (control.shutting_down()) co_return Yes::no;
  if (!control.engine) co_return Yes::yes;
  WorkoutEngine& engine = *control.engine;
  if (native_workout::workout_state_busy(engine.state)) {
    co_await native_workout_tick(env, engine, true);
  } else if (engine.state == WorkoutState::ReleaseUnconfirmed && env.trainer.released &&
             env.trainer.released()) {
    // An engine in this state is not busy and so gets no ticks. This branch alone finishes it once
    // the link reports that nothing is held, and publishing with true applies the ride end rule
    // that was still open.
    native_workout::confirm_owed_release(engine);
    auto runtime = lock_ride_runtime(*env.ride_runtime);
    publish(*runtime, engine, shown_readings(trainer_live_readings(runtime->sensors, wall_now(env))), true);
  }
  // The tick or the confirmation may have changed the state, so the gate is updated before the
  // lock is let go.
  share_trainer_hold(control);
  co_return Yes::yes;
}

support::TaskHandle spawn_native_tick(boost::asio::any_io_executor executor,
                                      std::shared_ptr<NativeControl> control,
                                      std::shared_ptr<const ControlEnv> env) {
  return support::TaskHandle::spawn(executor, run_native_tick(std::move(control), std::move(env)),
                                    "trainer control tick");
}

awaitable<void> release_trainer_for_shutdown(std::shared_ptr<NativeControl> control,
                                             std::shared_ptr<const ControlEnv> env) {
  ControlGuard guard = co_await control->lock();
  // Set before the first wait under the lock, so requests and control periods queued behind this
  // release see it once they get their turn. The lock stays held through the disconnect, which
  // keeps a new connection from slipping in between.
  control->shared->shutting_down = true;
  if (control->engine) {
    WorkoutEngine& engine = *control->engine;
    native_workout::stop_workout(engine);
    native_ble::BleTimer timer(co_await boost::asio::this_coro::executor);
    // The periodic task cannot get the lock now, so the release drives the ticks itself until the
    // engine has let go. They run with false, so shutting down does not end the ride.
    while (native_workout::workout_state_busy(engine.state)) {
      co_await native_workout_tick(*env, engine, false);
      // Leaves at once when the tick finished the job, instead of sitting out one more control
      // period during shutdown.
      if (!native_workout::workout_state_busy(engine.state)) break;
      timer.expires_after(control_period);
      co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    }
    TORVI_LOG(debug, log_target, "Trainer released for shutdown",
              {"state", native_workout::workout_state_name(engine.state)});
    // A workout stopped while paused or pedaling again ticks no more: it lets
    // go of the hold marker here, which then goes once nothing is held.
    follow_hold_marker(*env, engine);
    share_trainer_hold(*control);
  }
  // Must follow the loop: the release commands travel over this link, and with the trainer
  // disconnected first they would fail as a lost link.
  if (env->trainer.disconnect_all) co_await env->trainer.disconnect_all();
  guard.release();
}

}  // namespace torvi::app::native
