// Number text and rounding shared by every writer of JSON, CSV and documents.
//
// Two rounding rules are in use and every caller names its rule:
// - round_half_up: floor(x * k), plus one step when the dropped fraction is at
//   least one half (so -2.25 becomes -2.2 at a step of 0.1);
// - round_half_away: halves move away from zero (watts and beats shown to riders).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace torvi {

// Rounds `x` half up to a step of 1/k (k = 10 for 0.1, 100 for 0.01, 1 for whole).
double round_half_up(double x, double k);

// Rounds half away from zero to a whole number.
double round_half_away(double x);

// Shortest text that reads back to the same double ("250" for 250.0, "0.1").
// Non-finite values give "NaN", "inf" or "-inf"; callers decide what to write instead.
std::string shortest_float_text(double x);

// The JSON form of a float: shortest round-trip text with ".0" on whole values,
// exponent form for very large or small magnitudes as nlohmann writes them, and
// "null" when not finite.
std::string json_float_text(double x);

// Plain decimal text without an exponent and without a trailing ".0": the
// shortest digits that read back to `x` written out in fixed notation
// (1e21 becomes "1000000000000000000000", 250.0 becomes "250").
// Non-finite values give the empty text.
std::string plain_decimal_text(double x);

// The whole text as a decimal integer with an optional sign ("+5", "-5", "5")
// within the signed 64-bit range; anything else, spaces included, is none.
std::optional<std::int64_t> parse_int64_text(std::string_view text);

// The whole text as a finite decimal float (digits, fraction, exponent) with
// an optional sign; out-of-range values, "inf" and "nan" are none.
std::optional<double> parse_finite_float_text(std::string_view text);

}  // namespace torvi
