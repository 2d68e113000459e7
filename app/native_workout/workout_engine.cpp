// The workout engine's commands, control step and snapshot. See the header.
#include "app/native_workout/workout_engine.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "app/sensors/sensor_state.hpp"
#include "app/support/json_null.hpp"
#include "app/support/number_text.hpp"
#include "app/support/program_stall.hpp"

namespace torvi::native_workout {

namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

constexpr std::string_view detail_arming = "正在向骑行台下发起始阻力";
// This text names 40 rpm, so it has to change together with start_cadence_rpm.
constexpr std::string_view detail_pedal_to_resume = "踩到 40 rpm 继续课表";
constexpr std::string_view detail_completed = "课表已完成";
constexpr std::string_view detail_route_end = "到达路线终点";
constexpr std::string_view detail_write_failed = "骑行台指令写入失败";
constexpr std::string_view detail_readings_lost = "骑行台数据中断";
constexpr std::string_view detail_link_lost = "骑行台连接中断";
constexpr std::string_view detail_program_stalled = "程序停顿过，未收到骑行台数据";
constexpr std::string_view detail_release_unconfirmed = "未能确认释放阻力，请停止踩踏，重连后点击退出重试";
constexpr std::string_view detail_waiting_for_hold_marker = "正在等待磁盘写入骑行台安全标记";
constexpr std::string_view detail_hold_marker_unwritten = "磁盘未能写入骑行台安全标记，未下发阻力";

// Needed to start or resume. It also stands in for movement when the trainer reports no speed.
constexpr double start_cadence_rpm = 40.0;
constexpr double moving_speed_kmh = 1.0;
// Half a metre. The remaining distance is a floating-point number, so the end of the route is
// tested as a small margin and not as exactly zero.
constexpr double route_end_km = 0.0005;
constexpr auto steady_pedalling = 1300ms;
// Counted from state_since, for the first start and for a resume alike.
constexpr auto pedalling_timeout = 180s;
constexpr auto standstill_pause = 3s;
// An unchanged target or grade is sent again after this long, while a changed ERG target goes out
// on the next step.
constexpr auto rewrite_period = 2s;
constexpr auto grade_change_spacing = 750ms;
// Failed writes in one release before the engine gives up and enters ReleaseUnconfirmed.
constexpr std::uint8_t release_attempt_limit = 3;

// Time from `since` to `now`, 0 when the clock reads earlier.
Instant::duration since(Instant now, Instant since) {
  return now > since ? now - since : Instant::duration::zero();
}

double seconds(Instant::duration d) { return std::chrono::duration<double>(d).count(); }

// Watts as sent: rounded half away from zero and held to 40 … 450.
std::uint16_t clamp_watts(double watts) {
  // NaN passes through std::clamp unchanged and converting it to an integer is undefined, so it
  // becomes the lowest target here.
  if (std::isnan(watts)) return 40;
  return static_cast<std::uint16_t>(std::clamp(std::round(watts), 40.0, 450.0));
}

// A non-negative whole number of seconds, rounded down.
std::uint64_t floor_seconds(double x) {
  // Written as a negated test so that NaN gives 0 too.
  if (!(x > 0.0)) return 0;
  // 2^64 is about 1.845e19. Converting a double at or above it is undefined, so large values
  // saturate a little earlier.
  if (x >= 1.8e19) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(std::floor(x));
}

// Same limits as floor_seconds but rounded up: 0.2 gives 1.
std::uint64_t ceil_seconds(double x) {
  if (!(x > 0.0)) return 0;
  if (x >= 1.8e19) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(std::ceil(x));
}

bool structured(const WorkoutEngine& e) { return e.workout.duration != 0; }

// The states in which the rider's block, bias and watt commands are accepted. While a first
// command or a release is under way, and after the end, they are refused.
bool adjustable(const WorkoutEngine& e) {
  return e.state == WorkoutState::Pedaling || e.state == WorkoutState::Running ||
         e.state == WorkoutState::Paused;
}

// Points into e.workout.blocks, so it is valid only while that list is unchanged. Null when the
// stage lies outside the list, as with a workout that has no blocks.
const WorkoutBlock* current_block(const WorkoutEngine& e) {
  if (e.stage < e.workout.blocks.size()) return &e.workout.blocks[e.stage];
  return nullptr;
}

// Adding to the stage, not subtracting from the size, keeps this correct for an empty list, where
// size() - 1 would wrap.
bool is_last_block(const WorkoutEngine& e) { return e.stage + 1 >= e.workout.blocks.size(); }

// Gives the next release its full set of attempts and forgets the resistance last written. With no
// applied grade, a later slope ramp starts again from 0 %.
void reset_release(WorkoutEngine& e) {
  e.target.reset();
  e.applied_grade.reset();
  e.release_attempts = 0;
  e.release_written = false;
}

// The first end decided is the one told: a later stop only retries its release.
void decide_end(WorkoutEngine& e, EndReason reason) {
  if (e.end_reason == EndReason::none) e.end_reason = reason;
}

// Enters releasing with `follow_up` taken once the release is confirmed;
// `reason` is none for a pause.
TrainerCommand start_release(WorkoutEngine& e, WorkoutState follow_up, std::string_view detail,
                             EndReason reason, bool finished) {
  e.state = WorkoutState::Releasing;
  e.follow_up = follow_up;
  e.detail = std::string(detail);
  // For a pause the reason is none, so this changes nothing and the workout can still end for
  // another reason later.
  decide_end(e, reason);
  e.finished = finished;
  reset_release(e);
  return sensors::ReleaseResistance{};
}

// The workout ends for the program's own stall of `stalled_ms`. Whose end it
// is waits for the release: the trainer's link may have gone meanwhile, and a
// lost trainer is told as lost, with or without a stall.
TrainerCommand release_after_program_stall(WorkoutEngine& e, std::int64_t stalled_ms) {
  TrainerCommand release =
      start_release(e, WorkoutState::Stopped, detail_program_stalled, EndReason::none, false);
  e.stalled_ms = stalled_ms;
  // Stays false when an end was already decided, so the outcome of the release cannot replace that
  // earlier reason.
  e.stall_end_pending = e.end_reason == EndReason::none;
  return release;
}

// The first outcome of a stall's release decides its end.
void decide_stall_end(WorkoutEngine& e, const TrainerWriteResult& result) {
  e.stall_end_pending = false;
  // Only a lost link shifts the end to the trainer. A successful release, or one that failed in
  // another way, leaves the stall as the reason.
  if (!result && result.error().failure == WriteFailure::link_lost) {
    e.detail = std::string(detail_link_lost);
    decide_end(e, EndReason::trainer_lost);
  } else {
    decide_end(e, EndReason::program_stalled);
  }
}

// How long the program did not run before a step at `now_ms`: its lateness
// past the end of the previous tick and the step period, when that makes a
// stall; 0 when either time is unknown.
std::int64_t stall_before_step(const WorkoutEngine& e, std::int64_t now_ms) {
  // tick_end_ms is set by the first step, so that step has nothing to be late against.
  if (e.tick_end_ms <= 0 || now_ms <= 0) return 0;
  const std::chrono::milliseconds late{sensors::signed_age_ms(now_ms, e.tick_end_ms) -
                                       control_step_period.count()};
  return support::program_stall(late).count();
}

// Missing readings right after a stall may be the stall's: the trainer's
// packets sent meanwhile may not have been read yet.
bool readings_may_lag(const WorkoutEngine& e, std::int64_t now_ms) {
  // The grace period is as long as a reading counts as fresh, measured from the step or write in
  // which the stall was noticed.
  return e.stall_seen_ms > 0 && sensors::signed_age_ms(now_ms, e.stall_seen_ms) <=
                                    static_cast<std::int64_t>(sensors::value_fresh_ms);
}

// The target before the resume ramp and the watt limits. bias_pct is a percentage, hence the
// division by 100. Halfway through a block from 0.5 to 0.65 at bias 100 and FTP 200, the fraction
// is 0.575 and the result 115 W.
double planned_watts(const WorkoutEngine& e) {
  if (!structured(e)) return e.free_watts;
  const WorkoutBlock* b = current_block(e);
  if (b == nullptr) return 0.0;
  // A block of zero length is treated as one second to avoid dividing by zero.
  const double s = b->seconds == 0 ? 1.0 : static_cast<double>(b->seconds);
  // Progress counts the block's own seconds without the extension. It reaches 1 at the planned
  // end, and the end value is then held for the added time.
  const double p = std::clamp(e.stage_elapsed_s / s, 0.0, 1.0);
  return e.bias_pct * ((b->end - b->start) * p + b->start) * e.ftp / 100.0;
}

// Overwrites an earlier "skipped", so a block the rider goes back to and finishes counts as
// completed.
void mark_completed(WorkoutEngine& e, std::uint64_t stage) {
  if (stage < e.stage_results.size()) e.stage_results[stage] = "completed";
}

// Moves the stage clock of a running ERG workout by dt seconds. Returns true
// when the last block has just completed.
bool advance_stage_clock(WorkoutEngine& e, double dt) {
  // Free ERG has no blocks to finish, so both clocks simply run on until the rider stops.
  if (!structured(e)) {
    e.elapsed_s += dt;
    e.stage_elapsed_s += dt;
    return false;
  }
  const WorkoutBlock* b = current_block(e);
  if (b == nullptr) return true;
  // Time left in this block with its extension, held at zero so that the clock never moves
  // backwards.
  const double left = std::max(static_cast<double>(b->seconds + e.extension_s) - e.stage_elapsed_s, 0.0);
  if (dt < left) {
    e.elapsed_s += dt;
    e.stage_elapsed_s += dt;
    return false;
  }
  // Only the part of dt that belongs to this block is added here. The remainder is shared out over
  // the following blocks below.
  e.elapsed_s += left;
  mark_completed(e, e.stage);
  if (is_last_block(e)) {
    // The stage stays on the last block instead of moving past it, so the snapshot still has a
    // block to name.
    e.stage_elapsed_s += left;
    return true;
  }
  e.stage += 1;
  e.extension_s = 0;
  // With 2 s left and a dt of 5 s, 3 s carry over. If the next block lasts 60 s, it starts with 3
  // s elapsed and the total grows by 5 s.
  double rest = dt - left;
  // One long step can run through several short blocks, and a block of zero length is completed at
  // once. Each pass either returns or moves to the next stage, so the loop ends at the last block.
  for (;;) {
    const double block_s = static_cast<double>(e.workout.blocks[e.stage].seconds);
    e.elapsed_s += std::min(rest, block_s);
    if (rest < block_s) {
      e.stage_elapsed_s = rest;
      return false;
    }
    mark_completed(e, e.stage);
    if (is_last_block(e)) {
      // Time beyond the last block is dropped: neither clock counts more than the blocks hold.
      e.stage_elapsed_s = block_s;
      return true;
    }
    e.stage += 1;
    e.extension_s = 0;
    rest -= block_s;
  }
}

bool cadence_ok(const LiveReadings& r) { return r.cadence_rpm && *r.cadence_rpm >= start_cadence_rpm; }

// Speed decides when it is known, so a rider who coasts with still pedals counts as moving.
// Cadence is asked only when there is no speed.
bool moving(const LiveReadings& r) {
  if (r.speed_kmh) return *r.speed_kmh >= moving_speed_kmh;
  return cadence_ok(r);
}

// Leads back through the pedalling wait and not straight to Running. Setting state_since gives the
// rider a new full timeout, and `resuming` makes begin_workout ease the target in.
void begin_pedaling_again(WorkoutEngine& e, Instant now) {
  e.state = WorkoutState::Pedaling;
  e.detail = std::string(detail_pedal_to_resume);
  e.state_since = now;
  e.cadence_ok_since.reset();
  e.stopped_since.reset();
  e.resuming = true;
}

// Waits for unbroken cadence before the first resistance is sent. On a timeout a resumed workout
// goes back to Paused, while one that never started fails.
std::optional<TrainerCommand> step_pedaling(WorkoutEngine& e, const ControlInputs& in, Instant now) {
  if (since(now, e.state_since) >= pedalling_timeout) {
    // Without this, step_engine would leave Paused again as soon as the cadence returned. After a
    // timeout the rider has to resume by command.
    e.automatic_resume = false;
    if (e.resuming) {
      e.state = WorkoutState::Paused;
      e.detail = "等待踩踏超时 · 课表仍暂停";
    } else {
      e.state = WorkoutState::Failed;
      e.detail = "未收到稳定踏频，请踩动后重试";
      decide_end(e, EndReason::not_started);
    }
    return std::nullopt;
  }
  if (!cadence_ok(in.readings)) {
    // One reading below the limit restarts the wait: 1.0 s of good cadence followed by a dip
    // counts for nothing.
    e.cadence_ok_since.reset();
    return std::nullopt;
  }
  if (!e.cadence_ok_since) e.cadence_ok_since = now;
  if (since(now, *e.cadence_ok_since) < steady_pedalling) return std::nullopt;
  if (e.mode == WorkoutMode::Slope && in.remaining_km < route_end_km) {
    e.state = WorkoutState::Failed;
    e.detail = "已到路线终点，请在右侧「本次记录」中新建记录";
    decide_end(e, EndReason::not_started);
    return std::nullopt;
  }
  return begin_workout(e, now);
}

// The checks run from most to least urgent: stall, lost readings, standstill, then the mode's own
// work. Each early return drops this step's dt, so time without readings or without movement is
// not added to the workout.
std::optional<TrainerCommand> step_running(WorkoutEngine& e, const ControlInputs& in, Instant now,
                                           std::int64_t stalled_ms) {
  const double dt = seconds(since(now, e.last_tick));
  // Moved on before any return. Otherwise the first good step after a standstill would count the
  // whole gap as ridden.
  e.last_tick = now;
  const LiveReadings& r = in.readings;

  if (stalled_ms >= workout_stall_limit_ms) return release_after_program_stall(e, stalled_ms);
  // The trainer counts as silent only when power, cadence and speed are all absent.
  if (!readings_present(r) && !r.speed_kmh) {
    if (readings_may_lag(e, in.readings_ms)) return std::nullopt;
    return start_release(e, WorkoutState::Stopped, detail_readings_lost, EndReason::trainer_lost, false);
  }

  if (!moving(r)) {
    if (!e.stopped_since) e.stopped_since = now;
    // During the first seconds of a standstill nothing is sent and the workout clock stands still,
    // so a short stop does not cause a pause.
    if (since(now, *e.stopped_since) < standstill_pause) return std::nullopt;
    // Marks a pause the engine made itself. step_engine resumes it in ERG mode and step_paused in
    // slope mode, without a command.
    e.automatic_resume = true;
    // step_paused uses the same timer for its own wait, so an old start time must not carry over.
    e.cadence_ok_since.reset();
    return start_release(
        e, WorkoutState::Paused,
        e.mode == WorkoutMode::Slope ? "坡度模拟已暂停 · 移动后自动继续" : "已停车 · 已请求释放阻力",
        EndReason::none, false);
  }

  e.stopped_since.reset();
  if (e.mode == WorkoutMode::Slope) {
    e.slope_elapsed_s += dt;
    if (in.remaining_km < route_end_km)
      return start_release(e, WorkoutState::Completed, detail_route_end, EndReason::route_end, true);
    // The result lies about one percentage point at most from the grade last confirmed, so a steep
    // change takes several writes. From 0 to 5 % that is five writes, at least 750 ms apart.
    const double grade = slope_grade_to_write(in.grade_pct, in.slope_difficulty_pct, e.applied_grade);
    // switch_workout_mode clears last_write, so the first grade after a switch goes out without
    // waiting.
    bool write = !e.last_write.has_value();
    if (!write) {
      const auto quiet = since(now, *e.last_write);
      write =
          grade != e.applied_grade.value_or(0.0) ? quiet >= grade_change_spacing : quiet >= rewrite_period;
    }
    if (write) return sensors::TrackResistance{grade};
    return std::nullopt;
  }

  // Once a target is in force, a moving rider may drop below 40 rpm without a pause. After a
  // switch from slope mode there is no target yet, so the first one needs the cadence.
  if (cadence_ok(r) || e.target) {
    if (advance_stage_clock(e, dt))
      return start_release(e, WorkoutState::Completed, detail_completed, EndReason::workout_done, true);
    // Computed after the clock has moved, so a step that crosses into a new block already sends
    // that block's target.
    const std::uint16_t watts = workout_target_watts(e, now);
    const bool fresh_write = e.last_write && since(now, *e.last_write) < rewrite_period;
    if (e.target == watts && fresh_write) return std::nullopt;
    return sensors::TargetPower{watts};
  }

  e.automatic_resume = true;
  return start_release(e, WorkoutState::Paused, "请踩动后继续课表", EndReason::none, false);
}

// Only for a slope pause the engine made itself. It resumes after 1.3 s of movement; ERG pauses
// are handled in step_engine.
std::optional<TrainerCommand> step_paused(WorkoutEngine& e, const ControlInputs& in, Instant now) {
  if (e.mode != WorkoutMode::Slope || !e.automatic_resume) return std::nullopt;
  if (!moving(in.readings)) {
    e.cadence_ok_since.reset();
    return std::nullopt;
  }
  if (!e.cadence_ok_since) e.cadence_ok_since = now;
  if (since(now, *e.cadence_ok_since) < steady_pedalling) return std::nullopt;
  if (in.remaining_km >= route_end_km) {
    e.state = WorkoutState::Arming;
    e.release_written = false;
    e.stopped_since.reset();
    e.detail = std::string(detail_arming);
    return sensors::TrackResistance{0.0};
  }
  // The pause already released the trainer, so the workout can complete here without another
  // release.
  e.state = WorkoutState::Completed;
  e.detail = std::string(detail_route_end);
  decide_end(e, EndReason::route_end);
  e.finished = true;
  return std::nullopt;
}

}  // namespace

