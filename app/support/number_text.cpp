#include "app/support/number_text.hpp"

#include <array>
#include <charconv>
#include <cmath>

#include "app/support/json_writer.hpp"

namespace torvi {

double round_half_up(double x, double k) {
  const double scaled = x * k;
  const double floor = std::floor(scaled);
  const double rounded = (scaled - floor >= 0.5) ? floor + 1.0 : floor;
  return rounded / k;
}

double round_half_away(double x) { return std::round(x); }

std::string shortest_float_text(double x) {
  std::array<char, 64> buffer{};
  const auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), x);
  return std::string(buffer.data(), result.ptr);
}

namespace {

// std::from_chars takes a leading '-' but no '+'; one '+' is allowed in
// front of an unsigned number.
std::optional<std::string_view> without_plus(std::string_view text) {
  if (text.starts_with('+')) {
    text.remove_prefix(1);
    if (text.starts_with('+') || text.starts_with('-')) return std::nullopt;
  }
  if (text.empty()) return std::nullopt;
  return text;
}

template <typename T>
std::optional<T> parse_whole(std::string_view text) {
  T value{};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// A plain decimal of at most 15 digits ("201", "-31.2012345"), the form of
// nearly every number a ride's CSV holds, read as an integer divided by a
// power of ten: both are exact in a double, so the one division rounds as
// from_chars would, at a fraction of its cost. None for any other form.
std::optional<double> quick_plain_decimal(std::string_view text) {
  static constexpr std::array<double, 16> powers_of_ten = {1e0, 1e1, 1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                                           1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};
  const bool negative = text.starts_with('-');
  if (negative) text.remove_prefix(1);
  std::uint64_t digits = 0;
  std::size_t count = 0;
  std::size_t fraction_digits = 0;
  std::size_t i = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i, ++count)
    digits = digits * 10 + static_cast<std::uint64_t>(text[i] - '0');
  if (i == 0) return std::nullopt;
  if (i < text.size() && text[i] == '.') {
    const std::size_t fraction_start = ++i;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i, ++count)
      digits = digits * 10 + static_cast<std::uint64_t>(text[i] - '0');
    fraction_digits = i - fraction_start;
    if (fraction_digits == 0) return std::nullopt;
  }
  if (i != text.size() || count > 15) return std::nullopt;
  const double value = static_cast<double>(digits) / powers_of_ten[fraction_digits];
  return negative ? -value : value;
}

}  // namespace

std::optional<std::int64_t> parse_int64_text(std::string_view text) {
  const auto unsigned_text = without_plus(text);
  return unsigned_text ? parse_whole<std::int64_t>(*unsigned_text) : std::nullopt;
}

std::optional<double> parse_finite_float_text(std::string_view text) {
  const auto unsigned_text = without_plus(text);
  if (!unsigned_text) return std::nullopt;
  if (const auto quick = quick_plain_decimal(*unsigned_text)) return quick;
  const auto value = parse_whole<double>(*unsigned_text);
  if (!value || !std::isfinite(*value)) return std::nullopt;
  return value;
}

std::string json_float_text(double x) {
  std::string text;
  TextOut out(text);
  append_json_value(out, x);
  out.flush();
  return text;
}

std::string plain_decimal_text(double x) {
  if (!std::isfinite(x)) return {};
  // Scientific shortest form gives the digits and the exponent; lay them out by hand.
  std::array<char, 64> buffer{};
  const auto result =
      std::to_chars(buffer.data(), buffer.data() + buffer.size(), x, std::chars_format::scientific);
  std::string_view text(buffer.data(), static_cast<std::size_t>(result.ptr - buffer.data()));

  std::string sign;
  if (text.front() == '-') {
    sign = "-";
    text.remove_prefix(1);
  }
  const auto e = text.find('e');
  std::string digits;
  for (char c : text.substr(0, e)) {
    if (c != '.') digits.push_back(c);
  }
  int exponent = 0;
  const auto exponent_text = text.substr(e + 1);
  std::from_chars(exponent_text.data() + (exponent_text.front() == '+' ? 1 : 0),
                  exponent_text.data() + exponent_text.size(), exponent);
  if (digits == "0") return sign.empty() ? "0" : "-0";

  // `digits` is d.ddd × 10^exponent; the decimal point sits after (exponent + 1) digits.
  const int point = exponent + 1;
  std::string out;
  if (point <= 0) {
    out = "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
  } else if (static_cast<std::size_t>(point) >= digits.size()) {
    out = digits + std::string(static_cast<std::size_t>(point) - digits.size(), '0');
  } else {
    out = digits.substr(0, static_cast<std::size_t>(point)) + "." +
          digits.substr(static_cast<std::size_t>(point));
  }
  return sign + out;
}

}  // namespace torvi
