// The control tick runs five times a second for the whole ride and rebuilds
// the snapshot every time: one step of the engine and one snapshot of a
// structured workout should cost microseconds, not milliseconds.
#include <benchmark/benchmark.h>

#include <chrono>

#include "app/native_workout/workout_engine.hpp"

namespace {

using namespace std::chrono_literals;
using namespace torvi::native_workout;

Workout intervals() {
  Workout w;
  w.id = "vo2-5x3";
  w.name = "最大摄氧 5×3";
  w.blocks.push_back({"热身", 600, 0.5, 0.75});
  for (int i = 0; i < 5; ++i) {
    w.blocks.push_back({"强度 " + std::to_string(i + 1), 180, 1.15, 1.15});
    w.blocks.push_back({"恢复", 180, 0.5, 0.5});
  }
  w.blocks.push_back({"冷身", 600, 0.6, 0.45});
  // The duration has to match the blocks: 600 + 5 × (180 + 180) + 600 = 3000 s.
  for (const auto& b : w.blocks) w.duration += b.seconds;
  return w;
}

// Moves the caller's clock forward as it steps, so the caller's next step carries on from the same
// moment. It tries at most 10 ticks, 2 s of ride time, and stops as soon as the engine is running.
WorkoutEngine running_engine(Instant& now) {
  WorkoutEngine e = new_workout_session(intervals(), "jietaisi", WorkoutMode::Erg, now, 250.0);
  ControlInputs in;
  in.readings = {200.0, 90.0, 30.0};
  for (int i = 0; i < 10 && e.state != WorkoutState::Running; ++i) {
    now += 200ms;
    // Each command is answered at once with a default write result, standing in for the trainer's
    // reply.
    if (auto c = workout_control_step(e, in, now)) apply_trainer_write(e, *c, TrainerWriteResult{}, now);
  }
  return e;
}

void BM_ErgControlStep(benchmark::State& state) {
  Instant now{std::chrono::hours(1)};
  WorkoutEngine e = running_engine(now);
  ControlInputs in;
  in.ftp = 250.0;
  in.readings = {200.0, 90.0, 30.0};
  for (auto _ : state) {
    // 200 ms a pass is the real tick rate, so the 3000 s workout is used up after about 15 000
    // passes.
    now += 200ms;
    auto command = workout_control_step(e, in, now);
    if (command) apply_trainer_write(e, *command, TrainerWriteResult{}, now);
    benchmark::DoNotOptimize(command);
    // Once the workout is over, a fresh engine takes its place with the timer stopped; otherwise
    // later passes would time a finished workout.
    if (e.state != WorkoutState::Running) {
      state.PauseTiming();
      e = running_engine(now);
      state.ResumeTiming();
    }
  }
}
BENCHMARK(BM_ErgControlStep);

void BM_WorkoutSnapshot(benchmark::State& state) {
  Instant now{std::chrono::hours(1)};
  // The engine is const and never stepped, so each pass renders the same state, both the snapshot
  // and its JSON.
  const WorkoutEngine e = running_engine(now);
  const std::optional<LiveReadings> readings = LiveReadings{200.0, 90.0, 30.0};
  for (auto _ : state) {
    auto snapshot = workout_snapshot_json(workout_snapshot(e, readings));
    benchmark::DoNotOptimize(snapshot);
  }
}
BENCHMARK(BM_WorkoutSnapshot);

}  // namespace
