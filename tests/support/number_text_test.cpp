/*
 * Checks the conversions between numbers and text, and two ways of rounding halves, against tables
 * of inputs and expected results. The parsers are tried on malformed and out-of-range text as well
 * as good text, and a refusal shows as an empty optional. The decimal reader is also compared bit
 * for bit with std::from_chars on fixed edge cases and 200,000 generated texts. The tests share no
 * state, so they can run in any order.
 */
#include "app/support/number_text.hpp"

#include <bit>
#include <charconv>
#include <cmath>
#include <limits>
#include <random>
#include <string>

#include <gtest/gtest.h>

namespace torvi {
namespace {

TEST(Rounding, HalfUpDiffersFromHalfAwayOnlyForNegativeHalves) {
  struct Case {
    double x, k, half_up;
  };
  // The second number scales before rounding: -2.25 by 10 is -22.5, which half up takes to -22 and
  // so -2.2, where half away would give -2.3. 1.005 by 100 falls just below 100.5 in binary, hence
  // 1.0 and not 1.01.
  const Case cases[] = {
      {-2.25, 10, -2.2}, {2.25, 10, 2.3}, {2.24, 10, 2.2},   {-0.5, 1, 0.0},
      {0.5, 1, 1.0},     {249.5, 1, 250}, {1.005, 100, 1.0}, {12.345, 100, 12.35},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.x);
    EXPECT_DOUBLE_EQ(round_half_up(c.x, c.k), c.half_up);
  }
  EXPECT_EQ(round_half_away(-2.5), -3.0);
  EXPECT_EQ(round_half_away(2.5), 3.0);
  // EXPECT_EQ holds 0.0 and -0.0 equal, so this line does not pin the sign of the zero.
  EXPECT_EQ(round_half_away(-0.4), -0.0);
}

TEST(NumberText, ParsesWholeSignedNumbersOnly) {
  const struct {
    const char* text;
    std::optional<std::int64_t> value;
  } integers[] = {{"5", 5},
                  {"+5", 5},
                  {"-5", -5},
                  {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
                  {"9223372036854775808", std::nullopt},
                  {"", std::nullopt},
                  {"+", std::nullopt},
                  {"-", std::nullopt},
                  {"+-5", std::nullopt},
                  {"++5", std::nullopt},
                  {" 5", std::nullopt},
                  {"5 ", std::nullopt},
                  {"5.0", std::nullopt}};
  for (const auto& c : integers) EXPECT_EQ(parse_int64_text(c.text), c.value) << c.text;

  const struct {
    const char* text;
    std::optional<double> value;
  } floats[] = {{"70.3", 70.3},          {"+1e3", 1000.0},      {"-.5", -0.5},         {"5", 5.0},
                {"1e400", std::nullopt}, {"inf", std::nullopt}, {"nan", std::nullopt}, {"+-1", std::nullopt},
                {"0x10", std::nullopt},  {"1,5", std::nullopt}, {"", std::nullopt}};
  for (const auto& c : floats) EXPECT_EQ(parse_finite_float_text(c.text), c.value) << c.text;
}

// Plain decimals take a quicker path than other forms: every value, down to
// its sign and last bit, must be the standard conversion's. Digit counts at
// and past the path's limit, signed zeros, leading and trailing zeros, halves
// between neighbouring doubles, and many of the CSV's kinds of number.
TEST(NumberText, PlainDecimalsReadExactlyAsTheStandardConversion) {
  // std::from_chars takes no leading plus, so the texts below must not have one.
  const auto standard = [](const std::string& text) {
    double value = 0.0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    EXPECT_TRUE(error == std::errc{} && end == text.data() + text.size()) << text;
    return value;
  };
  // 9007199254740993 is 2^53 + 1, halfway between two doubles; the tie goes to the even one,
  // 9007199254740992.
  std::vector<std::string> texts = {"0",
                                    "-0",
                                    "0.000",
                                    "-0.0",
                                    "000123.4500",
                                    "999999999999999",
                                    "9999999999999999",
                                    "0.999999999999999",
                                    "-9007199254740993",
                                    "9007199254740993",
                                    "123456789012345.6",
                                    "0.000000000000001",
                                    "0.1",
                                    "31.2012345",
                                    "-1.5e3"};
  std::mt19937_64 random(20261213);
  std::uniform_int_distribution<std::uint64_t> digits(0, 999'999'999'999'999'999);
  std::uniform_int_distribution<int> places(0, 18);
  for (int i = 0; i < 200'000; ++i) {
    // A shift of up to 18 bits divides by up to 262144, so the digit counts spread from about 12
    // to 18, on both sides of 15.
    std::string text = std::to_string(digits(random) >> places(random));
    const int point = places(random);
    // The point goes in only where a digit stays before it: "12345" with 2 places becomes
    // "123.45", while with 5 or more it stays whole. Without the size check the unsigned
    // subtraction could wrap round.
    if (point > 0 && static_cast<std::size_t>(point) < text.size()) text.insert(text.size() - point, ".");
    if (i % 3 == 0) text.insert(0, "-");
    texts.push_back(text);
  }
  std::size_t differences = 0;
  for (const std::string& text : texts) {
    const auto read = parse_finite_float_text(text);
    // Comparing bits tells -0.0 from 0.0, which == would not.
    if (!read || std::bit_cast<std::uint64_t>(*read) != std::bit_cast<std::uint64_t>(standard(text))) {
      // Only the first five texts that differ are printed; the count goes on for the check after
      // the loop.
      if (++differences <= 5) ADD_FAILURE() << text;
    }
  }
  EXPECT_EQ(differences, 0u);
}

TEST(NumberText, JsonFloatsShowTheirType) {
  EXPECT_EQ(json_float_text(250.0), "250.0");
  EXPECT_EQ(json_float_text(0.1), "0.1");
  EXPECT_EQ(json_float_text(-3.25), "-3.25");
  EXPECT_EQ(json_float_text(std::nan("")), "null");
  EXPECT_EQ(json_float_text(std::numeric_limits<double>::infinity()), "null");
  EXPECT_EQ(shortest_float_text(250.0), "250");
  EXPECT_EQ(shortest_float_text(0.30000000000000004), "0.30000000000000004");
}

TEST(NumberText, PlainDecimalHasNoExponentAndNoTrailingPointZero) {
  struct Case {
    double x;
    const char* text;
  };
  const Case cases[] = {
      {250.0, "250"},
      {0.1, "0.1"},
      {-2.5, "-2.5"},
      {0.0, "0"},
      {1e21, "1000000000000000000000"},
      {1.5e-7, "0.00000015"},
      {123456.789, "123456.789"},
      {-0.000001, "-0.000001"},
      {1e-300 * 0, "0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(plain_decimal_text(c.x), c.text);
  }
  // Not a number gives empty text here, where json_float_text gives "null".
  EXPECT_EQ(plain_decimal_text(std::nan("")), "");
}

}  // namespace
}  // namespace torvi
