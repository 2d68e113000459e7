#include "app/support/interval_schedule.hpp"

#include <gtest/gtest.h>

namespace torvi::support {
namespace {

using namespace std::chrono_literals;
using Clock = IntervalSchedule::Clock;

TEST(IntervalSchedule, FirstTickAtOnceThenOnTheGrid) {
  const Clock::time_point t0{};
  IntervalSchedule schedule(t0, 1s);
  EXPECT_EQ(schedule.next(), t0);
  schedule.fired(t0 + 3ms);
  EXPECT_EQ(schedule.next(), t0 + 1s);
  schedule.fired(t0 + 1s + 40ms);
  EXPECT_EQ(schedule.next(), t0 + 2s);
}

TEST(IntervalSchedule, LateTickIsFollowedByTheGridNotByCatchUpTicks) {
  const Clock::time_point t0{};
  IntervalSchedule schedule(t0, 1s);
  schedule.fired(t0);
  // The pass after the tick at t0 + 1 s ran 3.5 s: one immediate tick, then the grid.
  schedule.fired(t0 + 1s);
  EXPECT_EQ(schedule.next(), t0 + 2s);
  schedule.fired(t0 + 4500ms);  // the late tick fires once, as soon as possible
  EXPECT_EQ(schedule.next(), t0 + 5s);
}

}  // namespace
}  // namespace torvi::support
