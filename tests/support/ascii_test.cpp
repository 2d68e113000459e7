/*
 * Pins down the ASCII-only case helpers and the hex conversions at their edges, where a shortcut
 * such as flipping bit 0x20 or dropping a leading zero would show.
 */
#include "app/support/ascii.hpp"

#include <array>

#include <gtest/gtest.h>

namespace torvi {
namespace {

TEST(Ascii, CaseRulesTouchOnlyAsciiLetters) {
  EXPECT_TRUE(equals_ignoring_ascii_case("Sec-Fetch-Site", "sec-fetch-site"));
  EXPECT_TRUE(equals_ignoring_ascii_case("", ""));
  // A prefix is not a match: the lengths must agree too.
  EXPECT_FALSE(equals_ignoring_ascii_case("true", "tru"));
  EXPECT_FALSE(equals_ignoring_ascii_case("[", "{"));                // 0x5B and 0x7B differ by 0x20 too
  EXPECT_FALSE(equals_ignoring_ascii_case("\xC3\x80", "\xC3\xA0"));  // À and à stay distinct
  EXPECT_EQ(ascii_lowercase("LOCALHOST:8787 Ä"), "localhost:8787 Ä");
  EXPECT_EQ(ascii_uppercase("0000180d-abc"), "0000180D-ABC");
}

TEST(Ascii, HexDigitsBothWays) {
  EXPECT_EQ(hex_value('0'), 0);
  EXPECT_EQ(hex_value('a'), 10);
  EXPECT_EQ(hex_value('F'), 15);
  EXPECT_EQ(hex_value('g'), -1);
  // '/' (0x2F) sits just below '0' (0x30), as 'g' sits just past 'f'.
  EXPECT_EQ(hex_value('/'), -1);
  constexpr std::array<std::uint8_t, 4> bytes{0x00, 0x0F, 0xA5, 0xFF};
  // Two digits a byte, so 0x00 gives "00" and 0x0F gives "0f".
  EXPECT_EQ(lower_hex(bytes), "000fa5ff");
  EXPECT_EQ(upper_hex(bytes), "000FA5FF");
  EXPECT_EQ(lower_hex({}), "");
}

}  // namespace
}  // namespace torvi
