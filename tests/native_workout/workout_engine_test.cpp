/*
 * Drives the workout engine with made-up instants, trainer readings and write results, so hours of
 * riding run without a clock or a trainer. Most tests follow one cycle: workout_control_step takes
 * the inputs of a moment and may return a trainer command, and apply_trainer_write then tells the
 * engine how that write went. Only a confirmed first write makes a start run, and an end or a
 * pause of a running workout passes through a release before its final state. Rider commands such
 * as pause, skip and stop act between steps. Several tests set engine fields directly to reach a
 * late block or a rare state quickly.
 */
#include "app/native_workout/workout_engine.hpp"

#include <cmath>
#include <functional>
#include <limits>
#include <variant>

#include <gtest/gtest.h>

namespace torvi::native_workout {
namespace {

using namespace std::chrono_literals;
using sensors::ReleaseResistance;
using sensors::TargetPower;
using sensors::TrackResistance;

// Test times are offsets from this fixed instant, so results do not depend on when or how fast the
// tests run.
const Instant t0 = Instant(std::chrono::hours(1000));

// Block 1 is the one under test, between two 300 s blocks, hence the 600 added to the duration. At
// an FTP of 200 W the defaults ask for 100, 150 and 100 W.
Workout steady_workout(std::uint64_t block_seconds = 600, double fraction = 0.75) {
  Workout w;
  w.id = "steady";
  w.name = "稳定";
  w.blocks = {{"热身", 300, 0.5, 0.5}, {"主段", block_seconds, fraction, fraction}, {"冷身", 300, 0.5, 0.5}};
  w.duration = 600 + block_seconds;
  return w;
}

// Equal blocks of 100 s at 100 W (for 200 W FTP) keep the clock sums easy to check: the target
// does not change at a block border, only the stage does.
Workout five_blocks() {
  Workout w;
  w.id = "five";
  w.name = "五段";
  for (int i = 0; i < 5; ++i) w.blocks.push_back({"段" + std::to_string(i), 100, 0.5, 0.5});
  w.duration = 500;
  return w;
}

// The single block of 0 s has no end, so the engine rides on free_watts, which starts at 0.65 of
// the FTP.
Workout free_workout() {
  Workout w;
  w.id = "free-erg";
  w.name = "自由恒功率";
  w.blocks = {{"自由恒功率", 0, 0.65, 0.65}};
  return w;
}

Workout recovery_30() {
  // The fixed workouts are taken from the real catalogue, which needs some route to be built; a
  // flat one will do.
  routes::Route route;
  route.id = "flat";
  route.distance_km = 10.0;
  route.elevation_profile = {{0, 50}, {10, 50}};
  route.finish_elevation_m = 50;
  for (auto& w : builtin_workouts(route))
    if (w.id == "recovery-30") return w;
  // FAIL and ASSERT return without a value, so they cannot be used in a function that returns a
  // workout. The failure is recorded and an empty workout handed back.
  ADD_FAILURE() << "recovery-30 missing";
  return {};
}

// Leaving the speed out stands for a trainer that reports none, which is different from a speed of
// 0: then cadence alone decides whether the rider moves.
LiveReadings pedalling(double cadence, std::optional<double> speed = std::nullopt) {
  return LiveReadings{200.0, cadence, speed};
}

ControlInputs inputs(LiveReadings readings, double grade = 0.0, double difficulty = 100.0) {
  ControlInputs in;
  // An infinite distance keeps the end of the route out of reach unless a test sets remaining_km
  // itself.
  in.remaining_km = std::numeric_limits<double>::infinity();
  in.grade_pct = grade;
  in.slope_difficulty_pct = difficulty;
  in.ftp = 200.0;
  in.readings = readings;
  return in;
}

// The empty result holds no error, which is how a write the trainer took is told to the engine.
const TrainerWriteResult ok{};

TrainerWriteResult failure(WriteFailure kind) {
  return std::unexpected(TrainerWriteError{.failure = kind, .text = "write failed"});
}
const TrainerWriteResult failed = failure(WriteFailure::refused);

// Pedals at 90 rpm from `from` until the engine starts, confirms the first
// write and returns the time of that write.
Instant start_running(WorkoutEngine& e, Instant from) {
  // The engine wants 1.3 s of steady pedalling, so with steps of 200 ms the first command comes
  // 1.4 s after `from`. The twenty steps are only a bound that turns an engine that never starts
  // into a failure. The command is confirmed at the same instant, so later refresh intervals in
  // the tests count from the returned time.
  Instant now = from;
  for (int i = 0; i < 20; ++i, now += 200ms) {
    auto command = workout_control_step(e, inputs(pedalling(90, 25)), now);
    if (command) {
      apply_trainer_write(e, *command, ok, now);
      EXPECT_EQ(e.state, WorkoutState::Running);
      return now;
    }
  }
  ADD_FAILURE() << "engine did not start";
  return now;
}

TEST(WorkoutEngine, NewSessionStartsPedalingWithFreeWattsFromFtp) {
  const auto e = new_workout_session(free_workout(), "jietaisi", WorkoutMode::Erg, t0, 200.0);
  EXPECT_EQ(e.state, WorkoutState::Pedaling);
  EXPECT_EQ(e.detail, "踩到 40 rpm 启动训练");
  // 0.65 × 200 W is 130 W. The other sessions reach the limits: 0.65 × 50 = 32.5 W is raised to
  // 40, 0.65 × 800 = 520 W is cut to 450, and an FTP that is not a number falls back to 40 instead
  // of spreading into the target.
  EXPECT_EQ(e.free_watts, 130);
  EXPECT_EQ(new_workout_session(free_workout(), "r", WorkoutMode::Erg, t0, 50.0).free_watts, 40);
  EXPECT_EQ(new_workout_session(free_workout(), "r", WorkoutMode::Erg, t0, 800.0).free_watts, 450);
  EXPECT_EQ(new_workout_session(free_workout(), "r", WorkoutMode::Erg, t0, std::nan("")).free_watts, 40);
}

TEST(WorkoutEngine, SoftStartRisesFromSixtyPercentOverFourSeconds) {
  auto e = new_workout_session(steady_workout(), "r", WorkoutMode::Erg, t0, 200.0);
  e.stage = 1;  // steady at 0.75 of 200 W
  // Without a ramp start there is no soft start, and the full 150 W applies at once.
  EXPECT_EQ(workout_target_watts(e, t0), 150);
  e.ramp_start = t0;
  EXPECT_EQ(workout_target_watts(e, t0), 90);
  // The factor grows in a straight line from 0.6 to 1 over 4 s: after 2 s it is 0.8, and 0.8 × 150
  // W is 120 W.
  EXPECT_EQ(workout_target_watts(e, t0 + 2s), 120);
  EXPECT_EQ(workout_target_watts(e, t0 + 4s), 150);
  EXPECT_EQ(workout_target_watts(e, t0 + 10s), 150);
  // An instant before the ramp start is treated as its beginning, so the factor does not fall
  // below 0.6.
  EXPECT_EQ(workout_target_watts(e, t0 - 1s), 90);
}

TEST(WorkoutEngine, TargetFollowsTheRampAndBiasWithinLimits) {
  Workout ramp = steady_workout();
  ramp.blocks[1] = {"爬升", 100, 0.5, 1.0};
  auto e = new_workout_session(ramp, "r", WorkoutMode::Erg, t0, 200.0);
  e.stage = 1;
  // Halfway through the 100 s ramp from 0.5 to 1.0 the fraction is 0.75, which gives 150 W of 200
  // W.
  e.stage_elapsed_s = 50;
  EXPECT_EQ(workout_target_watts(e, t0), 150);
  e.stage_elapsed_s = 500;  // ridden into an extension: held at the end fraction
  EXPECT_EQ(workout_target_watts(e, t0), 200);
  // The limits apply after the bias: 2000 W × 1.0 × 150 % would be 3000 W and is cut to 450, and
  // 10 W × 1.5 = 15 W is raised to 40.
  e.bias_pct = 150;
  e.ftp = 2000;
  EXPECT_EQ(workout_target_watts(e, t0), 450);
  e.ftp = 10;
  EXPECT_EQ(workout_target_watts(e, t0), 40);
}

TEST(WorkoutEngine, CommandsAreRefusedInSlopeMode) {
  // A slope ride follows the road and has no blocks or watts to steer, so these commands must
  // answer false and leave the caller to report it.
  auto e = new_workout_session(steady_workout(), "r", WorkoutMode::Slope, t0, 200.0);
  EXPECT_FALSE(pause_workout(e));
  EXPECT_FALSE(resume_workout(e, t0));
  EXPECT_FALSE(skip_workout_block(e));
  EXPECT_FALSE(previous_workout_block(e));
  EXPECT_FALSE(extend_workout_block(e, 60));
  EXPECT_FALSE(set_workout_bias(e, 5));
  EXPECT_FALSE(adjust_free_watts(e, 5));
  EXPECT_FALSE(switch_workout_mode(e, WorkoutMode::Erg, t0));  // not running
}

TEST(WorkoutEngine, ExtensionIsLimitedByTheBlockLength) {
  auto e = new_workout_session(steady_workout(1200), "r", WorkoutMode::Erg, t0, 200.0);
  e.stage = 1;
  // One request may add 1 to 3600 s; values outside that range are refused and change nothing.
  EXPECT_FALSE(extend_workout_block(e, 0));
  EXPECT_FALSE(extend_workout_block(e, 3601));
  // A block with its extension may last 7200 s. The first request gives 3600 s, the second only
  // fills up to 7200 − 1200 = 6000 s, and the third adds nothing but is still accepted.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(extend_workout_block(e, 3600));
  EXPECT_EQ(e.extension_s, 6000u);

  auto longer = new_workout_session(steady_workout(8000), "r", WorkoutMode::Erg, t0, 200.0);
  longer.stage = 1;
  // This block is already longer than 7200 s. The room left must count as 0 and not as a negative
  // number, which would wrap around in an unsigned field.
  EXPECT_TRUE(extend_workout_block(longer, 60));
  EXPECT_EQ(longer.extension_s, 0u);
}

TEST(WorkoutEngine, BiasSaturatesAndFreeWattsClamp) {
  auto e = new_workout_session(steady_workout(), "r", WorkoutMode::Erg, t0, 200.0);
  // The bias stays between 50 and 150 %. The last two deltas are the extreme 32-bit values: added
  // to 100 in plain 32-bit arithmetic, the largest would overflow before any limit could be
  // applied. The smallest is written as a subtraction because 2147483648 does not fit an int.
  const std::vector<std::tuple<std::int32_t, std::int32_t, std::int32_t>> bias_cases = {
      {150, 10, 150}, {148, 5, 150}, {60, -25, 50}, {100, 2147483647, 150}, {100, -2147483647 - 1, 50}};
  for (const auto& [from, delta, to] : bias_cases) {
    e.bias_pct = from;
    EXPECT_TRUE(set_workout_bias(e, delta));
    EXPECT_EQ(e.bias_pct, to) << from << " + " << delta;
  }
  EXPECT_FALSE(adjust_free_watts(e, 10));  // structured

  auto f = new_workout_session(free_workout(), "r", WorkoutMode::Erg, t0, 200.0);
  // Bias and free watts exclude each other: the bias scales a structured workout, the free watts
  // are the target of an open-ended one, and each command is refused for the other kind.
  EXPECT_FALSE(set_workout_bias(f, 5));
  f.free_watts = 445;
  EXPECT_TRUE(adjust_free_watts(f, 20));
  EXPECT_EQ(f.free_watts, 450);
  f.free_watts = 45;
  EXPECT_TRUE(adjust_free_watts(f, -10));
  EXPECT_EQ(f.free_watts, 40);
}

TEST(WorkoutEngine, StopMovesEachStateAsDocumented) {
  auto pedaling = new_workout_session(steady_workout(), "r", WorkoutMode::Erg, t0, 200.0);
  // Nothing has been written to the trainer yet, so there is nothing to release and the stop takes
  // effect at once.
  stop_workout(pedaling);
  EXPECT_EQ(pedaling.state, WorkoutState::Stopped);
  EXPECT_TRUE(pedaling.finished);
  EXPECT_EQ(pedaling.detail, "用户退出");

  auto releasing = new_workout_session(steady_workout(), "r", WorkoutMode::Erg, t0, 200.0);
  start_running(releasing, t0);
  ASSERT_TRUE(pause_workout(releasing));
  EXPECT_EQ(releasing.follow_up, WorkoutState::Paused);
  // A release for the pause is already on its way. The stop does not start a second one; it only
  // changes where the confirmed release leads, from Paused to Stopped.
  stop_workout(releasing);
  EXPECT_EQ(releasing.state, WorkoutState::Releasing);
  EXPECT_EQ(releasing.follow_up, WorkoutState::Stopped);
  apply_trainer_write(releasing, ReleaseResistance{}, ok, t0);
  EXPECT_EQ(releasing.state, WorkoutState::Stopped);

  auto unconfirmed = new_workout_session(steady_workout(), "r", WorkoutMode::Erg, t0, 200.0);
  unconfirmed.state = WorkoutState::ReleaseUnconfirmed;
  // Three attempts are the limit. The stop must set the count back to 0, or the engine would give
  // up again without a fresh set of attempts.
  unconfirmed.release_attempts = 3;
  stop_workout(unconfirmed);
  EXPECT_EQ(unconfirmed.state, WorkoutState::Releasing);
  EXPECT_EQ(unconfirmed.release_attempts, 0);

  auto done = new_workout_session(steady_workout(), "r", WorkoutMode::Erg, t0, 200.0);
  // An engine that has already ended ignores a stop: its state, its status line and its finished
  // flag stay as they were.
  done.state = WorkoutState::Failed;
  done.detail = "x";
  stop_workout(done);
  EXPECT_EQ(done.state, WorkoutState::Failed);
  EXPECT_EQ(done.detail, "x");
  EXPECT_FALSE(done.finished);
}

TEST(WorkoutEngine, SkipOnTheLastBlockCompletesAtOnceWhenPausedAndReleasesWhenRunning) {
  auto paused = new_workout_session(steady_workout(), "r", WorkoutMode::Erg, t0, 200.0);
  // A pause has already released the trainer, so skipping past the last block can complete the
  // workout without another release.
  paused.state = WorkoutState::Paused;
  paused.stage = 2;
  ASSERT_TRUE(skip_workout_block(paused));
  EXPECT_EQ(paused.state, WorkoutState::Completed);
  EXPECT_TRUE(paused.finished);
  EXPECT_EQ(paused.stage_results[2], "skipped");

  auto running = new_workout_session(steady_workout(), "r", WorkoutMode::Erg, t0, 200.0);
  start_running(running, t0);
  // The three skips move from block 0 to 1, to 2 and past the end. Resistance is still set at that
  // point, so completion has to wait behind a release.
  ASSERT_TRUE(skip_workout_block(running));
  EXPECT_EQ(running.stage, 1u);
  ASSERT_TRUE(skip_workout_block(running));
  ASSERT_TRUE(skip_workout_block(running));
  EXPECT_EQ(running.state, WorkoutState::Releasing);
  EXPECT_EQ(running.follow_up, WorkoutState::Completed);
  EXPECT_EQ(running.detail, "课表已完成");

  auto previous = new_workout_session(steady_workout(), "r", WorkoutMode::Erg, t0, 200.0);
  previous.stage_elapsed_s = 12;
  previous.extension_s = 60;
  // On the first block there is no earlier one, so going back restarts it: its clock and its
  // extension are cleared and the stage stays 0.
  EXPECT_TRUE(previous_workout_block(previous));
  EXPECT_EQ(previous.stage, 0u);
  EXPECT_EQ(previous.stage_elapsed_s, 0.0);
  EXPECT_EQ(previous.extension_s, 0u);
  // While the first target is being written the block must not change under it, so the command is
  // refused.
  previous.state = WorkoutState::Arming;
  EXPECT_FALSE(previous_workout_block(previous));
}

TEST(WorkoutEngine, SnapshotShowsStageTimesAndPlannedDuration) {
  auto e = new_workout_session(five_blocks(), "jietaisi", WorkoutMode::Erg, t0, 200.0);
  e.stage = 2;
  // The fractions show that the seconds are cut off and not rounded: 30.6 is shown as 30, and
  // 230.6 as 230.
  e.stage_elapsed_s = 30.6;
  e.elapsed_s = 230.6;
  e.extension_s = 20;
  // JSON has no infinity or NaN. Such values, like a missing reading, must come out as null.
  e.applied_grade = std::numeric_limits<double>::infinity();
  const auto s = workout_snapshot_json(workout_snapshot(e, LiveReadings{std::nan(""), 88.0, std::nullopt}));
  EXPECT_EQ(s["stageElapsed"], 30);
  EXPECT_EQ(s["elapsed"], 230);
  // ceil(230.6 + 100 + 20 - 30.6) + 100 + 100
  EXPECT_EQ(s["duration"], 520);
  // The extension belongs to the block: 100 + 20 s.
  EXPECT_EQ(s["stageDuration"], 120);
  EXPECT_EQ(s["stageName"], "段2");
  EXPECT_EQ(s["plannedTarget"], 100);
  EXPECT_TRUE(s["appliedGradePct"].is_null());
  EXPECT_TRUE(s["trainerPower"].is_null());
  EXPECT_EQ(s["cadence"], 88.0);
  EXPECT_EQ(s["state"], "pedaling");
  EXPECT_EQ(s["busy"], true);
  EXPECT_EQ(s["routeId"], "jietaisi");
  EXPECT_EQ(s.size(), 24u);
  // The first keys in alphabetical order show that the text form is sorted, so it can be compared
  // byte for byte in other tests.
  EXPECT_EQ(s.dump().substr(0, 30), R"({"appliedGradePct":null,"biasP)");
  EXPECT_TRUE(workout_snapshot_json(workout_snapshot(e, std::nullopt))["cadence"].is_null());
}

TEST(WorkoutEngine, IdleSnapshotHasTenKeys) {
  const auto s = workout_snapshot_json(idle_workout_snapshot("jietaisi"));
  EXPECT_EQ(s.dump(),
            R"({"appliedGradePct":null,"busy":false,"detail":"准备就绪 · 连接骑行台后可开始","duration":0,)"
            R"("elapsed":0,"release":null,"routeId":"jietaisi","stage":0,"state":"idle","target":null})");
}

// The JSON form of a running ERG workout and of a slope ride after its stop,
// byte for byte as the interface and the raw log have always had it.
TEST(WorkoutSnapshot, JsonFormOfARunningAndAStoppedWorkout) {
  Instant now = t0;
  auto erg = new_workout_session(steady_workout(600), "jietaisi", WorkoutMode::Erg, now, 200.0);
  // The quotes in the name must come out escaped in the JSON text.
  erg.workout.name = "稳定 \"A\"";
  // The start takes until 1.4 s and the last of the 400 steps falls at 79.8 s, so 78.4 s have been
  // ridden, shown as 78.
  for (int i = 0; i < 400; ++i, now += 200ms) {
    if (auto command = workout_control_step(erg, inputs(pedalling(90, 25)), now))
      apply_trainer_write(erg, *command, ok, now);
  }
  // Skip and bias come after the last step, so the text holds both the old and the new target: 100
  // W was written, while 200 × 0.75 × 1.05 = 157.5 W, rounded to 158, is planned. The duration is
  // the 78.4 s ridden plus 600, rounded up to 679, plus the last 300 s.
  skip_workout_block(erg);
  set_workout_bias(erg, 5);
  EXPECT_EQ(
      workout_snapshot_json(workout_snapshot(erg, LiveReadings{212.5, 88.0, 30.0})).dump(),
      R"({"appliedGradePct":null,"biasPct":105,"busy":true,"cadence":88.0,"detail":"功率课表 · 目标 100 W",)"
      R"("duration":979,"elapsed":78,"endReason":null,"freeWatts":130,"mode":"erg","plannedTarget":158,"release":null,)"
      R"("resuming":false,"routeId":"jietaisi","stage":1,"stageDuration":600,"stageElapsed":0,)"
      R"("stageName":"主段","stageResults":["skipped",null,null],"state":"running","target":100,)"
      R"("trainerPower":212.5,"workoutId":"steady","workoutName":"稳定 \"A\""})");