std::string_view workout_state_name(WorkoutState state) {
  switch (state) {
    case WorkoutState::Pedaling:
      return "pedaling";
    case WorkoutState::Arming:
      return "arming";
    case WorkoutState::Running:
      return "running";
    case WorkoutState::Releasing:
      return "releasing";
    case WorkoutState::Paused:
      return "paused";
    case WorkoutState::Stopped:
      return "stopped";
    case WorkoutState::Failed:
      return "failed";
    case WorkoutState::Completed:
      return "completed";
    case WorkoutState::ReleaseUnconfirmed:
      return "release-unconfirmed";
  }
  return "stopped";
}

// Nothing for `none`, which the JSON shows as null.
std::optional<std::string_view> end_reason_name(EndReason reason) {
  switch (reason) {
    case EndReason::none:
      return std::nullopt;
    case EndReason::rider:
      return "rider";
    case EndReason::workout_done:
      return "workout-done";
    case EndReason::route_end:
      return "route-end";
    case EndReason::trainer_lost:
      return "trainer-lost";
    case EndReason::trainer_refused:
      return "trainer-refused";
    case EndReason::not_started:
      return "not-started";
    case EndReason::program_stalled:
      return "program-stalled";
    case EndReason::hold_marker_unwritten:
      return "hold-marker-unwritten";
  }
  return std::nullopt;
}

