/*
 * Pins down when the policy gives memory back: the resident size must exceed a baseline by a
 * margin after little busy time, and a reported return moves that baseline.
 */
#include "app/main/memory_return.hpp"

#include <gtest/gtest.h>

namespace torvi::main {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t mib = std::size_t{1} << 20;

TEST(MemoryReturn, GivesBackOnlyWhatAnIdleProcessGrewBy) {
  const struct {
    const char* name;
    std::size_t resident;
    std::chrono::nanoseconds busy;
    bool returns;
  } cases[] = {
      {"grown and idle", 22 * mib, 1ms, true},
      {"grown exactly by the margin", 22 * mib, 9ms, true},
      {"grown while still busy", 30 * mib, 10ms, false},
      {"grown less than the margin", 22 * mib - 1, 0ms, false},
      {"shrunk", 10 * mib, 0ms, false},
  };
  for (const auto& c : cases) {
    // 22 MiB passes and one byte less fails, so the margin is 2 MiB.
    const MemoryReturnPolicy policy(20 * mib);
    EXPECT_EQ(policy.returns_now(c.resident, c.busy), c.returns) << c.name;
  }
}

TEST(MemoryReturn, GrowthCountsFromWhatStayedAfterTheLastReturn) {
  MemoryReturnPolicy policy(20 * mib);
  ASSERT_TRUE(policy.returns_now(40 * mib, 0ms));
  // The baseline is now 25 MiB, so 27 MiB is the new threshold.
  policy.returned(25 * mib);  // some of it was still in use
  EXPECT_FALSE(policy.returns_now(26 * mib, 0ms));
  EXPECT_TRUE(policy.returns_now(27 * mib, 0ms));
}

}  // namespace
}  // namespace torvi::main
