/*
 * Checks UTF-8 validation, replacement of bad bytes, trimming and cutting, on text whose
 * characters take one to four bytes.
 */
#include "app/support/utf8.hpp"

#include <gtest/gtest.h>

namespace torvi {
namespace {

TEST(Utf8, ValidatesWellFormedSequencesOnly) {
  EXPECT_TRUE(is_valid_utf8("骑行 ride"));
  EXPECT_TRUE(is_valid_utf8(""));
  EXPECT_FALSE(is_valid_utf8("\xC0\xAF"));          // overlong
  EXPECT_FALSE(is_valid_utf8("\xED\xA0\x80"));      // surrogate
  EXPECT_FALSE(is_valid_utf8("\xF4\x90\x80\x80"));  // above U+10FFFF
  EXPECT_FALSE(is_valid_utf8("\xE9\xAA"));          // cut short
}

TEST(Utf8, LossyReplacesInvalidBytes) {
  EXPECT_EQ(utf8_lossy("--fr\xFFob"), "--fr\xEF\xBF\xBDob");
  // A sequence cut short gives one replacement character for its two bytes, not one for each.
  EXPECT_EQ(utf8_lossy("a\xE9\xAA"), "a\xEF\xBF\xBD");
  EXPECT_EQ(utf8_lossy("骑"), "骑");
}

TEST(Utf8, TrimsUnicodeSpaceAndCutsByCodePoints) {
  EXPECT_EQ(trim_unicode_space("\u3000 \t骑行 路线\u00A0\n"), "骑行 路线");
  EXPECT_EQ(trim_unicode_space(" \u2003 "), "");
  EXPECT_EQ(first_code_points("骑行路线", 2), "骑行");
  EXPECT_EQ(first_code_points("ab", 5), "ab");
  // The emoji takes four bytes but counts as one code point.
  EXPECT_EQ(first_code_points("a😀b", 2), "a😀");
}

}  // namespace
}  // namespace torvi