std::optional<std::string_view> wait_reason_name(WaitReason reason) {
  if (reason == WaitReason::hold_marker) return "hold-marker";
  return std::nullopt;
}

bool readings_present(const LiveReadings& readings) {
  return readings.power_w.has_value() || readings.cadence_rpm.has_value();
}

WorkoutEngine new_workout_session(Workout workout, std::string route_id, WorkoutMode mode, Instant now,
                                  double ftp) {
  WorkoutEngine e;
  // Sized before the workout is moved from: afterwards its block list could no longer be relied on
  // for the count.
  e.stage_results.assign(workout.blocks.size(), std::nullopt);
  e.workout = std::move(workout);
  e.route_id = std::move(route_id);
  e.mode = mode;
  e.detail = std::string(detail_pedal_to_start);
  e.ftp = ftp;
  // Free ERG begins at 65 % of FTP: 130 W for an FTP of 200.
  e.free_watts = clamp_watts(0.65 * ftp);
  e.state_since = now;
  e.last_tick = now;
  return e;
}

// Only arms the engine and returns the first command; apply_trainer_write enters Running once that
// command has succeeded. While the hold marker is awaited it is called again on each step, so it
// must stay repeatable.
TrainerCommand begin_workout(WorkoutEngine& e, Instant now) {
  e.state = WorkoutState::Arming;
  e.release_written = false;
  e.stopped_since.reset();
  e.detail = std::string(detail_arming);
  if (e.mode == WorkoutMode::Slope) return sensors::TrackResistance{0.0};
  // Restarted on each call, so a resume that had to wait for the marker still begins at 60 % of
  // its target.
  if (e.resuming)
    e.ramp_start = now;
  else
    e.ramp_start.reset();
  return sensors::TargetPower{workout_target_watts(e, now)};
}

