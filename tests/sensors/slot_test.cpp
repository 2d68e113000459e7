/*
 * Pins the slot table: each entry's position equals its enum value and shares an index with both
 * of its names. parse_slot_name takes the exact lower-case name; log names, padded names and
 * longer words give nullopt.
 */
#include "app/sensors/slot.hpp"

#include <gtest/gtest.h>

namespace torvi::sensors {
namespace {

TEST(Slot, NamesInFixedOrderRoundTrip) {
  const char* names[] = {"trainer", "heart", "power", "cadence"};
  const char* log_names[] = {"Trainer", "Heart", "Power", "Cadence"};
  for (std::size_t i = 0; i < all_slots.size(); ++i) {
    EXPECT_EQ(static_cast<std::size_t>(all_slots[i]), i);
    EXPECT_EQ(slot_name(all_slots[i]), names[i]);
    EXPECT_EQ(slot_log_name(all_slots[i]), log_names[i]);
    EXPECT_EQ(parse_slot_name(names[i]), all_slots[i]);
  }
  for (const char* other : {"", "Trainer", "left", "heart ", "cadences"}) {
    EXPECT_EQ(parse_slot_name(other), std::nullopt) << other;
  }
}

}  // namespace
}  // namespace torvi::sensors
