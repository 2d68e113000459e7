/*
 * Pins what the strict parser keeps and what it refuses. Duplicate members survive in order and
 * are looked up one object at a time, and integers stay apart from floats. A refused text yields a
 * line, a column and a message, and the tests check the position exactly.
 */
#include "app/support/strict_json.hpp"

#include <gtest/gtest.h>

namespace torvi {
namespace {

TEST(StrictJson, KeepsDuplicateMembersInDocumentOrder) {
  auto value = parse_json_strict(R"({"b":1,"a":2,"b":3})");
  ASSERT_TRUE(value);
  EXPECT_EQ(first_duplicate_key(*value), "b");
  EXPECT_EQ(count_members(*value, "b"), 2u);
  EXPECT_EQ(*find_member(*value, "b"), 1);  // the first one
  std::vector<std::string> keys;
  for (const auto& [key, member] : value->items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"b", "a", "b"}));
}

TEST(StrictJson, NestedDuplicatesStayInTheirOwnObject) {
  auto value = parse_json_strict(R"({"x":{"k":1,"k":2},"y":[{"k":1}]})");
  ASSERT_TRUE(value);
  // Just the object passed in is examined: the root's own keys x and y differ, so the repeated k
  // shows up when x itself is passed.
  EXPECT_TRUE(first_duplicate_key(*value).empty());
  EXPECT_EQ(first_duplicate_key(*find_member(*value, "x")), "k");
  EXPECT_EQ((*value)["y"][0]["k"], 1);
}

TEST(StrictJson, IntegersAndFloatsKeepTheirTypes) {
  // The spelling decides the type: 1e2 equals 100 but counts as a float. The last number is 2^64 -
  // 1, which fits an unsigned 64-bit integer but no signed one.
  auto value = parse_json_strict(R"([5, 5.0, -7, 1e2, 18446744073709551615])");
  ASSERT_TRUE(value);
  const auto& a = *value;
  EXPECT_TRUE(is_json_integer(a[0]));
  EXPECT_FALSE(is_json_integer(a[1]));
  EXPECT_EQ(json_as_i64(a[2]), -7);
  EXPECT_EQ(json_as_u64(a[2]), std::nullopt);
  EXPECT_FALSE(is_json_integer(a[3]));
  EXPECT_EQ(json_as_u64(a[4]), 18446744073709551615ull);
  EXPECT_EQ(json_as_i64(a[4]), std::nullopt);
  EXPECT_EQ(json_as_f64(a[1]), 5.0);
  EXPECT_EQ(json_as_i64(a[1]), std::nullopt);
}

TEST(StrictJson, ReportsLineAndColumnOfSyntaxErrors) {
  struct Case {
    const char* name;
    std::string_view text;
    std::size_t line, column;
  };
  // Positions count from 1 and name the first character that cannot continue the text: in
  // `{"a":1,}` the closing brace is the eighth. The texts with a NUL need an explicit length,
  // since a view made from a plain literal would stop at that NUL.
  const Case cases[] = {
      {"trailing comma", "{\"a\":1,}", 1, 8},
      {"second line", "{\n  \"a\": tru }", 2, 11},
      {"garbage after value", "1 2", 1, 3},
      {"empty", "", 1, 1},
      {"NUL after the value", std::string_view("{\"ftp\":217}\0garbage", 20), 1, 12},
      {"NUL after white space", std::string_view("1 \n\0", 4), 2, 1},
      {"NUL inside a string", std::string_view("\"a\0b\"", 5), 1, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto value = parse_json_strict(c.text);
    ASSERT_FALSE(value);
    EXPECT_EQ(value.error().line, c.line);
    EXPECT_EQ(value.error().column, c.column);
    EXPECT_FALSE(value.error().message.empty());
  }
}

// Copying or writing a document recurses per level: a body of a few
// kilobytes must not be able to nest deep enough to overflow the stack.
TEST(StrictJson, RefusesNestingPastTheDepthLimitWhereItStarts) {
  const auto nested = [](std::size_t depth, std::string_view open, std::string_view close) {
    std::string text;
    for (std::size_t i = 0; i < depth; ++i) text += open;
    text += "1";
    for (std::size_t i = 0; i < depth; ++i) text += close;
    return text;
  };
  // The limit is inclusive, and the number in the middle adds no level of its own.
  EXPECT_TRUE(parse_json_strict(nested(max_json_depth, "[", "]")));
  EXPECT_TRUE(parse_json_strict(nested(max_json_depth, R"({"a":)", "}")));
  // Brackets inside strings, escaped quotes included, do not count.
  EXPECT_TRUE(parse_json_strict("[\"" + std::string(1000, '[') + "\\\"[{\"]"));

  const auto deep = parse_json_strict("\n" + nested(200'000, "[", "]"));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().line, 2u);
  EXPECT_EQ(deep.error().column, max_json_depth + 1);
  EXPECT_FALSE(parse_json_strict(nested(max_json_depth + 1, R"({"a":)", "}")));
}

TEST(StrictJson, AcceptsWhiteSpaceAroundAScalar) {
  auto value = parse_json_strict(" \n\t8080\r\n");
  ASSERT_TRUE(value);
  EXPECT_EQ(json_as_u64(*value), 8080u);
}

}  // namespace
}  // namespace torvi