// After a resume, or a switch to ERG, the target climbs from 60 % to 100 % in four seconds. For a
// planned 200 W it is 120 W at first, 160 W after 2 s and 200 W from 4 s on.
std::uint16_t workout_target_watts(const WorkoutEngine& e, Instant now) {
  double factor = 1.0;
  if (e.ramp_start) {
    if (now < *e.ramp_start)
      factor = 0.6;
    else
      factor = 0.6 + 0.4 * std::min(0.25 * seconds(now - *e.ramp_start), 1.0);
  }
  return clamp_watts(factor * planned_watts(e));
}

// Returns no command. Where a release is needed it only enters Releasing, and the next control
// step sends it.
void stop_workout(WorkoutEngine& e) {
  switch (e.state) {
    case WorkoutState::Arming:
    case WorkoutState::Running:
    // Stopping again after an unconfirmed release starts a new round of attempts.
    case WorkoutState::ReleaseUnconfirmed:
      e.state = WorkoutState::Releasing;
      e.follow_up = WorkoutState::Stopped;
      reset_release(e);
      break;
    case WorkoutState::Pedaling:
    // No resistance is in force in these states, so the workout stops without a release.
    case WorkoutState::Paused:
      e.state = WorkoutState::Stopped;
      break;
    case WorkoutState::Releasing:
      // The release under way keeps its attempt count; only the state that follows it changes, so
      // a pause or completion becomes a stop.
      e.follow_up = WorkoutState::Stopped;
      break;
    case WorkoutState::Stopped:
    case WorkoutState::Failed:
    case WorkoutState::Completed:
      return;
  }
  e.detail = "用户退出";
  decide_end(e, EndReason::rider);
  e.finished = true;
}

