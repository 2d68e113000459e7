// The workout engine: the one ERG workout or slope ride driven at a time.
//
// A pure state machine. The rider's commands (`stop_workout`, `pause_workout`,
// …) and the control step (`workout_control_step`, run every 200 ms by the
// control tick) move it between nine states; the step chooses at most one
// trainer command, and `apply_trainer_write` records what the trainer
// confirmed or refused. Time comes in as `now` (a monotonic instant); nothing
// here reads a clock, locks or talks to a device, so every timing rule can be
// tested by moving `now` by hand. Everything else sees the engine only through
// its `WorkoutSnapshot`, whose JSON form is made where it leaves the program.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/native_workout/workout_catalog.hpp"
#include "app/native_workout/workout_request.hpp"
#include "app/sensors/fec.hpp"
#include "app/sensors/sensor_state.hpp"
#include "app/support/json_writer.hpp"
#include "app/support/rider_profile.hpp"

namespace torvi::native_workout {

using Instant = std::chrono::steady_clock::time_point;
using sensors::TrainerCommand;

enum class WorkoutState : std::uint8_t {
  Pedaling = 0,            // waiting for the rider to pedal at 40 rpm or more
  Arming = 1,              // the first command is being written
  Running = 2,             // the trainer follows the workout or the road
  Releasing = 3,           // a release is being written; then `follow_up`
  Paused = 4,              // paused with the resistance released
  Stopped = 5,             // ended by the rider or by a fault
  Failed = 6,              // the start was abandoned
  Completed = 7,           // the workout or the route was finished
  ReleaseUnconfirmed = 8,  // three release writes failed; a stop tries again
};

// "pedaling", "arming", …, "release-unconfirmed".
std::string_view workout_state_name(WorkoutState state);

// What ended a workout, decided once, when the end is: a release the trainer
// confirms only after reconnecting, or a stop that retries it, leaves the
// reason as it was. A stall of the program is the one end whose reason waits
// for its release's outcome: a trainer whose link went meanwhile was lost,
// whatever the program did. The rider's status line stays free text; whoever
// tells the end reads this.
enum class EndReason : std::uint8_t {
  none = 0,             // not ended (a pause is no end)
  rider = 1,            // the rider stopped it
  workout_done = 2,     // the last block was ridden or skipped
  route_end = 3,        // a slope ride reached the end of its lap or route
  trainer_lost = 4,     // the trainer's readings stopped, or its link went
  trainer_refused = 5,  // the trainer refused a command
  not_started = 6,      // the start was abandoned
  // The program itself did not run: for `workout_stall_limit_ms` or more, or
  // while a write waited for a reply that never came.
  program_stalled = 7,
  // The disk did not take the trainer's hold marker in time; nothing was written.
  hold_marker_unwritten = 8,
};

// "rider", "workout-done", …; none has no name.
std::optional<std::string_view> end_reason_name(EndReason reason);

// Why a busy workout holds back its next command.
enum class WaitReason : std::uint8_t {
  none = 0,
  hold_marker = 1,  // the disk has not yet taken the trainer's hold marker
};

// "hold-marker"; none has no name.
std::optional<std::string_view> wait_reason_name(WaitReason reason);

// How long a target or grade waits for the trainer's hold marker to be on the
// disk before the workout gives up, nothing written: far above what a
// healthy disk takes to write and sync it.
inline constexpr std::chrono::seconds hold_marker_wait_limit{10};

// How often the control tick steps a busy engine.
inline constexpr std::chrono::milliseconds control_step_period{200};

// A stall of the program at least this long ends a workout whose trainer
// holds a target or grade: for as long as a reading stays fresh, the trainer
// went unwatched, and past it a silent trainer counts as lost. The rule looks
// at the stall alone (measured as a timer's lateness is: a step that came this
// much after the previous tick's end and its period, or a write's wait that
// the program spent not running), never at whether the trainer's readings of
// the stall were read before the step. A shorter stall never ends it.
inline constexpr auto workout_stall_limit_ms = static_cast<std::int64_t>(sensors::value_fresh_ms);

// Busy states keep the control tick running and block a new start.
constexpr bool workout_state_busy(WorkoutState state) { return static_cast<std::uint8_t>(state) < 5; }

// The trainer's own live values, each present only when fresh (4.5 s).
struct LiveReadings {
  std::optional<double> power_w;
  std::optional<double> cadence_rpm;
  std::optional<double> speed_kmh;
};

// Whether power or cadence is present (speed alone does not count).
bool readings_present(const LiveReadings& readings);

struct WorkoutEngine {
  Workout workout;  // a copy of the catalog entry; duration 0 = free ERG
  std::string route_id;
  WorkoutMode mode = WorkoutMode::Erg;
  WorkoutState state = WorkoutState::Pedaling;
  WorkoutState follow_up = WorkoutState::Stopped;  // taken when a release is confirmed
  std::string detail;                              // the rider's status line
  EndReason end_reason = EndReason::none;
  std::vector<std::optional<std::string>> stage_results;  // "completed" or "skipped" per block
  std::uint64_t stage = 0;
  double elapsed_s = 0.0;        // ERG workout time
  double slope_elapsed_s = 0.0;  // time ridden in slope mode
  double stage_elapsed_s = 0.0;
  std::uint64_t extension_s = 0;  // seconds added to the current block
  double ftp = rider_profile::default_ftp_w;
  std::int32_t bias_pct = 100;
  std::uint16_t free_watts = 130;
  std::optional<std::uint16_t> target;  // last target confirmed written
  std::optional<double> applied_grade;  // last grade confirmed written
  Instant state_since;                  // start of the current pedaling phase
  Instant last_tick;                    // stage clock base
  std::optional<Instant> cadence_ok_since;
  std::optional<Instant> stopped_since;
  std::optional<Instant> last_write;  // last confirmed target or grade write
  std::optional<Instant> ramp_start;  // soft start of the ERG target
  bool automatic_resume = false;      // the step paused the ride and may continue it
  bool resuming = false;              // continued after a pause; never cleared
  bool release_written = false;
  bool finished = false;  // ends the recorded ride (rider stop or completion)
  // A stall ended the workout: the outcome of its release tells whose end it was.
  bool stall_end_pending = false;
  std::uint8_t release_attempts = 0;
  // The wall clock (Unix ms) when the previous tick ended, its write's outcome
  // included; 0 = none. The next step's lateness past it is a stall.
  std::int64_t tick_end_ms = 0;
  Instant step_at;                 // when the previous step ran, on the monotonic clock
  std::int64_t stall_seen_ms = 0;  // wall clock of the last tick that followed a stall; 0 = none
  std::int64_t stalled_ms = 0;     // how long the program did not run, for program_stalled
  // Since when a target or grade waits for the trainer's hold marker.
  std::optional<Instant> hold_marker_wait_since;
};

inline constexpr std::string_view detail_pedal_to_start = "踩到 40 rpm 启动训练";

WorkoutEngine new_workout_session(Workout workout, std::string route_id, WorkoutMode mode, Instant now,
                                  double ftp);

// Arms the engine and returns its first command (grade 0 in slope mode, the
// first target in ERG mode; soft only when continuing after a pause).
TrainerCommand begin_workout(WorkoutEngine& engine, Instant now);

// The ERG target at `now`, soft start included, 40 … 450 W.
std::uint16_t workout_target_watts(const WorkoutEngine& engine, Instant now);

// Always accepted.
void stop_workout(WorkoutEngine& engine);
// The trainer's connection wrote the release that three attempts could not
// (the trainer came back after a link loss): the engine takes the state that
// release was meant to lead to. Only from release-unconfirmed; false otherwise.
bool confirm_owed_release(WorkoutEngine& engine);
// Each returns false (and changes nothing) when the state, mode or workout
// kind does not allow the command.
bool pause_workout(WorkoutEngine& engine);
bool resume_workout(WorkoutEngine& engine, Instant now);
bool skip_workout_block(WorkoutEngine& engine);
bool previous_workout_block(WorkoutEngine& engine);
bool extend_workout_block(WorkoutEngine& engine, std::uint64_t seconds);
bool set_workout_bias(WorkoutEngine& engine, std::int32_t delta);
bool adjust_free_watts(WorkoutEngine& engine, std::int16_t delta);
bool switch_workout_mode(WorkoutEngine& engine, WorkoutMode mode, Instant now);

// ---- the snapshot ------------------------------------------------------------

// Whether the trainer confirmed the release of its resistance.
enum class ReleaseMark : std::uint8_t {
  none = 0,
  written = 1,      // a release was confirmed
  unconfirmed = 2,  // three release writes failed
};

struct WorkoutSnapshot {
  std::string route_id;
  // None: no workout to show, the idle snapshot; the fields below it then
  // keep their initial values and its JSON form has only the idle keys.
  std::optional<WorkoutState> state;
  std::string detail;                      // the rider's status line
  EndReason end_reason = EndReason::none;  // what ended the workout, for whoever tells it
  std::int64_t stalled_ms = 0;             // with program_stalled: how long the program did not run
  // Why the next command is held back.
  WaitReason wait_reason = WaitReason::none;
  // With hold_marker_unwritten: the data folder that did not take the marker.
  std::string hold_marker_folder;
  WorkoutMode mode = WorkoutMode::Erg;
  std::optional<double> applied_grade_pct;  // finite when present
  std::int32_t bias_pct = 100;
  std::optional<double> cadence_rpm;      // the trainer's, finite when present
  std::optional<double> trainer_power_w;  // the trainer's, finite when present
  std::uint64_t duration_s = 0;           // planned length; 0 for free ERG
  std::uint64_t elapsed_s = 0;
  std::uint16_t free_watts = 0;
  std::optional<std::uint16_t> planned_target_w;  // ERG mode only
  ReleaseMark release = ReleaseMark::none;
  bool resuming = false;
  std::uint64_t stage = 0;
  std::uint64_t stage_duration_s = 0;
  std::uint64_t stage_elapsed_s = 0;
  std::string stage_name;
  std::vector<std::optional<std::string>> stage_results;  // "completed" or "skipped" per block
  std::optional<std::uint16_t> target_w;                  // last target confirmed written
  std::string workout_id;
  std::string workout_name;

