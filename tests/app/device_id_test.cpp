/*
 * Checks the path from the text of a machine id to a UUID and on to the device id, a SHA-256
 * digest in lower-case hex.
 */
#include "app/app/device_id.hpp"

#include <openssl/sha.h>

#include <gtest/gtest.h>

#include "app/support/ascii.hpp"

namespace torvi::app {
namespace {

TEST(DeviceId, IsTheDigestOfThePrefixAndTheLowerCaseUuid) {
  const auto uuid = machine_uuid_from_machine_id("0123456789ABCDEF0123456789abcdef\n");
  ASSERT_TRUE(uuid);
  // Hyphens are added but the case is kept; device_id_for_uuid does the lowering.
  EXPECT_EQ(*uuid, "01234567-89AB-CDEF-0123-456789abcdef");

  // The length is given because the prefix contains a zero byte, where a plain C string would end.
  const std::string prefix("torvi-test-device-prefix\0\1", 26);
  const std::string input = prefix + "01234567-89ab-cdef-0123-456789abcdef";
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest);
  EXPECT_EQ(device_id_for_uuid(prefix, *uuid), lower_hex(std::span<const std::uint8_t>(digest, 32)));

  EXPECT_FALSE(machine_uuid_from_machine_id("not-a-machine-id\n"));
  EXPECT_FALSE(machine_uuid_from_machine_id(""));
}

}  // namespace
}  // namespace torvi::app