// For a release carried out outside the control step. It takes the follow-up state that the failed
// attempts could not reach and changes nothing in any other state.
bool confirm_owed_release(WorkoutEngine& e) {
  if (e.state != WorkoutState::ReleaseUnconfirmed) return false;
  e.release_written = true;
  e.state = e.follow_up;
  e.detail = "骑行台重连后已释放阻力";
  return true;
}

bool pause_workout(WorkoutEngine& e) {
  if (e.mode != WorkoutMode::Erg || e.state != WorkoutState::Running) return false;
  // A pause by the rider lasts until resume_workout; pedalling alone does not end it.
  e.automatic_resume = false;
  start_release(e, WorkoutState::Paused, "课表已暂停", EndReason::none, false);
  return true;
}

bool resume_workout(WorkoutEngine& e, Instant now) {
  if (e.mode != WorkoutMode::Erg || e.state != WorkoutState::Paused) return false;
  begin_pedaling_again(e, now);
  return true;
}

bool skip_workout_block(WorkoutEngine& e) {
  if (e.mode != WorkoutMode::Erg || !structured(e) || !adjustable(e) || current_block(e) == nullptr)
    return false;
  auto& result = e.stage_results[e.stage];
  // A result from an earlier pass through this block is kept.
  if (!result) result = "skipped";
  if (!is_last_block(e)) {
    // elapsed_s is left alone because it counts time ridden, so a skip shortens the planned
    // duration instead.
    e.stage += 1;
    e.stage_elapsed_s = 0.0;
    e.extension_s = 0;
    return true;
  }
  // A running workout still holds the trainer and must release it before it completes. In Pedaling
  // and Paused there is nothing to release.
  if (e.state == WorkoutState::Running) {
    start_release(e, WorkoutState::Completed, detail_completed, EndReason::workout_done, true);
  } else {
    e.state = WorkoutState::Completed;
    e.detail = std::string(detail_completed);
    decide_end(e, EndReason::workout_done);
    e.finished = true;
  }
  return true;
}

// On the first block this restarts the block. Time already ridden stays in elapsed_s, so the
// planned duration grows by what is ridden again.
bool previous_workout_block(WorkoutEngine& e) {
  if (e.mode != WorkoutMode::Erg || !structured(e) || !adjustable(e)) return false;
  if (e.stage > 0) e.stage -= 1;
  e.stage_elapsed_s = 0.0;
  e.extension_s = 0;
  return true;
}

bool extend_workout_block(WorkoutEngine& e, std::uint64_t seconds_added) {
  if (e.mode != WorkoutMode::Erg || !structured(e) || !adjustable(e)) return false;
  if (seconds_added < 1 || seconds_added > 3600) return false;
  const WorkoutBlock* b = current_block(e);
  if (b == nullptr) return false;
  constexpr std::uint64_t longest_block = 7200;
  // Block and extension together stay within two hours: a 7000 s block takes at most 200 s more.
  // The test prevents an unsigned wrap for blocks that are longer already, which get no extension.
  const std::uint64_t limit = b->seconds <= longest_block ? longest_block - b->seconds : 0;
  e.extension_s = std::min(e.extension_s + seconds_added, limit);
  return true;
}

bool set_workout_bias(WorkoutEngine& e, std::int32_t delta) {
  if (e.mode != WorkoutMode::Erg || !structured(e) || !adjustable(e)) return false;
  const std::int64_t sum = static_cast<std::int64_t>(e.bias_pct) + delta;  // cannot overflow in 64 bits
  // The sum is clamped, not refused: 145 plus 10 gives 150, and the call still returns true.
  e.bias_pct = static_cast<std::int32_t>(std::clamp<std::int64_t>(sum, 50, 150));
  return true;
}