  now = t0;
  Workout ride;
  ride.id = "slope";
  ride.name = "坡度";
  // A slope ride without blocks must also give a complete snapshot: no stage name, no results and
  // a duration of 0. The free watts are still worked out, as 0.65 × 250 = 162.5 W, rounded to 163.
  auto slope = new_workout_session(ride, "climb", WorkoutMode::Slope, now, 250.0);
  ControlInputs climbing = inputs(LiveReadings{180.0, 85.0, 20.0}, 3.0);
  climbing.remaining_km = 5.0;
  climbing.ftp = 250.0;
  for (int i = 0; i < 100; ++i, now += 200ms) {
    if (auto command = workout_control_step(slope, climbing, now))
      apply_trainer_write(slope, *command, ok, now);
  }
  stop_workout(slope);
  // The first of these steps asks for the release and has it confirmed, which ends the ride; the
  // others show that a stopped engine stays as it is. The applied grade is null again afterwards,
  // since a released trainer holds none.
  for (int i = 0; i < 3; ++i, now += 200ms) {
    if (auto command = workout_control_step(slope, climbing, now))
      apply_trainer_write(slope, *command, ok, now);
  }
  const WorkoutSnapshot stopped = workout_snapshot(slope, std::nullopt);
  EXPECT_EQ(
      workout_snapshot_json(stopped).dump(),
      R"({"appliedGradePct":null,"biasPct":100,"busy":false,"cadence":null,"detail":"用户退出","duration":0,)"
      R"("elapsed":18,"endReason":"rider","freeWatts":163,"mode":"slope","plannedTarget":null,"release":"written",)"
      R"("resuming":false,"routeId":"climb","stage":0,"stageDuration":0,"stageElapsed":0,"stageName":"",)"
      R"("stageResults":[],"state":"stopped","target":null,"trainerPower":null,"workoutId":"slope",)"
      R"("workoutName":"坡度"})");
  EXPECT_FALSE(snapshot_is_busy(stopped));
}

TEST(WorkoutEngine, StageClockCarriesTheRestIntoTheNextBlock) {
  auto e = new_workout_session(five_blocks(), "r", WorkoutMode::Erg, t0, 200.0);
  Instant now = start_running(e, t0);
  // The block lasts 100 s, so a step of 250 ms from 99.9 s crosses its end by 0.15 s. That rest
  // has to count for the next block; dropping it would let the blocks run longer with each change.
  e.stage_elapsed_s = 99.9;
  e.elapsed_s = 99.9;
  e.target = 100;
  e.last_tick = now;
  workout_control_step(e, inputs(pedalling(90, 25)), now + 250ms);
  EXPECT_EQ(e.stage, 1u);
  EXPECT_NEAR(e.stage_elapsed_s, 0.15, 1e-9);
  EXPECT_NEAR(e.elapsed_s, 100.15, 1e-9);
  EXPECT_EQ(e.stage_results[0], "completed");

  // The same crossing in the last block has no next block to go to, so the step itself returns the
  // release and marks the workout finished.
  e.stage = 4;
  e.stage_elapsed_s = 99.9;
  const auto command = workout_control_step(e, inputs(pedalling(90, 25)), now + 500ms);
  ASSERT_TRUE(command);
  EXPECT_TRUE(std::holds_alternative<ReleaseResistance>(*command));
  EXPECT_EQ(e.follow_up, WorkoutState::Completed);
  EXPECT_TRUE(e.finished);
  // No block is left to add, so the duration is the ridden time rounded up to a whole second.
  EXPECT_EQ(workout_snapshot_json(workout_snapshot(e, std::nullopt))["duration"], 101);
}

// --- pedal start ---------------------------------------------------------------

TEST(WorkoutControl, ShortPedallingThenSlowingDoesNotStart) {
  auto e = new_workout_session(recovery_30(), "r", WorkoutMode::Erg, t0, 200.0);
  Instant now = t0;
  // The seven steps cover 1.2 s, just short of the 1.3 s needed. One more at 45 rpm would have
  // started the workout; the step at 35 rpm, below the 40 rpm limit, throws the collected time
  // away.
  for (; now <= t0 + 1200ms; now += 200ms) EXPECT_FALSE(workout_control_step(e, inputs(pedalling(45)), now));
  EXPECT_FALSE(workout_control_step(e, inputs(pedalling(35)), now));
  now += 200ms;
  // The timer starts again with the next steady pedalling.
  for (int i = 0; i < 6; ++i, now += 200ms) EXPECT_FALSE(workout_control_step(e, inputs(pedalling(45)), now));
  EXPECT_EQ(e.state, WorkoutState::Pedaling);
}

TEST(WorkoutControl, FortyRpmHeldForOnePointThreeSecondsWritesTheFirstTargetWithoutSoftStart) {
  auto e = new_workout_session(recovery_30(), "r", WorkoutMode::Erg, t0, 200.0);
  // Exactly 40 rpm counts as pedalling, and the start comes at exactly 1.3 s, no step earlier.
  for (Instant now = t0; now < t0 + 1300ms; now += 100ms)
    EXPECT_FALSE(workout_control_step(e, inputs(pedalling(40.0)), now));
  const auto command = workout_control_step(e, inputs(pedalling(40.0)), t0 + 1300ms);
  ASSERT_TRUE(command);
  ASSERT_TRUE(std::holds_alternative<TargetPower>(*command));
  // A soft start would have asked for only 0.6 × 90 = 54 W. It belongs to resuming, not to the
  // first start.
  EXPECT_EQ(std::get<TargetPower>(*command).watts, 90);  // 0.45 × 200 W
  EXPECT_EQ(e.state, WorkoutState::Arming);
  EXPECT_EQ(e.detail, "正在向骑行台下发起始阻力");
  apply_trainer_write(e, *command, ok, t0 + 1400ms);
  EXPECT_EQ(e.state, WorkoutState::Running);
  EXPECT_EQ(e.detail, "功率课表 · 目标 90 W");
  // The workout clock starts when the write is confirmed, 100 ms after it was asked for, so the
  // wait for the trainer is not counted as riding.
  EXPECT_EQ(e.last_tick, t0 + 1400ms);
  EXPECT_EQ(e.target, 90);
}

TEST(WorkoutControl, ResumeStartsAtSixtyPercentOfTheTarget) {
  auto e = new_workout_session(steady_workout(), "r", WorkoutMode::Erg, t0, 200.0);
  Instant now = start_running(e, t0);
  // The stage is moved by hand to the 150 W block, so that a soft start at 60 % can be told apart
  // from the full target.
  e.stage = 1;  // 150 W
  ASSERT_TRUE(pause_workout(e));
  // The pause only asks for the release; the next step hands out the command, and the state
  // becomes Paused once the write is confirmed.
  auto release = workout_control_step(e, inputs(pedalling(90, 25)), now + 200ms);
  ASSERT_TRUE(release && std::holds_alternative<ReleaseResistance>(*release));
  apply_trainer_write(e, *release, ok, now + 200ms);
  EXPECT_EQ(e.state, WorkoutState::Paused);
  EXPECT_EQ(workout_snapshot_json(workout_snapshot(e, std::nullopt))["release"], "written");
  // Not continued automatically after a rider's pause.
  EXPECT_FALSE(workout_control_step(e, inputs(pedalling(90, 25)), now + 400ms));
  EXPECT_EQ(e.state, WorkoutState::Paused);

  // Resuming goes through pedal detection again, so the first target comes only after another 1.3
  // s of pedalling.
  ASSERT_TRUE(resume_workout(e, now + 1s));
  EXPECT_EQ(workout_snapshot_json(workout_snapshot(e, std::nullopt))["resuming"], true);
  std::optional<TrainerCommand> first;
  Instant at = now + 1s;
  for (; !first && at < now + 5s; at += 200ms) first = workout_control_step(e, inputs(pedalling(90, 25)), at);
  ASSERT_TRUE(first && std::holds_alternative<TargetPower>(*first));
  EXPECT_EQ(std::get<TargetPower>(*first).watts, 90);
  apply_trainer_write(e, *first, ok, at);
  EXPECT_EQ(workout_snapshot_json(workout_snapshot(e, std::nullopt))["resuming"], false);
  // The loop has already moved `at` one step past the command, so `at - 200ms` is the moment the
  // target was asked for. The 4 s ramp counts from there and not from the confirmation.
  EXPECT_EQ(workout_target_watts(e, at - 200ms + 4s), 150);
}

TEST(WorkoutControl, PedalingTimesOutAfterThreeMinutes) {
  auto fresh = new_workout_session(steady_workout(), "r", WorkoutMode::Erg, t0, 200.0);
  // 20 rpm is below the limit, so the pedal timer never starts. A first start that runs out of
  // time fails, since nothing was ridden that could be kept.
  EXPECT_FALSE(workout_control_step(fresh, inputs(pedalling(20)), t0 + 180s));
  EXPECT_EQ(fresh.state, WorkoutState::Failed);
  EXPECT_EQ(fresh.detail, "未收到稳定踏频，请踩动后重试");

  auto resumed = new_workout_session(steady_workout(), "r", WorkoutMode::Erg, t0, 200.0);
  resumed.state = WorkoutState::Paused;
  resumed.automatic_resume = true;
  // The trainer's speed outweighs the cadence: 45 rpm would do, but 0.5 km/h means the rider is
  // not moving.
  workout_control_step(resumed, inputs(pedalling(45, 0.5)), t0);  // speed too low: no continuation
  EXPECT_EQ(resumed.state, WorkoutState::Paused);
  workout_control_step(resumed, inputs(pedalling(45, 5)), t0);
  EXPECT_EQ(resumed.state, WorkoutState::Pedaling);
  EXPECT_EQ(resumed.detail, "踩到 40 rpm 继续课表");
  // A continued workout falls back to Paused instead of failing, which keeps its progress. The
  // automatic continuation is switched off as well, so from here the rider has to resume.
  workout_control_step(resumed, inputs(pedalling(20, 5)), t0 + 180s);
  EXPECT_EQ(resumed.state, WorkoutState::Paused);
  EXPECT_EQ(resumed.detail, "等待踩踏超时 · 课表仍暂停");
  EXPECT_FALSE(resumed.automatic_resume);
}

TEST(WorkoutControl, StandingStillForThreeSecondsPausesWithARelease) {
  auto e = new_workout_session(steady_workout(), "r", WorkoutMode::Erg, t0, 200.0);
  Instant now = start_running(e, t0);
  // 90 rpm but the trainer says 0.5 km/h: not moving.
  EXPECT_FALSE(workout_control_step(e, inputs(pedalling(90, 0.5)), now + 200ms));
  EXPECT_FALSE(workout_control_step(e, inputs(pedalling(90, 0.5)), now + 3100ms));
  // Now 3.0 s have passed. This pause was not asked for by the rider, so automatic_resume is set
  // and riding on continues the workout.
  const auto command = workout_control_step(e, inputs(pedalling(90, 0.5)), now + 3200ms);
  ASSERT_TRUE(command && std::holds_alternative<ReleaseResistance>(*command));
  EXPECT_EQ(e.follow_up, WorkoutState::Paused);
  EXPECT_TRUE(e.automatic_resume);
  EXPECT_EQ(e.detail, "已停车 · 已请求释放阻力");

  // Without a speed report, cadence alone decides.
  auto c = new_workout_session(steady_workout(), "r", WorkoutMode::Erg, t0, 200.0);
  now = start_running(c, t0);
  // The command here is the repeat of the target due 2 s after the last write, not a release: 60
  // rpm counts as moving when no speed is known.
  EXPECT_TRUE(workout_control_step(c, inputs(pedalling(60)), now + 2s));
  EXPECT_EQ(c.state, WorkoutState::Running);
}

TEST(WorkoutControl, SilentTrainerStopsWithARelease) {
  auto e = new_workout_session(steady_workout(), "r", WorkoutMode::Erg, t0, 200.0);
  Instant now = start_running(e, t0);
  // Readings without any value mean a silent trainer. The resistance is released and the workout
  // stops, but finished stays false, so the end of the workout does not end the ride.
  const auto command = workout_control_step(e, inputs(LiveReadings{}), now + 200ms);
  ASSERT_TRUE(command && std::holds_alternative<ReleaseResistance>(*command));
  EXPECT_EQ(e.follow_up, WorkoutState::Stopped);
  EXPECT_EQ(e.detail, "骑行台数据中断");
  EXPECT_FALSE(e.finished);
}

// A stall of the program ends a running workout by its length alone: at 4.5 s
// (the time a reading stays fresh) or more it ends as the program's stall,
// whether the trainer's readings of it were read before the next step or not;
// a shorter one never ends it, also when they were not. A suspended computer,
// whose monotonic clock stood meanwhile, stalls as much as a frozen program.
TEST(WorkoutControl, AStallEndsARunningWorkoutByItsLengthAlone) {
  struct Case {
    const char* name;
    std::int64_t wall_gap_ms;         // from the previous step's end to the next step
    Instant::duration monotonic_gap;  // the same on the monotonic clock
    bool readings_read;               // the trainer's readings of the stall came in first
    const char* reason;               // none: the workout rides on
    int stalled_seconds = 0;
  };
  // The gaps include the normal 200 ms between steps, so a 4 s stall is given as 4200 ms. Both
  // clocks agree except in the last two cases: a suspended computer shows its stall only on the
  // wall clock, and a wall clock set back gives a negative gap that must not count as a stall.
  const Case cases[] = {
      {"steps 200 ms apart, the trainer silent", 200, 200ms, false, "trainer-lost"},
      {"a 4 s stall, readings read", 4200, 4200ms, true, nullptr},
      {"a 4 s stall, readings not read yet", 4200, 4200ms, false, nullptr},
      {"a 4.5 s stall, readings read", 4700, 4700ms, true, "program-stalled", 5},
      {"a 4.5 s stall, readings not read yet", 4700, 4700ms, false, "program-stalled", 5},
      {"a 12 s stall, readings read", 12'200, 12'200ms, true, "program-stalled", 12},
      {"a suspended computer", 12'200, 200ms, false, "program-stalled", 12},
      {"a wall clock set back", -40'000, 200ms, true, nullptr},
  };
  const std::int64_t t = 1'700'000'000'000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto e = new_workout_session(steady_workout(), "r", WorkoutMode::Erg, t0, 200.0);
    Instant now = start_running(e, t0) + 200ms;
    ControlInputs heard = inputs(pedalling(90, 25));
    heard.readings_ms = t;
    // This step gives the engine the wall time the next gap is measured from. It returns nothing
    // because the unchanged target is not due yet.
    ASSERT_FALSE(workout_control_step(e, heard, now));
    ControlInputs after = inputs(c.readings_read ? pedalling(90, 25) : LiveReadings{});
    after.readings_ms = t + c.wall_gap_ms;
    now += c.monotonic_gap;
    const auto command = workout_control_step(e, after, now);
    if (c.reason == nullptr) {
      // After 4.2 s a repeat of the target is due, so a command may well come; only a release
      // would be wrong here.
      EXPECT_FALSE(command && std::holds_alternative<ReleaseResistance>(*command));
      EXPECT_EQ(e.state, WorkoutState::Running);
      continue;
    }
    ASSERT_TRUE(command && std::holds_alternative<ReleaseResistance>(*command));
    apply_trainer_write(e, *command, ok, now);
    EXPECT_EQ(e.state, WorkoutState::Stopped);
    EXPECT_FALSE(e.finished);  // the ride goes on
    const nlohmann::json shown = workout_snapshot_json(workout_snapshot(e, std::nullopt));
    EXPECT_EQ(shown["endReason"], c.reason);
    // The length of the stall is shown only when the program is the cause; for a lost trainer the
    // key must be absent, not 0.
    if (c.stalled_seconds > 0) {
      EXPECT_EQ(shown["stalledSeconds"], c.stalled_seconds);
      EXPECT_EQ(shown["detail"], "程序停顿过，未收到骑行台数据");
    } else {
      EXPECT_FALSE(shown.contains("stalledSeconds"));
      EXPECT_EQ(shown["detail"], "骑行台数据中断");
    }
  }

  // After a short stall a trainer that stays silent is lost once a reading
  // would have gone stale.
  auto e = new_workout_session(steady_workout(), "r", WorkoutMode::Erg, t0, 200.0);
  Instant now = start_running(e, t0) + 200ms;
  ControlInputs silent = inputs(pedalling(90, 25));
  silent.readings_ms = t;
  workout_control_step(e, silent, now);
  silent.readings = LiveReadings{};
  // The first pass is 3 s after the last reading, a stall too short to end the workout. The
  // following steps come 200 ms apart and stay silent, and the bound of 9 s ends the loop if the
  // engine never reacts.
  for (std::int64_t at = t + 3000; at < t + 9000 && e.state == WorkoutState::Running; at += 200) {
    silent.readings_ms = at;
    workout_control_step(e, silent, now += 200ms);
  }
  EXPECT_EQ(e.state, WorkoutState::Releasing);
  EXPECT_EQ(e.end_reason, EndReason::trainer_lost);
  // Steps fall on multiples of 200 ms, so 4.4 s is still within the limit and 4.6 s is the first
  // step beyond it.
  EXPECT_EQ(silent.readings_ms, t + 3000 + 4600);  // the first step more than 4.5 s after the stall
}

TEST(WorkoutControl, UnchangedErgTargetIsRewrittenEveryTwoSeconds) {
  auto e = new_workout_session(free_workout(), "r", WorkoutMode::Erg, t0, 200.0);
  e.free_watts = 200;
  Instant now = start_running(e, t0);
  EXPECT_EQ(e.target, 200);
  // These steps reach 1.8 s after the confirmed write and must stay quiet, so the trainer is not
  // flooded with equal targets.
  for (auto at = now + 200ms; at < now + 2s; at += 200ms)
    EXPECT_FALSE(workout_control_step(e, inputs(pedalling(90, 25)), at));
  auto again = workout_control_step(e, inputs(pedalling(90, 25)), now + 2s);
  ASSERT_TRUE(again);
  apply_trainer_write(e, *again, ok, now + 2s);
  // A changed target does not wait for the 2 s: it goes out 200 ms after the last write.
  ASSERT_TRUE(adjust_free_watts(e, 5));
  const auto changed = workout_control_step(e, inputs(pedalling(90, 25)), now + 2200ms);
  ASSERT_TRUE(changed);
  EXPECT_EQ(std::get<TargetPower>(*changed).watts, 205);
}

TEST(WorkoutControl, FailedTargetWriteTurnsIntoAReleaseAndStop) {
  auto e = new_workout_session(steady_workout(), "r", WorkoutMode::Erg, t0, 200.0);
  Instant now = t0;
  std::optional<TrainerCommand> first;
  for (; !first; now += 200ms) first = workout_control_step(e, inputs(pedalling(90)), now);
  // The very first target fails here, while the engine is still arming. The trainer may have taken
  // it all the same, so the engine asks for a release before it stops.
  apply_trainer_write(e, *first, failed, now);
  EXPECT_EQ(e.state, WorkoutState::Releasing);
  EXPECT_EQ(e.follow_up, WorkoutState::Stopped);
  EXPECT_EQ(e.detail, "骑行台指令写入失败");
  EXPECT_FALSE(e.finished);
}

// Whose end a write's outcome is: a lost link is the trainer's loss, with or
// without a stall; a reply that never came across a stall, or any outcome of
// a write that waited 4.5 s or more while the program did not run, is the
// program's stall; any other failure is the trainer's refusal.
TEST(WorkoutControl, AWriteOutcomeTellsWhoseEndItIs) {
  struct Case {
    const char* name;
    WorkoutMode mode;
    bool running;  // else the first write of the start
    TrainerWriteResult result;
    std::int64_t stalled_ms;
    const char* reason;  // none: the workout rides on
    const char* detail;
  };
  const char* refused_detail = "骑行台指令写入失败";
  const char* stalled_detail = "程序停顿过，未收到骑行台数据";
  const char* lost_detail = "骑行台连接中断";
  // A refusal is an answer, so even a 6 s stall does not change whose end it is. Without a reply,
  // a stall of 2 s is enough to blame the program. A write the trainer took ends the workout only
  // from 4.5 s on, so 4 s rides on and 5 s does not.
  const Case cases[] = {
      {"refused", WorkoutMode::Erg, true, failed, 0, "trainer-refused", refused_detail},
      {"refused across a stall", WorkoutMode::Erg, true, failed, 6000, "trainer-refused", refused_detail},
      {"no reply", WorkoutMode::Erg, true, failure(WriteFailure::no_reply), 0, "trainer-refused",
       refused_detail},
      {"no reply across a stall", WorkoutMode::Erg, true, failure(WriteFailure::no_reply), 2000,
       "program-stalled", stalled_detail},
      {"no reply to a grade across a stall", WorkoutMode::Slope, true, failure(WriteFailure::no_reply), 6400,
       "program-stalled", stalled_detail},
      {"no reply to the first target across a stall", WorkoutMode::Erg, false,
       failure(WriteFailure::no_reply), 5000, "program-stalled", stalled_detail},
      {"the link lost", WorkoutMode::Erg, true, failure(WriteFailure::link_lost), 0, "trainer-lost",
       lost_detail},
      {"the link lost across a stall", WorkoutMode::Erg, true, failure(WriteFailure::link_lost), 12'000,
       "trainer-lost", lost_detail},
      {"taken across a 4 s stall", WorkoutMode::Erg, true, ok, 4000, nullptr, nullptr},
      {"taken across a 12 s stall", WorkoutMode::Erg, true, ok, 12'000, "program-stalled", stalled_detail},
      {"the first grade taken across a 5 s stall", WorkoutMode::Slope, false, ok, 5000, "program-stalled",
       stalled_detail},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto e = new_workout_session(steady_workout(), "r", c.mode, t0, 200.0);
    Instant now = c.running ? start_running(e, t0) : t0;
    std::optional<TrainerCommand> command;
    // A running engine is stepped by 2 s, so the repeat of its target or grade is due at once. A
    // start is stepped by 200 ms until the pedalling time is reached, which makes the command its
    // first write.
    for (int i = 0; i < 20 && !command; ++i)
      command = workout_control_step(e, inputs(pedalling(90, 25)), now += c.running ? 2s : 200ms);
    ASSERT_TRUE(command && !std::holds_alternative<ReleaseResistance>(*command));
    apply_trainer_write(e, *command, c.result, now, c.stalled_ms);
    if (c.reason == nullptr) {
      EXPECT_EQ(e.state, WorkoutState::Running);
      continue;
    }
    EXPECT_EQ(e.state, WorkoutState::Releasing);
    EXPECT_FALSE(e.finished);  // the ride goes on
    // The reason is read from the snapshot only after the release is confirmed, because a stall's
    // end is not shown before that.
    const auto release = workout_control_step(e, inputs(pedalling(90, 25)), now + 200ms);
    ASSERT_TRUE(release && std::holds_alternative<ReleaseResistance>(*release));
    apply_trainer_write(e, *release, ok, now + 200ms);
    const nlohmann::json shown = workout_snapshot_json(workout_snapshot(e, std::nullopt));
    EXPECT_EQ(shown["state"], "stopped");
    EXPECT_EQ(shown["endReason"], c.reason);
    EXPECT_EQ(shown["detail"], c.detail);
    if (shown["endReason"] == "program-stalled") {
      EXPECT_EQ(shown["stalledSeconds"], std::llround(c.stalled_ms / 1000.0));
    } else {
      EXPECT_FALSE(shown.contains("stalledSeconds"));
    }
  }
}

// A stall's end waits for its release to say whose it is: a release that
// finds the link gone tells the trainer's loss, whatever else it meets the
// program's stall; meanwhile no end is told.
TEST(WorkoutControl, AStallsReleaseTellsWhetherTheTrainerWasLostMeanwhile) {
  struct Case {
    const char* name;
    TrainerWriteResult release;
    EndReason reason;
  };
  const Case cases[] = {
      {"released", ok, EndReason::program_stalled},
      {"the release refused", failed, EndReason::program_stalled},
      {"the release unanswered", failure(WriteFailure::no_reply), EndReason::program_stalled},
      {"the link gone", failure(WriteFailure::link_lost), EndReason::trainer_lost},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto e = new_workout_session(steady_workout(), "r", WorkoutMode::Erg, t0, 200.0);
    const Instant now = start_running(e, t0) + 2s;
    const auto target = workout_control_step(e, inputs(pedalling(90, 25)), now);
    ASSERT_TRUE(target);
    // The target was taken, but the write spans a stall of 8 s, which ends the workout. The
    // snapshot still reports no reason, since the release may yet show that the link was gone.
    apply_trainer_write(e, *target, ok, now, 8000);
    EXPECT_EQ(workout_snapshot(e, std::nullopt).end_reason, EndReason::none);
    const auto release = workout_control_step(e, inputs(pedalling(90, 25)), now + 200ms);
    ASSERT_TRUE(release && std::holds_alternative<ReleaseResistance>(*release));
    // The first outcome of the release settles the reason, even when that release failed and will
    // be tried again.
    apply_trainer_write(e, *release, c.release, now + 200ms);
    EXPECT_EQ(e.end_reason, c.reason);
    // Later attempts of that release change nothing.
    apply_trainer_write(e, *release, failure(WriteFailure::link_lost), now + 400ms);
    EXPECT_EQ(e.end_reason, c.reason);
  }
}

TEST(WorkoutControl, ThreeFailedReleasesLeaveReleaseUnconfirmedAndStopRetries) {
  auto e = new_workout_session(steady_workout(), "r", WorkoutMode::Erg, t0, 200.0);
  Instant now = start_running(e, t0);
  stop_workout(e);
  // Each failed attempt leaves the engine releasing, and the next step asks again. After the third
  // it gives up: no more commands are returned, and the snapshot is no longer busy, so the rider
  // can act.
  for (int attempt = 1; attempt <= 3; ++attempt) {
    now += 200ms;
    const auto command = workout_control_step(e, inputs(pedalling(90)), now);
    ASSERT_TRUE(command && std::holds_alternative<ReleaseResistance>(*command)) << attempt;
    apply_trainer_write(e, *command, failed, now);
  }
  EXPECT_EQ(e.state, WorkoutState::ReleaseUnconfirmed);
  EXPECT_EQ(e.detail, "未能确认释放阻力，请停止踩踏，重连后点击退出重试");
  const auto s = workout_snapshot_json(workout_snapshot(e, std::nullopt));
  EXPECT_EQ(s["release"], "unconfirmed");
  EXPECT_EQ(s["busy"], false);
  EXPECT_FALSE(workout_control_step(e, inputs(pedalling(90)), now + 200ms));

  // A stop tries again: two failures, then success takes the follow-up state.
  stop_workout(e);
  // The count began again at the stop, so two failures are allowed before the third attempt
  // succeeds. The stop kept the follow-up state, and the release then leads to Stopped.
  for (int attempt = 1; attempt <= 3; ++attempt) {
    const auto command = workout_control_step(e, inputs(pedalling(90)), now);
    ASSERT_TRUE(command);
    apply_trainer_write(e, *command, attempt < 3 ? failed : ok, now);
  }
  EXPECT_EQ(e.state, WorkoutState::Stopped);
  EXPECT_EQ(workout_snapshot_json(workout_snapshot(e, std::nullopt))["release"], "written");
}

// A release the trainer's connection wrote once it came back leads where the
// unconfirmed one was meant to; an engine in any other state is left alone.
TEST(WorkoutControl, AReleaseConfirmedAfterReconnectionTakesTheFollowUpState) {
  for (const WorkoutState follow_up : {WorkoutState::Stopped, WorkoutState::Paused}) {
    auto e = new_workout_session(steady_workout(), "r", WorkoutMode::Erg, t0, 200.0);
    Instant now = start_running(e, t0);
    if (follow_up == WorkoutState::Paused)
      ASSERT_TRUE(pause_workout(e));
    else
      stop_workout(e);
    // The failures are applied directly, without asking the control step for each command; the
    // engine counts the outcomes, not the requests.
    for (int attempt = 1; attempt <= 3; ++attempt) apply_trainer_write(e, ReleaseResistance{}, failed, now);
    ASSERT_EQ(e.state, WorkoutState::ReleaseUnconfirmed);
    const bool finished = e.finished;

    ASSERT_TRUE(confirm_owed_release(e));
    EXPECT_EQ(e.state, follow_up);
    EXPECT_EQ(e.finished, finished);
    EXPECT_EQ(workout_snapshot_json(workout_snapshot(e, std::nullopt))["release"], "written");
    // The release is owed only once. A second confirmation answers false and must not move the
    // engine out of the state it has reached.
    EXPECT_FALSE(confirm_owed_release(e));
    EXPECT_EQ(e.state, follow_up);
  }
}

// What ended a workout is decided once, when it ends: a release that the
// trainer confirms only after reconnecting, or a stop that retries it, keeps
// the reason, whatever the status line says by then.
TEST(WorkoutControl, TheEndReasonIsTheFirstEndDecided) {
  // Three release writes fail, leaving the release owed.
  const auto miss_release = [](WorkoutEngine& e, Instant now) {
    // An ASSERT in a lambda leaves only the lambda, so a case that fails here still runs on to the
    // checks after it.
    for (int attempt = 1; attempt <= 3; ++attempt) apply_trainer_write(e, ReleaseResistance{}, failed, now);
    ASSERT_EQ(e.state, WorkoutState::ReleaseUnconfirmed);
  };
  // The release the control step asks for next, confirmed.
  const auto release = [](WorkoutEngine& e, const ControlInputs& in, Instant now) {
    const auto command = workout_control_step(e, in, now);
    ASSERT_TRUE(command && std::holds_alternative<ReleaseResistance>(*command));
    apply_trainer_write(e, *command, ok, now);
  };
  ControlInputs lap_end = inputs(pedalling(90, 20));
  // Ten centimetres are left, which the engine already takes as the end of the route.
  lap_end.remaining_km = 0.0001;
  struct Case {
    const char* name;
    WorkoutMode mode;
    std::function<void(WorkoutEngine&, Instant)> ride;  // from running
    WorkoutState state;
    EndReason reason;
  };
  const Case cases[] = {
      {"stopped by the rider", WorkoutMode::Erg,
       [&](WorkoutEngine& e, Instant now) {
         stop_workout(e);
         release(e, inputs(pedalling(90, 25)), now);
       },
       WorkoutState::Stopped, EndReason::rider},
      {"the last block skipped", WorkoutMode::Erg,
       [&](WorkoutEngine& e, Instant now) {
         // The workout has three blocks, so the third skip goes past the last one and completes
         // it.
         for (int i = 0; i < 3; ++i) ASSERT_TRUE(skip_workout_block(e));
         release(e, inputs(pedalling(90, 25)), now);
       },
       WorkoutState::Completed, EndReason::workout_done},
      {"the slope lap end", WorkoutMode::Slope,
       [&](WorkoutEngine& e, Instant now) { release(e, lap_end, now); }, WorkoutState::Completed,
       EndReason::route_end},
      {"the slope lap end, released once the trainer is back", WorkoutMode::Slope,
       [&](WorkoutEngine& e, Instant now) {
         // This step already decides the end of the route. The command it returns is dropped, and
         // the three failed writes that follow leave its release owed.
         ASSERT_TRUE(workout_control_step(e, lap_end, now));
         miss_release(e, now);
         ASSERT_TRUE(confirm_owed_release(e));
         EXPECT_EQ(e.detail, "骑行台重连后已释放阻力");
       },
       WorkoutState::Completed, EndReason::route_end},
      {"the slope lap end, released by the rider's retry", WorkoutMode::Slope,
       [&](WorkoutEngine& e, Instant now) {
         ASSERT_TRUE(workout_control_step(e, lap_end, now));
         miss_release(e, now);
         // The retry changes the final state to Stopped, since it is the rider's stop that gets
         // the release through, but the reason stays with the end of the route that came first.
         stop_workout(e);
         release(e, lap_end, now);
       },
       WorkoutState::Stopped, EndReason::route_end},
      {"a silent trainer, released once it is back", WorkoutMode::Erg,
       [&](WorkoutEngine& e, Instant now) {
         ASSERT_TRUE(workout_control_step(e, inputs(LiveReadings{}), now));
         miss_release(e, now);
         ASSERT_TRUE(confirm_owed_release(e));
       },
       WorkoutState::Stopped, EndReason::trainer_lost},
      {"a refused target", WorkoutMode::Erg,
       [&](WorkoutEngine& e, Instant now) {
         apply_trainer_write(e, TargetPower{150}, failed, now);
         release(e, inputs(pedalling(90, 25)), now);
       },
       WorkoutState::Stopped, EndReason::trainer_refused},
      {"a pause whose release came late, then the rider's stop", WorkoutMode::Erg,
       [&](WorkoutEngine& e, Instant now) {
         ASSERT_TRUE(pause_workout(e));
         miss_release(e, now);
         ASSERT_TRUE(confirm_owed_release(e));
         // A pause is not an end, even when its release came late, so no reason is recorded and
         // the later stop can still set the rider's.
         EXPECT_EQ(workout_snapshot(e, std::nullopt).end_reason, EndReason::none);
         stop_workout(e);
       },
       WorkoutState::Stopped, EndReason::rider},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto e = new_workout_session(steady_workout(), "r", c.mode, t0, 200.0);
    const Instant now = start_running(e, t0) + 200ms;
    EXPECT_EQ(workout_snapshot(e, std::nullopt).end_reason, EndReason::none);
    c.ride(e, now);
    EXPECT_EQ(e.state, c.state);
    const WorkoutSnapshot shown = workout_snapshot(e, std::nullopt);
    EXPECT_EQ(shown.end_reason, c.reason);
    // The JSON name is compared with end_reason_name, so the two cannot drift apart; value()
    // throws if a reason that should be shown has no name.
    EXPECT_EQ(workout_snapshot_json(shown)["endReason"], std::string(end_reason_name(c.reason).value()));
  }

  auto never_pedalled = new_workout_session(steady_workout(), "r", WorkoutMode::Erg, t0, 200.0);
  // A start that times out before any pedalling is an end with its own reason, and no release is
  // needed for it.
  workout_control_step(never_pedalled, inputs(pedalling(20)), t0 + 180s);
  EXPECT_EQ(never_pedalled.state, WorkoutState::Failed);
  EXPECT_EQ(workout_snapshot_json(workout_snapshot(never_pedalled, std::nullopt))["endReason"],
            "not-started");
}

// --- slope -------------------------------------------------------------------------

TEST(WorkoutControl, SlopeGradeApproachesTheRoadByOnePointPerWrite) {
  auto e = new_workout_session(steady_workout(), "r", WorkoutMode::Slope, t0, 200.0);
  Instant now = start_running(e, t0);
  EXPECT_EQ(e.applied_grade, 0.0);
  EXPECT_EQ(e.detail, "坡度模拟 · 已下发 0%");
  std::vector<double> written;
  std::vector<Instant> at;
  // The 60 steps cover 12 s. Nine writes of one point each need at least 9 × 750 ms, and the
  // repeat comes 2 s after the last of them.
  for (int i = 1; i <= 60; ++i) {
    now += 200ms;
    if (auto command = workout_control_step(e, inputs(pedalling(90, 20), 9.0), now)) {
      written.push_back(std::get<TrackResistance>(*command).grade_pct);
      at.push_back(now);
      apply_trainer_write(e, *command, ok, now);
    }
  }
  ASSERT_GE(written.size(), 10u);
  for (std::size_t i = 0; i < 9; ++i) EXPECT_EQ(written[i], static_cast<double>(i + 1));
  // Steps come every 200 ms, so a limit of 750 ms in practice means at least 800 ms between two
  // writes.
  for (std::size_t i = 1; i < 9; ++i) EXPECT_GE(at[i] - at[i - 1], 750ms);
  // Once reached, the same grade is repeated every 2 s.
  EXPECT_EQ(written[9], 9.0);
  EXPECT_EQ(at[9] - at[8], 2s);
  EXPECT_EQ(e.detail, "坡度模拟 · 已下发 9%");
}

TEST(WorkoutControl, SlopeDifficultyShapesTheGrade) {
  struct Case {
    double road, difficulty, applied, expected;
  };
  // Climbs are scaled by the difficulty, 9 × 50 % = 4.5, and descents by what is left of 200 %: −6
  // × 150 % = −9, and at 200 % the descent is flat. The result is held to one point from the
  // applied grade and to 15 %, so 20 from 14.5 gives 15.0 and not 15.5. It is rounded to
  // hundredths, as 1.555 to 1.56.
  const Case cases[] = {
      {9.0, 50, 4.0, 4.5},     {-6.0, 50, -8.5, -9.0}, {-6.0, 200, 0.0, 0.0},   {20.0, 100, 14.5, 15.0},
      {-0.004, 100, 0.0, 0.0}, {9.0, 100, 0.0, 1.0},   {1.555, 100, 1.0, 1.56},
  };
  for (const auto& c : cases) {
    const double g = slope_grade_to_write(c.road, c.difficulty, c.applied);
    EXPECT_EQ(g, c.expected) << c.road << " at " << c.difficulty;
    // Minus zero equals zero in the check above, so the sign bit has to be tested on its own.
    // Rounding −0.004 would otherwise leave a grade that prints as −0.
    EXPECT_FALSE(std::signbit(g) && g == 0.0);
  }
  // Before the first write there is no applied grade to approach from; the rounding must avoid
  // minus zero there too.
  EXPECT_FALSE(std::signbit(slope_grade_to_write(-0.004, 100, std::nullopt)));
}

TEST(WorkoutControl, SlopeAtTheRouteEndFailsTheStartOrCompletesTheRide) {
  auto e = new_workout_session(steady_workout(), "r", WorkoutMode::Slope, t0, 200.0);
  auto in = inputs(pedalling(90, 20));
  in.remaining_km = 0.0001;
  // The last step, at 1.4 s, is the one that would have started the ride. The engine fails there
  // without a write, so there is nothing to release.
  for (Instant now = t0; now <= t0 + 1400ms; now += 200ms) EXPECT_FALSE(workout_control_step(e, in, now));
  EXPECT_EQ(e.state, WorkoutState::Failed);
  EXPECT_EQ(e.detail, "已到路线终点，请在右侧「本次记录」中新建记录");

  auto running = new_workout_session(steady_workout(), "r", WorkoutMode::Slope, t0, 200.0);
  Instant now = start_running(running, t0);
  // For a running ride the same distance is a proper end: it is released first and then completed,
  // and finished is set, unlike after a lost trainer.
  const auto command = workout_control_step(running, in, now + 200ms);
  ASSERT_TRUE(command && std::holds_alternative<ReleaseResistance>(*command));
  EXPECT_EQ(running.follow_up, WorkoutState::Completed);
  EXPECT_EQ(running.detail, "到达路线终点");
  EXPECT_TRUE(running.finished);
}

TEST(WorkoutControl, SlopePauseContinuesWhenTheRiderMovesAgain) {
  auto e = new_workout_session(steady_workout(), "r", WorkoutMode::Slope, t0, 200.0);
  Instant now = start_running(e, t0);
  // Two steps are enough for the standing time: it begins at 200 ms and reaches 3 s at 3200 ms.
  workout_control_step(e, inputs(pedalling(0, 0)), now + 200ms);
  const auto release = workout_control_step(e, inputs(pedalling(0, 0)), now + 3200ms);
  ASSERT_TRUE(release);
  EXPECT_EQ(e.detail, "坡度模拟已暂停 · 移动后自动继续");
  apply_trainer_write(e, *release, ok, now + 3200ms);
  EXPECT_EQ(e.state, WorkoutState::Paused);
  // The rider's movement brings the paused ride back to pedal detection, and the timer starts in
  // this same step. At 5.3 s the 1.3 s are complete, and the grade is written again.
  EXPECT_FALSE(workout_control_step(e, inputs(pedalling(80, 12)), now + 4s));
  const auto rearm = workout_control_step(e, inputs(pedalling(80, 12)), now + 5300ms);
  ASSERT_TRUE(rearm && std::holds_alternative<TrackResistance>(*rearm));
  EXPECT_EQ(e.state, WorkoutState::Arming);
  apply_trainer_write(e, *rearm, ok, now + 5300ms);
  EXPECT_EQ(e.state, WorkoutState::Running);
}

// The inputs of a step while the disk has not yet taken the trainer's hold marker.
ControlInputs marker_not_on_disk(ControlInputs in) {
  in.hold_marker_on_disk = false;
  return in;
}

// Until the trainer's hold marker is on the disk a start stays arming, its
// first target unwritten, and says why; the target goes out once it is.
TEST(WorkoutControl, TheFirstTargetWaitsInArmingForTheHoldMarker) {
  auto e = new_workout_session(recovery_30(), "r", WorkoutMode::Erg, t0, 200.0);
  const auto marker_held = marker_not_on_disk(inputs(pedalling(90, 25)));
  Instant now = t0;
  // Arming begins at 1.4 s, and the last of these steps is at 10.8 s. A wait of more than 9 s must
  // therefore still be within the limit, and pedalling on does not get the target written early.
  for (; now < t0 + 11s; now += 200ms) EXPECT_FALSE(workout_control_step(e, marker_held, now));
  EXPECT_EQ(e.state, WorkoutState::Arming);
  EXPECT_EQ(e.detail, "正在等待磁盘写入骑行台安全标记");
  EXPECT_EQ(workout_snapshot_json(workout_snapshot(e, std::nullopt))["waitReason"], "hold-marker");

  // The default inputs say that the marker is on the disk. The waiting start goes on in this step,
  // without a new count of the pedalling time.
  const auto command = workout_control_step(e, inputs(pedalling(90, 25)), now);
  ASSERT_TRUE(command && std::holds_alternative<TargetPower>(*command));
  EXPECT_EQ(std::get<TargetPower>(*command).watts, 90);
  apply_trainer_write(e, *command, ok, now);
  EXPECT_EQ(e.state, WorkoutState::Running);
  EXPECT_FALSE(workout_snapshot_json(workout_snapshot(e, std::nullopt)).contains("waitReason"));
}

// A hold marker the disk does not take within its bound ends the workout,
// named, and nothing that sets resistance is written meanwhile: a start
// (ERG or slope) fails without a write, a running slope ride stops with a
// release, which never waits for the marker.
TEST(WorkoutControl, AHoldMarkerThatNeverLandsEndsTheWorkoutWithoutATarget) {
  for (const WorkoutMode mode : {WorkoutMode::Erg, WorkoutMode::Slope}) {
    SCOPED_TRACE(mode == WorkoutMode::Erg ? "erg start" : "slope start");
    auto e = new_workout_session(steady_workout(), "r", mode, t0, 200.0);
    const auto marker_held = marker_not_on_disk(inputs(pedalling(90, 25)));
    Instant now = t0;
    // The expected state changes at 1.3 s: before that the rider has not pedalled long enough, and
    // afterwards the start waits for the marker. No step up to the limit may return a command.
    for (; now < t0 + 1300ms + hold_marker_wait_limit; now += 200ms) {
      EXPECT_FALSE(workout_control_step(e, marker_held, now));
      ASSERT_EQ(e.state, now < t0 + 1300ms ? WorkoutState::Pedaling : WorkoutState::Arming);
    }
    // The previous step was still arming, so the start fails just when the limit is used up. No
    // command comes back, because no resistance was set that would need a release.
    EXPECT_FALSE(workout_control_step(e, marker_held, now));
    EXPECT_EQ(e.state, WorkoutState::Failed);
    EXPECT_EQ(e.end_reason, EndReason::hold_marker_unwritten);
    EXPECT_EQ(e.detail, "磁盘未能写入骑行台安全标记，未下发阻力");
    EXPECT_EQ(workout_snapshot_json(workout_snapshot(e, std::nullopt))["endReason"], "hold-marker-unwritten");
  }

  auto running = new_workout_session(steady_workout(), "r", WorkoutMode::Slope, t0, 200.0);
  Instant now = start_running(running, t0);
  // The road now rises by 3 % while 0 % is applied, so grade writes would be due. The loop stops
  // at the first command, and that one has to be the release, which shows that none of them went
  // out.
  const auto marker_gone = marker_not_on_disk(inputs(pedalling(90, 20), 3.0));
  const Instant gone_at = now + 200ms;
  std::optional<TrainerCommand> release;
  for (now = gone_at; !release && now < gone_at + 12s; now += 200ms)
    release = workout_control_step(running, marker_gone, now);
  ASSERT_TRUE(release && std::holds_alternative<ReleaseResistance>(*release));
  // The loop has added one step after the release was returned, so `now - 200ms` is when it was
  // asked for. It must not come before the full waiting time has passed.
  EXPECT_GE(now - 200ms, gone_at + hold_marker_wait_limit);
  EXPECT_EQ(running.follow_up, WorkoutState::Stopped);
  EXPECT_EQ(running.end_reason, EndReason::hold_marker_unwritten);

  auto stopped = new_workout_session(steady_workout(), "r", WorkoutMode::Erg, t0, 200.0);
  const auto marker_held = marker_not_on_disk(inputs(pedalling(90, 25)));
  for (now = t0; stopped.state != WorkoutState::Arming; now += 200ms)
    ASSERT_FALSE(workout_control_step(stopped, marker_held, now));
  // The rider stops while the start still waits for the marker. The release must go out in the
  // next step although the marker is missing, since only commands that set resistance depend on
  // it.
  stop_workout(stopped);
  const auto stop_release = workout_control_step(stopped, marker_held, now);
  ASSERT_TRUE(stop_release && std::holds_alternative<ReleaseResistance>(*stop_release));
}

TEST(WorkoutControl, SwitchToErgWithoutPedallingPausesAndSoftStartsLater) {
  auto e = new_workout_session(steady_workout(), "r", WorkoutMode::Slope, t0, 200.0);
  Instant now = start_running(e, t0);
  ASSERT_TRUE(switch_workout_mode(e, WorkoutMode::Erg, now));
  EXPECT_EQ(e.detail, "正在切换训练模式");
  // The first switch is still being carried out, so a second one is refused.
  EXPECT_FALSE(switch_workout_mode(e, WorkoutMode::Erg, now));
  // At 20 rpm the rider is moving but below the 40 rpm an ERG target needs. The switch therefore
  // ends in a pause with a release, and automatic_resume lets the workout go on once the rider
  // pedals.
  const auto command = workout_control_step(e, inputs(LiveReadings{0.0, 20.0, 10.0}), now + 200ms);
  ASSERT_TRUE(command && std::holds_alternative<ReleaseResistance>(*command));
  EXPECT_EQ(e.detail, "请踩动后继续课表");
  EXPECT_TRUE(e.automatic_resume);
}

}  // namespace
}  // namespace torvi::native_workout
