/*
 * Builds the workout list afresh for a given route and offers it as objects, as JSON or by id
 * lookup. A block holds a length in seconds and a target, as a fraction of FTP, that moves
 * linearly from start to end. Most workouts pass through `make_workout`, which derives duration
 * and load estimates from the blocks; the free one skips it and gets no estimate. Only the last
 * entry depends on the route, and nothing is cached between calls.
 */
#include "app/native_workout/workout_catalog.hpp"

#include <algorithm>
#include <optional>
#include <string>

#include "app/routes/ride_physics.hpp"
#include "app/support/json_null.hpp"
#include "app/support/normalized_power.hpp"

namespace torvi::native_workout {
namespace {

constexpr int route_segments = 5;
// Tied to the factor 0.125 (1/8) that turns the sum of samples into a mean; change both together.
constexpr int grade_samples_per_segment = 8;
// Five segments of 240 s plus 300 s at each end make the route workout 1800 s long, whatever the
// distance.
constexpr std::uint64_t route_segment_seconds = 240;

WorkoutBlock block(std::string_view name, std::uint64_t seconds, double start, double end) {
  return WorkoutBlock{std::string(name), seconds, start, end};
}

std::uint64_t total_seconds(const std::vector<WorkoutBlock>& blocks) {
  std::uint64_t total = 0;
  for (const auto& b : blocks) total += b.seconds;
  return total;
}

// Intensity factor as normalised power of the per-second target, which is a
// fraction of FTP; training stress from it and the duration.
void estimate(Workout& workout) {
  NormalizedPowerAccumulator targets;
  for (const auto& b : workout.blocks) {
    for (std::uint64_t k = 0; k < b.seconds; ++k) {
      // Each second takes the target at its start, so a ramp stops just short of `end`: 300 s from
      // 0.5 to 0.65 finishes at 0.6495. A block of zero seconds never enters the loop, so nothing
      // divides by zero.
      const double progress = std::min(static_cast<double>(k) / static_cast<double>(b.seconds), 1.0);
      targets.add(b.start + (b.end - b.start) * progress);
    }
  }
  const std::optional<double> intensity = targets.watts();
  // Without a value from the accumulator both estimates keep what the Workout was created with.
  if (!intensity) return;
  workout.est_if = *intensity;
  // Stress is 100 × hours × intensity², and 100 / 3600 is 1 / 36. One hour at 0.7 gives 0.49 ×
  // 3600 / 36 = 49.
  workout.est_tss = *intensity * *intensity * static_cast<double>(total_seconds(workout.blocks)) / 36.0;
}

Workout make_workout(std::string_view id, std::string_view name, std::vector<WorkoutBlock> blocks) {
  Workout workout;
  workout.id = std::string(id);
  workout.name = std::string(name);
  // Summed before the blocks are moved away on the next line; the other order would read an
  // emptied vector.
  workout.duration = total_seconds(blocks);
  workout.blocks = std::move(blocks);
  estimate(workout);
  return workout;
}

Workout free_erg_workout() {
  Workout workout;
  workout.id = std::string(free_erg_workout_id);
  workout.name = "自由恒功率";
  workout.blocks = {block("自由恒功率", 0, 0.65, 0.65)};
  workout.duration = 0;
  return workout;
}

// Five segments of the route, each ridden for four minutes at a fraction that
// follows its mean grade: 0.65 on the flat, 3.5 points of FTP per percent.
Workout route_derived_workout(const routes::Route& route) {
  std::vector<WorkoutBlock> blocks;
  blocks.push_back(block("热身", 300, 0.5, 0.65));
  const double d = route.distance_km;
  for (int n = 0; n < route_segments; ++n) {
    const double start = static_cast<double>(n) * d / route_segments;
    const double length =
        static_cast<double>(n + 1) * d / route_segments - static_cast<double>(n) * d / route_segments;
    double sum = 0.0;
    for (int k = 0; k < grade_samples_per_segment; ++k) {
      // Samples sit in the middle of eight equal parts. On a 20 km route the first segment is 4 km
      // long and is sampled at 0.25, 0.75 and so on up to 3.75 km, never on a segment boundary.
      const double point = start + (static_cast<double>(k) + 0.5) * length / grade_samples_per_segment;
      sum += routes::route_grade_at(route, point, 1);
    }
    const double mean = sum * 0.125;
    // A mean of 4 % gives 0.65 + 0.14 = 0.79. The limits take hold above roughly 8.6 % and below
    // roughly -2.9 %, so steep routes stay between 0.55 and 0.95.
    const double fraction = std::clamp(0.65 + 0.035 * mean, 0.55, 0.95);
    blocks.push_back(block("路线段 " + std::to_string(n + 1), route_segment_seconds, fraction, fraction));
  }
  blocks.push_back(block("冷身", 300, 0.6, 0.45));
  return make_workout(route_derived_workout_id, "随路线地形", std::move(blocks));
}

}  // namespace

// `warm_minutes` is spent twice, on the warm-up and on the cool-down, so 5 and 35 make 45 minutes
// in total.
Workout build_steady_workout(std::string_view id, std::string_view name, std::uint64_t warm_minutes,
                             std::uint64_t main_minutes, double fraction) {
  return make_workout(
      id, name,
      {block("热身", warm_minutes * 60, 0.5, 0.65), block("有氧耐力", main_minutes * 60, fraction, fraction),
       block("冷身", warm_minutes * 60, 0.65, 0.5)});
}

Workout build_interval_workout(std::string_view id, std::string_view name, const WorkoutBlock& warm_up,
                               std::uint64_t repetitions, const WorkoutBlock& work,
                               const WorkoutBlock& recovery, const WorkoutBlock& cool_down) {
  std::vector<WorkoutBlock> blocks;
  blocks.push_back(warm_up);
  // Zero repetitions count as one. Recovery goes only between work blocks, never before the
  // cool-down: three repetitions of 600 s with 180 s recoveries and 360 s at each end give 2880 s.
  for (std::uint64_t r = 1; r <= std::max<std::uint64_t>(repetitions, 1); ++r) {
    if (r > 1) blocks.push_back(recovery);
    WorkoutBlock numbered = work;
    // The number goes on a copy, so each repetition starts from the plain name and gets a single
    // suffix.
    numbered.name = work.name + " " + std::to_string(r);
    blocks.push_back(std::move(numbered));
  }
  blocks.push_back(cool_down);
  return make_workout(id, name, std::move(blocks));
}

std::vector<Workout> builtin_workouts(const routes::Route& route) {
  std::vector<Workout> workouts;
  // Matches the eight entries pushed below; adding one more would only cost a reallocation.
  workouts.reserve(8);
  workouts.push_back(free_erg_workout());
  workouts.push_back(make_workout(
      "recovery-30", "恢复骑 30",
      {block("热身", 300, 0.45, 0.55), block("轻松踩踏", 1200, 0.55, 0.55), block("冷身", 300, 0.55, 0.45)}));
  workouts.push_back(build_steady_workout("endurance-45", "有氧耐力 45", 5, 35, 0.68));
  workouts.push_back(build_steady_workout("endurance-60", "有氧耐力 60", 6, 48, 0.70));
  workouts.push_back(build_interval_workout("sweet-spot-3x10", "甜区 3×10", block("热身", 360, 0.5, 0.75), 3,
                                            block("甜区", 600, 0.89, 0.89), block("恢复", 180, 0.55, 0.55),
                                            block("冷身", 360, 0.65, 0.45)));
  workouts.push_back(build_interval_workout("threshold-2x12", "阈值 2×12", block("热身", 480, 0.5, 0.8), 2,
                                            block("阈值", 720, 0.97, 0.97), block("恢复", 240, 0.55, 0.55),
                                            block("冷身", 360, 0.65, 0.45)));
  workouts.push_back(build_interval_workout("vo2-5x3", "VO₂max 5×3", block("热身", 480, 0.5, 0.75), 5,
                                            block("间歇", 180, 1.12, 1.12), block("恢复", 180, 0.55, 0.55),
                                            block("冷身", 420, 0.6, 0.45)));
  workouts.push_back(route_derived_workout(route));
  return workouts;
}

nlohmann::json workout_summary_json(std::span<const Workout> workouts) {
  // Created as arrays from the start, so an empty catalog or block list comes out as [] and not as
  // null.
  auto list = nlohmann::json::array();
  for (const auto& workout : workouts) {
    auto blocks = nlohmann::json::array();
    for (const auto& b : workout.blocks) {
      // JSON has no form for NaN or infinity, hence the wrapper on the floating-point fields; the
      // integer seconds go in directly.
      blocks.push_back({{"name", b.name},
                        {"seconds", b.seconds},
                        {"start", finite_or_null(b.start)},
                        {"end", finite_or_null(b.end)}});
    }
    nlohmann::json entry = nlohmann::json::object();
    entry["id"] = workout.id;
    entry["name"] = workout.name;
    entry["blocks"] = std::move(blocks);
    entry["duration"] = workout.duration;
    entry["estIf"] = finite_or_null(workout.est_if);
    entry["estTss"] = finite_or_null(workout.est_tss);
    list.push_back(std::move(entry));
  }
  return list;
}

// The result points into the caller's storage and is valid only as long as that lives, so don't
// pass a temporary catalog and keep the pointer. The first match wins; an unknown id gives null.
const Workout* find_workout(std::span<const Workout> catalog, std::string_view id) {
  const auto it = std::find_if(catalog.begin(), catalog.end(), [&](const Workout& w) { return w.id == id; });
  return it == catalog.end() ? nullptr : &*it;
}

// A missing id and an unknown one both give nullopt. The catalog is rebuilt for each call that has
// an id and dies on return, so the answer is a string copied from the id, not a reference into it.
std::optional<std::string> workout_exists(std::optional<std::string_view> id,
                                          const routes::Route& active_route) {
  if (!id) return std::nullopt;
  const auto catalog = builtin_workouts(active_route);
  if (find_workout(catalog, *id) == nullptr) return std::nullopt;
  return std::string(*id);
}

}  // namespace torvi::native_workout