bool adjust_free_watts(WorkoutEngine& e, std::int16_t delta) {
  if (e.mode != WorkoutMode::Erg || structured(e) || !adjustable(e)) return false;
  // Added as 32-bit signed, so a large negative step goes below zero and is clamped to 40 instead
  // of wrapping.
  const std::int32_t sum = static_cast<std::int32_t>(e.free_watts) + delta;
  e.free_watts = static_cast<std::uint16_t>(std::clamp(sum, 40, 450));
  return true;
}

bool switch_workout_mode(WorkoutEngine& e, WorkoutMode mode, Instant now) {
  if (e.state != WorkoutState::Running || e.mode == mode) return false;
  e.mode = mode;
  // The old mode's values no longer apply. With target, grade and last_write empty, the next step
  // writes at once if the rider is moving, and a slope starts its ramp from 0 %.
  e.target.reset();
  e.applied_grade.reset();
  e.last_tick = now;
  e.last_write.reset();
  if (mode == WorkoutMode::Erg)
    e.ramp_start = now;
  else
    e.ramp_start.reset();
  e.detail = "正在切换训练模式";
  return true;
}

namespace {

std::optional<double> finite_or_none(std::optional<double> value) {
  if (value && std::isfinite(*value)) return value;
  return std::nullopt;
}

// Time ridden, plus the rest of the current block, plus all later blocks. With blocks of 300, 600
// and 300 s and 100 s into the second, that is 400 + 500 + 300 = 1200. Skipping the first block
// after 100 s gives 100 + 600 + 300 = 1000.
std::uint64_t planned_duration(const WorkoutEngine& e) {
  if (!structured(e)) return 0;
  const bool done = e.state == WorkoutState::Completed ||
                    (e.state == WorkoutState::Releasing && e.follow_up == WorkoutState::Completed);
  // Once completion is decided, the duration is the time actually ridden.
  if (done) return ceil_seconds(e.elapsed_s);
  const WorkoutBlock* b = current_block(e);
  if (b == nullptr) return ceil_seconds(e.elapsed_s);
  std::uint64_t after = 0;
  for (std::size_t j = e.stage + 1; j < e.workout.blocks.size(); ++j) after += e.workout.blocks[j].seconds;
  const double current = e.elapsed_s + static_cast<double>(b->seconds + e.extension_s) - e.stage_elapsed_s;
  return after + ceil_seconds(current);
}

}  // namespace

WorkoutSnapshot workout_snapshot(const WorkoutEngine& e, const std::optional<LiveReadings>& readings) {
  const WorkoutBlock* b = current_block(e);
  WorkoutSnapshot s;
  s.route_id = e.route_id;
  s.state = e.state;
  s.detail = e.detail;
  s.end_reason = e.end_reason;
  if (e.end_reason == EndReason::program_stalled) s.stalled_ms = e.stalled_ms;
  if (e.hold_marker_wait_since) s.wait_reason = WaitReason::hold_marker;
  s.mode = e.mode;
  s.applied_grade_pct = finite_or_none(e.applied_grade);
  s.bias_pct = e.bias_pct;
  s.cadence_rpm = finite_or_none(readings ? readings->cadence_rpm : std::nullopt);
  s.trainer_power_w = finite_or_none(readings ? readings->power_w : std::nullopt);
  s.duration_s = planned_duration(e);
  // The two modes keep separate clocks, so a switch of mode also switches which time is shown.
  s.elapsed_s = floor_seconds(e.mode == WorkoutMode::Slope ? e.slope_elapsed_s : e.elapsed_s);
  s.free_watts = e.free_watts;
  // The plan without the resume ramp. target_w is the value the trainer last accepted, so the two
  // differ while the ramp runs.
  if (e.mode == WorkoutMode::Erg) s.planned_target_w = clamp_watts(planned_watts(e));
  if (e.release_written)
    s.release = ReleaseMark::written;
  else if (e.state == WorkoutState::ReleaseUnconfirmed)
    s.release = ReleaseMark::unconfirmed;
  s.resuming = e.resuming && e.state == WorkoutState::Pedaling;
  s.stage = e.stage;
  s.stage_duration_s = b != nullptr ? b->seconds + e.extension_s : e.extension_s;
  s.stage_elapsed_s = floor_seconds(e.stage_elapsed_s);
  if (b != nullptr) s.stage_name = b->name;
  s.stage_results = e.stage_results;
  s.target_w = e.target;
  s.workout_id = e.workout.id;
  s.workout_name = e.workout.name;
  return s;
}

// Leaves `state` empty, which snapshot_state_name reads as "idle" and workout_snapshot_json
// answers with the short form.
WorkoutSnapshot idle_workout_snapshot(std::string_view route_id) {
  WorkoutSnapshot snapshot;
  snapshot.route_id = std::string(route_id);
  snapshot.detail = "准备就绪 · 连接骑行台后可开始";
  return snapshot;
}

std::string_view snapshot_state_name(const WorkoutSnapshot& snapshot) {
  return snapshot.state ? workout_state_name(*snapshot.state) : "idle";
}

bool snapshot_engine_busy(const WorkoutSnapshot& snapshot) {
  return snapshot.state && workout_state_busy(*snapshot.state);
}

