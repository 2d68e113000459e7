/*
 * Compares the text that the writer produces with the library's compact dump, value by value and
 * then for whole trees. The `written` helper runs one value through a `TextOut` into a string, so
 * most checks are a plain string comparison. The last test drives `TextOut` and `ObjectWriter`
 * directly, with enough text to put the buffering to work.
 */
#include "app/support/json_writer.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "app/support/json_text.hpp"
#include "app/support/number_text.hpp"

namespace torvi {
namespace {

template <typename T>
std::string written(const T& value) {
  std::string text;
  TextOut out(text);
  append_json_value(out, value);
  // The string is complete only after the flush, so it must come before the return.
  out.flush();
  return text;
}

// The writer must stay byte-identical to the library's compact dump, which
// every other JSON document of the program goes through.
TEST(JsonWriter, FloatsMatchTheLibrarysCompactDump) {
  constexpr double max = std::numeric_limits<double>::max();
  constexpr double tiny = std::numeric_limits<double>::denorm_min();
  // The library writes whole numbers of up to 15 digits plainly and uses an exponent beyond:
  // 999999999999999.0 stays as it is, 1e15 becomes 1e+15.
  for (double x : {0.0, -0.0, 250.0, -3.0, 0.1, 1.5e-7, 123456789.125, 999999999999999.0, 1e15, 1e16, 1e21,
                   -2.5e-300, max, tiny, 4.35, 70.3}) {
    EXPECT_EQ(written(x), compact_json(nlohmann::json(x))) << x;
    EXPECT_EQ(json_float_text(x), written(x)) << x;
  }
  // JSON has no spelling for NaN or the infinities.
  for (double x :
       {std::nan(""), std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()}) {
    EXPECT_EQ(written(x), "null");
  }
}

TEST(JsonWriter, IntegersStringsAndContainersMatchTheLibrary) {
  EXPECT_EQ(written(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808");
  EXPECT_EQ(written(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615");
  // A `std::uint8_t` is a character type, yet must come out as a number.
  EXPECT_EQ(written(std::uint8_t{7}), "7");
  EXPECT_EQ(written(true), "true");
  EXPECT_EQ(written(nullptr), "null");
  for (const char* text :
       {"", "2a37", "quote \" and \\ back", "tab\tline\n\x01", "骑行台", "bad \xFF byte", "\x7F",
        "cut \xE9\xAA", "overlong \xC0\xAF", "surrogate \xED\xA0\x80", "阶段 \xF0\x9F\x9A\xB4"}) {
    EXPECT_EQ(written(text), compact_json(nlohmann::json(text))) << text;
  }
  EXPECT_EQ(written(std::optional<double>{}), "null");
  EXPECT_EQ(written(std::optional<int>{5}), "5");
  EXPECT_EQ(written(std::vector<double>{1.0, 0.5}), "[1.0,0.5]");
  EXPECT_EQ(written(std::vector<int>{}), "[]");
}

TEST(JsonWriter, TreesMatchTheLibrarysCompactDump) {
  const nlohmann::json trees[] = {
      nullptr,
      nlohmann::json::object(),
      nlohmann::json::array(),
      {{"z", 1}, {"a", -2}, {"m", 3u}, {"f", 250.0}, {"n", std::nan("")}, {"s", "骑\"行"}},
      {{"nested", {{"list", {1, 2.5, "x", nullptr, true, nlohmann::json::object()}}, {"bad", "\xFF"}}}},
      nlohmann::json::parse(R"([{"b":[[]],"a":{"c":-0.0}},1e300,18446744073709551615])"),
  };
  for (const nlohmann::json& tree : trees) EXPECT_EQ(written(tree), compact_json(tree)) << tree.dump();
  EXPECT_EQ(written(std::string_view("a\"b")), R"("a\"b")");
}

TEST(JsonWriter, ObjectsAndLongTextCrossTheBuffer) {
  std::string text;
  TextOut out(text);
  const std::string long_value(2000, 'a');
  // Keys are added in sorted order because the library's object sorts its own; another order would
  // fail the comparison.
  ObjectWriter(out).add("a", 1).add("b", std::optional<double>{}).add("c", long_value.c_str()).close();
  for (int i = 0; i < 300; ++i) out += ',';
  out.flush();
  const nlohmann::json expected = {{"a", 1}, {"b", nullptr}, {"c", long_value}};
  EXPECT_EQ(text, compact_json(expected) + std::string(300, ','));
}

}  // namespace
}  // namespace torvi