  bool operator==(const WorkoutSnapshot&) const = default;
};

// The snapshot shown when no workout is to be shown.
WorkoutSnapshot idle_workout_snapshot(std::string_view route_id);

// "idle" for the idle snapshot, else the engine state's name.
std::string_view snapshot_state_name(const WorkoutSnapshot& snapshot);

// A busy engine state. Idle and the ended states are not.
bool snapshot_engine_busy(const WorkoutSnapshot& snapshot);

// Busy, or owing a release that three writes could not confirm: either keeps
// the route, the session and a new start blocked.
bool snapshot_is_busy(const WorkoutSnapshot& snapshot);

// The JSON form the interface polls (keys in ascending order).
nlohmann::json workout_snapshot_json(const WorkoutSnapshot& snapshot);

inline void append_json_value(TextOut& out, const WorkoutSnapshot& snapshot) {
  append_json_value(out, workout_snapshot_json(snapshot));
}

// The snapshot of `engine`, with the trainer's readings when present.
WorkoutSnapshot workout_snapshot(const WorkoutEngine& engine, const std::optional<LiveReadings>& readings);

// ---- the control step ------------------------------------------------------

// What one control tick reads before stepping the engine.
struct ControlInputs {
  double remaining_km = 0.0;  // to the end of the ride; +inf on an endless route
  double grade_pct = 0.0;     // at the rider's position, lap direction applied
  double slope_difficulty_pct = rider_profile::default_slope_difficulty_pct;
  double ftp = rider_profile::default_ftp_w;
  LiveReadings readings;
  // The wall-clock time (Unix ms) the readings' freshness was judged at; 0 =
  // unknown. The wall clock, not `now`, also times the stalls between steps:
  // a suspended computer stops the monotonic clock but not the readings'
  // ageing.
  std::int64_t readings_ms = 0;
  // Whether the trainer's hold marker is on the disk: until it is, no target
  // or grade is written.
  bool hold_marker_on_disk = true;
};

// One step of the state machine: refreshes ftp, continues an automatically
// paused ERG workout when the rider pedals again, then steps the current state.
// Returns the command to write, if any. A running workout ends on a stall of
// `workout_stall_limit_ms` or more before the step; right after a shorter
// one, missing readings are not yet the trainer's silence (those of the stall
// may still be on their way), for as long as a reading stays fresh. A target
// or grade waits while the hold marker is not on the disk (arming stays arming
// and offers its first command again at each step); past
// `hold_marker_wait_limit` the workout ends with `hold_marker_unwritten`, a
// start with nothing written.
std::optional<TrainerCommand> workout_control_step(WorkoutEngine& engine, const ControlInputs& inputs,
                                                   Instant now);

// Why a trainer write failed, as far as whose fault it was.
enum class WriteFailure : std::uint8_t {
  refused = 0,    // the trainer, or its connection, answered that it could not be done
  link_lost = 1,  // the trainer's link was down, or went while the command waited
  no_reply = 2,   // no answer came within the reply deadline
};

struct TrainerWriteError {
  WriteFailure failure = WriteFailure::refused;
  std::string text;  // for the log
};

// Success, or why and how a write failed.
using TrainerWriteResult = std::expected<void, TrainerWriteError>;

// Records the outcome of writing `command`, read at `now` (a fresh reading
// taken after the write). `stalled_ms` is how long the program itself did not
// run while it waited for that outcome. A lost link ends the workout as the
// trainer's loss, with or without a stall; a reply that never came across a
// stall, or a stall of `workout_stall_limit_ms` or more whatever the outcome,
// ends it as the program's stall; any other failure is the trainer's refusal.
void apply_trainer_write(WorkoutEngine& engine, const TrainerCommand& command,
                         const TrainerWriteResult& result, Instant now, std::int64_t stalled_ms = 0);

// The grade written next in slope mode, from the route grade, the difficulty
// and the last confirmed grade: at most one point away, never negative zero.
double slope_grade_to_write(double route_grade_pct, double difficulty_pct,
                            std::optional<double> applied_grade);

}  // namespace torvi::native_workout