// Also counts a release that was never confirmed, because the trainer may still be held. The
// "busy" field in the JSON uses the narrower snapshot_engine_busy.
bool snapshot_is_busy(const WorkoutSnapshot& snapshot) {
  return snapshot_engine_busy(snapshot) || snapshot.state == WorkoutState::ReleaseUnconfirmed;
}

Json workout_snapshot_json(const WorkoutSnapshot& s) {
  Json release = nullptr;
  if (s.release == ReleaseMark::written) release = "written";
  if (s.release == ReleaseMark::unconfirmed) release = "unconfirmed";

  Json doc = Json::object();
  doc["appliedGradePct"] = json_or_null(s.applied_grade_pct);
  doc["busy"] = snapshot_engine_busy(s);
  doc["detail"] = s.detail;
  doc["duration"] = s.duration_s;
  doc["elapsed"] = s.elapsed_s;
  doc["release"] = std::move(release);
  doc["routeId"] = s.route_id;
  doc["stage"] = s.stage;
  doc["state"] = snapshot_state_name(s);
  doc["target"] = json_or_null(s.target_w);
  // An idle snapshot ends here and carries only the fields above.
  if (!s.state) return doc;

  Json results = Json::array();
  for (const auto& r : s.stage_results) results.push_back(json_or_null(r));
  doc["biasPct"] = s.bias_pct;
  doc["cadence"] = json_or_null(s.cadence_rpm);
  doc["endReason"] = json_or_null(end_reason_name(s.end_reason));
  // Whole seconds the program did not hear the trainer, for the rider's sentence.
  if (s.end_reason == EndReason::program_stalled)
    doc["stalledSeconds"] = std::llround(static_cast<double>(s.stalled_ms) / 1000.0);
  if (s.end_reason == EndReason::hold_marker_unwritten) doc["dataFolder"] = s.hold_marker_folder;
  // Only while it waits: the form of every other snapshot stays as it was.
  if (const auto wait = wait_reason_name(s.wait_reason)) doc["waitReason"] = *wait;
  doc["freeWatts"] = s.free_watts;
  doc["mode"] = workout_mode_json(s.mode);
  doc["plannedTarget"] = json_or_null(s.planned_target_w);
  doc["resuming"] = s.resuming;
  doc["stageDuration"] = s.stage_duration_s;
  doc["stageElapsed"] = s.stage_elapsed_s;
  doc["stageName"] = s.stage_name;
  doc["stageResults"] = std::move(results);
  doc["trainerPower"] = json_or_null(s.trainer_power_w);
  doc["workoutId"] = s.workout_id;
  doc["workoutName"] = s.workout_name;
  return doc;
}

// The next grade to send: the route's grade scaled by the difficulty, limited to ±15 %, and
// approached from the applied grade by up to one point. With 1 % applied and 3 % wanted it gives 2
// %.
double slope_grade_to_write(double route_grade_pct, double difficulty_pct,
                            std::optional<double> applied_grade) {
  const double factor = difficulty_pct / 100.0;
  // A lower difficulty softens climbs and deepens descents. At 50 %, a climb of 6 % becomes 3 %
  // and a descent of -4 % becomes -6 %. At 100 % both are unchanged.
  double t = route_grade_pct >= 0.0 ? route_grade_pct * factor : route_grade_pct * (2.0 - factor);
  t = std::clamp(t, -15.0, 15.0);
  const double a = applied_grade.value_or(0.0);
  double g = a + std::clamp(t - a, -1.0, 1.0);
  g = round_half_up(g, 100.0);
  // A NaN input survives the clamps, so the grade already applied is kept instead.
  if (!std::isfinite(g)) g = a;
  // Turns a negative zero into plain zero, so that no minus sign appears before a 0 in the detail
  // text.
  return g + 0.0;
}

namespace {

// The step itself; workout_control_step also notes when it ran.
std::optional<TrainerCommand> step_engine(WorkoutEngine& e, const ControlInputs& in, Instant now,
                                          std::int64_t stalled_ms) {
  // Taken anew on each step, so a changed FTP affects the next target of a running workout.
  e.ftp = in.ftp;
  // Ends an ERG pause the engine made itself. The switch below then already sees Pedaling, so this
  // step's cadence starts the wait.
  if (e.mode == WorkoutMode::Erg && e.state == WorkoutState::Paused && e.automatic_resume &&
      cadence_ok(in.readings) && (!in.readings.speed_kmh || *in.readings.speed_kmh >= moving_speed_kmh))
    begin_pedaling_again(e, now);

  switch (e.state) {
    case WorkoutState::Pedaling:
      return step_pedaling(e, in, now);
    case WorkoutState::Running:
      return step_running(e, in, now, stalled_ms);
    case WorkoutState::Releasing:
      // Sent again on each step until apply_trainer_write leaves this state, after a success or
      // the last allowed failure.
      return sensors::ReleaseResistance{};
    case WorkoutState::Paused:
      return step_paused(e, in, now);
    case WorkoutState::Arming:  // the first command waited for the hold marker: offered again
      return begin_workout(e, now);
    case WorkoutState::Stopped:
    case WorkoutState::Failed:
    case WorkoutState::Completed:
    case WorkoutState::ReleaseUnconfirmed:
      return std::nullopt;
  }
  return std::nullopt;
}

// Holds back a target or grade while the hold marker is not on the disk: a
// crash after the write would leave the trainer held with nothing to say so.
std::optional<TrainerCommand> wait_for_hold_marker(WorkoutEngine& e, std::optional<TrainerCommand> command,
                                                   bool marker_on_disk, Instant now) {
  const bool sets_resistance = command && !std::holds_alternative<sensors::ReleaseResistance>(*command);
  // A release is never held back, and a step with nothing to set also ends the wait, so the limit
  // applies to one unbroken wait.
  if (!sets_resistance || marker_on_disk) {
    e.hold_marker_wait_since.reset();
    return command;
  }
  if (!e.hold_marker_wait_since) e.hold_marker_wait_since = now;
  if (since(now, *e.hold_marker_wait_since) < hold_marker_wait_limit) {
    e.detail = std::string(detail_waiting_for_hold_marker);
    return std::nullopt;
  }
  e.hold_marker_wait_since.reset();
  // Outside Arming the trainer may already hold a resistance, so it must be released. In Arming
  // the first command never went out, and the workout can fail directly.
  if (e.state != WorkoutState::Arming) {
    return start_release(e, WorkoutState::Stopped, detail_hold_marker_unwritten,
                         EndReason::hold_marker_unwritten, false);
  }
  e.state = WorkoutState::Failed;
  e.detail = std::string(detail_hold_marker_unwritten);
  decide_end(e, EndReason::hold_marker_unwritten);
  return std::nullopt;
}

}  // namespace

