// ASCII rules for protocol text: header names, host names, UUIDs, query flags,
// percent escapes. They never consult the C locale, so bytes above 0x7F
// (UTF-8 in a host name or a header value) are compared and copied unchanged.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace torvi {

constexpr char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

constexpr char ascii_upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

inline std::string ascii_lowercase(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

inline std::string ascii_uppercase(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_upper(c);
  return out;
}

constexpr bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

// The value of one hexadecimal digit in either case, or -1.
constexpr int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

constexpr bool is_hex_digit(char c) { return hex_value(c) >= 0; }

namespace detail {
inline std::string hex_with(std::span<const std::uint8_t> bytes, const char (&digits)[17]) {
  std::string out(bytes.size() * 2, '0');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    out[2 * i] = digits[bytes[i] >> 4];
    out[2 * i + 1] = digits[bytes[i] & 0x0F];
  }
  return out;
}
}  // namespace detail

// Two hexadecimal digits a byte, high nibble first, no separators.
inline std::string lower_hex(std::span<const std::uint8_t> bytes) {
  return detail::hex_with(bytes, "0123456789abcdef");
}
inline std::string upper_hex(std::span<const std::uint8_t> bytes) {
  return detail::hex_with(bytes, "0123456789ABCDEF");
}

}  // namespace torvi
