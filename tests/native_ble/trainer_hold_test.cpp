#include "app/native_ble/trainer_hold.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "tests/support/temp_dir.hpp"

namespace torvi::native_ble {
namespace {

// A marker left by an earlier run means held; a confirmed release removes it
// and the next target writes it again.
TEST(TrainerHold, TheMarkerFollowsTheHoldAcrossRuns) {
  TempDir dir;
  const auto marker = dir.path() / trainer_hold_marker_name;
  {
    TrainerHold hold(marker);
    EXPECT_FALSE(hold.held());
    hold.before_write(sensors::ReleaseResistance{});
    EXPECT_FALSE(std::filesystem::exists(marker));  // a release alone holds nothing
    hold.before_write(sensors::TargetPower{200});
    EXPECT_TRUE(hold.held());
    EXPECT_TRUE(std::filesystem::exists(marker));
  }
  TrainerHold next_run(marker);
  EXPECT_TRUE(next_run.held());
  next_run.released();
  EXPECT_FALSE(next_run.held());
  EXPECT_FALSE(std::filesystem::exists(marker));
}

// The marker is written outside the record's lock; when holds and releases
// race, the file still ends in the record's last state, never an older one.
TEST(TrainerHold, RacingChangesLeaveTheMarkerInTheLastState) {
  TempDir dir;
  const auto marker = dir.path() / trainer_hold_marker_name;
  TrainerHold hold(marker);
  constexpr int rounds = 200;
  std::thread holder([&hold] {
    for (int i = 0; i < rounds; ++i) hold.before_write(sensors::TargetPower{150});
  });
  std::thread releaser([&hold] {
    for (int i = 0; i < rounds; ++i) hold.released();
  });
  holder.join();
  releaser.join();
  EXPECT_EQ(std::filesystem::exists(marker), hold.held());
  hold.before_write(sensors::TargetPower{150});
  EXPECT_TRUE(std::filesystem::exists(marker));
  hold.released();
  EXPECT_FALSE(std::filesystem::exists(marker));
}

}  // namespace
}  // namespace torvi::native_ble