// One control tick. The command returned still has to be written, and its outcome passed to
// apply_trainer_write, which alone records a target or grade as applied.
std::optional<TrainerCommand> workout_control_step(WorkoutEngine& e, const ControlInputs& in, Instant now) {
  const std::int64_t stalled_ms = stall_before_step(e, in.readings_ms);
  // Noted before the step runs, because step_running consults it when readings are missing.
  if (stalled_ms > 0) e.stall_seen_ms = in.readings_ms;
  std::optional<TrainerCommand> command = step_engine(e, in, now, stalled_ms);
  command = wait_for_hold_marker(e, command, in.hold_marker_on_disk, now);
  // Stored only after the stall was measured against the previous value. apply_trainer_write later
  // moves it on by the time the write took.
  e.tick_end_ms = in.readings_ms;
  e.step_at = now;
  return command;
}

// Feeds the outcome of a write back into the engine. Any release it starts is only noted in the
// state; the next control step sends it.
void apply_trainer_write(WorkoutEngine& e, const TrainerCommand& command, const TrainerWriteResult& result,
                         Instant now, std::int64_t stalled_ms) {
  // The tick ends with this outcome: the wait for it is no stall before the
  // next step (one the program spent not running is `stalled_ms`). The
  // monotonic clock carries the wall clock over it, so that a suspended
  // computer still shows at the next step.
  if (e.tick_end_ms > 0) {
    e.tick_end_ms += std::chrono::duration_cast<std::chrono::milliseconds>(since(now, e.step_at)).count();
    if (stalled_ms > 0) e.stall_seen_ms = e.tick_end_ms;
  }
  if (std::holds_alternative<sensors::ReleaseResistance>(command)) {
    // Must come first: the end reason depends on this result, and the state may leave Releasing
    // just below.
    if (e.stall_end_pending) decide_stall_end(e, result);
    // Stops at the top of its 8-bit range, so the count cannot wrap to 0 and look like a new
    // release.
    if (e.release_attempts < std::numeric_limits<std::uint8_t>::max()) e.release_attempts += 1;
    if (result) {
      e.release_written = true;
      e.state = e.follow_up;
    } else if (e.release_attempts >= release_attempt_limit) {
      e.state = WorkoutState::ReleaseUnconfirmed;
      e.detail = std::string(detail_release_unconfirmed);
    }
    return;
  }
  if (!result) {
    // After a failed target or grade the trainer's resistance is uncertain, so each case below
    // releases it. A lost link is told as such even when there was a stall; a missing reply counts
    // as the program's stall only if there was one.
    const WriteFailure failure = result.error().failure;
    if (failure == WriteFailure::link_lost)
      start_release(e, WorkoutState::Stopped, detail_link_lost, EndReason::trainer_lost, false);
    else if (failure == WriteFailure::no_reply && stalled_ms > 0)
      release_after_program_stall(e, stalled_ms);
    else
      start_release(e, WorkoutState::Stopped, detail_write_failed, EndReason::trainer_refused, false);
    return;
  }
  if (e.state == WorkoutState::Arming) {
    e.state = WorkoutState::Running;
    // The workout clock starts with the accepted command, so time spent waiting for it is not
    // counted as ridden.
    e.last_tick = now;
  }
  // Set only after a success; the rewrite and grade spacing in step_running are measured from
  // here.
  e.last_write = now;
  if (const auto* power = std::get_if<sensors::TargetPower>(&command)) {
    e.target = power->watts;
    e.detail = "功率课表 · 目标 " + std::to_string(power->watts) + " W";
  } else if (const auto* track = std::get_if<sensors::TrackResistance>(&command)) {
    e.applied_grade = track->grade_pct;
    e.detail = "坡度模拟 · 已下发 " + plain_decimal_text(track->grade_pct) + "%";
  }
  // The trainer took it, but held it while the program did not watch it.
  if (stalled_ms >= workout_stall_limit_ms) release_after_program_stall(e, stalled_ms);
}

}  // namespace torvi::native_workout
