#include "app/app/device_id.hpp"

#include <gtest/gtest.h>

namespace torvi::app {
namespace {

TEST(DeviceId, MachineIdBecomesAnUpperCaseUuidDigest) {
  const auto uuid = machine_uuid_from_machine_id("0123456789abcdef0123456789abcdef\n");
  ASSERT_TRUE(uuid);
  EXPECT_EQ(*uuid, "01234567-89ab-cdef-0123-456789abcdef");
  const auto id = device_id_for_uuid(*uuid);
  EXPECT_EQ(id.size(), 64u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(id, device_id_for_uuid("01234567-89AB-CDEF-0123-456789ABCDEF"));  // case does not matter
  EXPECT_FALSE(machine_uuid_from_machine_id("not-a-machine-id\n"));
  EXPECT_FALSE(machine_uuid_from_machine_id(""));
}

}  // namespace
}  // namespace torvi::app
