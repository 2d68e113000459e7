// The built-in ERG workouts and their estimated intensity and training stress.
//
// The catalog is eight workouts in a fixed order: the free ERG workout (target
// set by the rider), six fixed structured workouts and one shaped from the
// grades of the active route. It holds no state and is rebuilt from the route
// on every use; the engine copies the workout it runs. Block targets are
// fractions of FTP, ramped linearly from `start` to `end` over the block.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/routes/route.hpp"

namespace torvi::native_workout {

struct WorkoutBlock {
  std::string name;
  std::uint64_t seconds = 0;
  double start = 0.0;  // fraction of FTP at the beginning of the block
  double end = 0.0;    // fraction of FTP at its end
  bool operator==(const WorkoutBlock&) const = default;
};

struct Workout {
  std::optional<double> est_if;   // estimated intensity factor; absent for the free workout
  std::optional<double> est_tss;  // estimated training stress
  std::vector<WorkoutBlock> blocks;
  std::string id;
  std::string name;
  std::uint64_t duration = 0;  // seconds, the sum of the blocks; 0 marks free ERG
  bool operator==(const Workout&) const = default;
};

inline constexpr std::string_view free_erg_workout_id = "free-erg";
inline constexpr std::string_view route_derived_workout_id = "route-derived";

// The eight workouts in catalog order, the last one shaped from `route`.
std::vector<Workout> builtin_workouts(const routes::Route& route);

// Warm-up N min 0.5→0.65, M min steady at `fraction`, cool-down N min 0.65→0.5.
Workout build_steady_workout(std::string_view id, std::string_view name, std::uint64_t warm_minutes,
                             std::uint64_t main_minutes, double fraction);

// Warm-up, then `repetitions` work blocks numbered from 1 with a recovery
// between each two, then the cool-down.
Workout build_interval_workout(std::string_view id, std::string_view name, const WorkoutBlock& warm_up,
                               std::uint64_t repetitions, const WorkoutBlock& work,
                               const WorkoutBlock& recovery, const WorkoutBlock& cool_down);

// The list as the API serves it: one object per workout, keys ascending,
// absent estimates as null.
nlohmann::json workout_summary_json(std::span<const Workout> workouts);

// The workout of `catalog` with exactly this id (case-sensitive), or nullptr.
const Workout* find_workout(std::span<const Workout> catalog, std::string_view id);

// `id` when the catalog built for the active route holds a workout with exactly
// that id; nothing when no id is given or none matches.
std::optional<std::string> workout_exists(std::optional<std::string_view> id,
                                          const routes::Route& active_route);

}  // namespace torvi::native_workout
