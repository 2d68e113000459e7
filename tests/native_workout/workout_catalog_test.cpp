/*
 * Checks the built-in workout list: its order, lengths, load estimates, block layout, the workout
 * shaped by the route, the JSON summary and the id lookup. Each test builds the list from a route
 * through builtin_workouts, then picks entries by id or by position, so the catalogue order
 * matters to the tests as well. Estimates are compared as rounded numbers, while blocks and JSON
 * text must match exactly.
 */
#include "app/native_workout/workout_catalog.hpp"

#include <cmath>

#include <gtest/gtest.h>

namespace torvi::native_workout {
namespace {

routes::Route flat_route() {
  routes::Route route;
  route.id = "flat";
  route.distance_km = 10.0;
  route.elevation_profile = {{0, 50}, {10, 50}};
  route.finish_elevation_m = 50;
  return route;
}

// A k of 1e6 keeps six decimals. Dividing a whole number by k gives the same double as the decimal
// literal in the tables, so EXPECT_EQ can compare exactly.
double round_to(double x, double k) { return std::round(x * k) / k; }

TEST(BuiltinWorkouts, ListsTheEightWorkoutsInCatalogOrder) {
  const auto workouts = builtin_workouts(flat_route());
  std::vector<std::string> ids;
  std::vector<std::uint64_t> durations;
  for (const auto& w : workouts) {
    ids.push_back(w.id);
    durations.push_back(w.duration);
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"free-erg", "recovery-30", "endurance-45", "endurance-60",
                                           "sweet-spot-3x10", "threshold-2x12", "vo2-5x3", "route-derived"}));
  // The free ride is open-ended and has length 0. The route workout lasts 300 + 5 × 240 + 300 =
  // 1800 s.
  EXPECT_EQ(durations, (std::vector<std::uint64_t>{0, 1800, 2700, 3600, 2880, 2520, 2520, 1800}));
}

TEST(BuiltinWorkouts, EstimatesTheFixedWorkouts) {
  struct Case {
    const char* id;
    double est_if;
    double est_tss;
  };
  // The two columns belong together: the load is hours × intensity² × 100. For recovery-30 that is
  // 0.5 × 0.536595² × 100 = 14.3967.
  const Case cases[] = {
      {"recovery-30", 0.536595, 14.3967},    {"endurance-45", 0.662615, 32.9294},
      {"endurance-60", 0.681637, 46.4629},   {"sweet-spot-3x10", 0.813131, 52.8946},
      {"threshold-2x12", 0.868314, 52.7778}, {"vo2-5x3", 0.884891, 54.8123},
  };
  const auto workouts = builtin_workouts(flat_route());
  for (const auto& c : cases) {
    const Workout* w = find_workout(workouts, c.id);
    ASSERT_NE(w, nullptr) << c.id;
    ASSERT_TRUE(w->est_if && w->est_tss) << c.id;
    EXPECT_EQ(round_to(*w->est_if, 1e6), c.est_if) << c.id;
    EXPECT_EQ(round_to(*w->est_tss, 1e4), c.est_tss) << c.id;
  }
}

TEST(BuiltinWorkouts, NumbersIntervalBlocksWithRecoveriesOnlyBetween) {
  const auto workouts = builtin_workouts(flat_route());
  const Workout* sweet = find_workout(workouts, "sweet-spot-3x10");
  ASSERT_NE(sweet, nullptr);
  std::vector<std::string> names;
  for (const auto& b : sweet->blocks) names.push_back(b.name);
  EXPECT_EQ(names, (std::vector<std::string>{"热身", "甜区 1", "恢复", "甜区 2", "恢复", "甜区 3", "冷身"}));
  // Eleven blocks are the warm-up, five intervals, the four recoveries between them and the
  // cool-down.
  EXPECT_EQ(find_workout(workouts, "vo2-5x3")->blocks.size(), 11u);

  const Workout* steady = find_workout(workouts, "endurance-45");
  EXPECT_EQ(steady->blocks,
            (std::vector<WorkoutBlock>{
                {"热身", 300, 0.5, 0.65}, {"有氧耐力", 2100, 0.68, 0.68}, {"冷身", 300, 0.65, 0.5}}));
}

TEST(BuiltinWorkouts, ShapesTheRouteWorkoutFromItsGrades) {
  // Flat, and a route without any profile, give five blocks at 0.65 and the
  // same estimates.
  routes::Route empty;
  empty.id = "empty";
  empty.distance_km = 5;
  // The finish height alone must not give the route a grade: with no profile points, the segments
  // stay at 0.65.
  empty.finish_elevation_m = 100;
  for (const auto& route : {flat_route(), empty}) {
    const auto workouts = builtin_workouts(route);
    const Workout& derived = workouts.back();
    ASSERT_EQ(derived.id, "route-derived");
    ASSERT_EQ(derived.blocks.size(), 7u);
    EXPECT_EQ(derived.blocks.front(), (WorkoutBlock{"热身", 300, 0.5, 0.65}));
    EXPECT_EQ(derived.blocks.back(), (WorkoutBlock{"冷身", 300, 0.6, 0.45}));
    for (int n = 1; n <= 5; ++n) {
      EXPECT_EQ(derived.blocks[n], (WorkoutBlock{"路线段 " + std::to_string(n), 240, 0.65, 0.65}));
    }
    // The recovery lasts 0 s, so it adds nothing to the load, and this workout must come out with
    // exactly the estimates of the five route segments.
    const Workout reference =
        build_interval_workout("x", "x", {"a", 300, 0.5, 0.65}, 5, {"b", 240, 0.65, 0.65},
                               {"c", 0, 0.65, 0.65}, {"d", 300, 0.6, 0.45});
    EXPECT_EQ(derived.est_if, reference.est_if);
    EXPECT_EQ(derived.est_tss, reference.est_tss);
  }
}

TEST(BuiltinWorkouts, ClampsRouteSegmentsToTheirLimits) {
  // First fifth a 15 % wall, second fifth a −15 % descent, then +8 %.
  routes::Route route;
  route.id = "steep";
  route.distance_km = 10;
  // The points rise 400 m over 2 km, drop as far over the next 2 km, then climb 480 m over 6 km,
  // which is 8 %. At 0.65 + 0.035 per percent, the first two fifths would pass the limits and are
  // held at 0.95 and 0.55, while 8 % gives 0.93 unclamped.
  route.elevation_profile = {{0, 0}, {2, 400}, {4, 0}, {10, 480}};
  route.finish_elevation_m = 480;
  const auto workouts = builtin_workouts(route);
  const auto& blocks = workouts.back().blocks;
  EXPECT_DOUBLE_EQ(blocks[1].start, 0.95);
  EXPECT_DOUBLE_EQ(blocks[2].start, 0.55);
  EXPECT_DOUBLE_EQ(blocks[4].start, 0.65 + 0.035 * 8);
}

TEST(WorkoutSummaryJson, WritesSortedKeysAndNullEstimatesForFreeErg) {
  const auto workouts = builtin_workouts(flat_route());
  const nlohmann::json list = workout_summary_json(workouts);
  ASSERT_EQ(list.size(), 8u);
  EXPECT_EQ(list[0].dump(),
            R"({"blocks":[{"end":0.65,"name":"自由恒功率","seconds":0,"start":0.65}],"duration":0,)"
            R"("estIf":null,"estTss":null,"id":"free-erg","name":"自由恒功率"})");
  // The float check matters because an estimate without a value is written as null, as for the
  // free ride above.
  EXPECT_TRUE(list[1]["estIf"].is_number_float());
  EXPECT_EQ(list[1]["blocks"][0].dump(), R"({"end":0.55,"name":"热身","seconds":300,"start":0.45})");
}

TEST(WorkoutExists, MatchesIdsExactly) {
  const auto route = flat_route();
  EXPECT_EQ(workout_exists("recovery-30", route), "recovery-30");
  EXPECT_EQ(workout_exists("route-derived", route), "route-derived");
  // A different case or a trailing space is another id; no trimming or folding takes place.
  EXPECT_EQ(workout_exists("Recovery-30", route), std::nullopt);
  EXPECT_EQ(workout_exists("recovery-30 ", route), std::nullopt);
  EXPECT_EQ(workout_exists(std::nullopt, route), std::nullopt);
}

}  // namespace
}  // namespace torvi::native_workout
