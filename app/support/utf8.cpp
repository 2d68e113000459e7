/*
 * Validates, repairs and walks UTF-8 text held in string views, with no shared state. Validation
 * and lossy repair rest on one strict sequence check and take arbitrary bytes. Trimming and
 * cutting by code points build on a decoder that does not check continuation bytes, so bytes of
 * unknown origin must be validated or repaired first. The views they return point into the
 * caller's text and must not outlive it.
 */
#include "app/support/utf8.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace torvi {
namespace {

// Length of the valid UTF-8 sequence starting at `i`, or 0 when it is invalid.
// Follows the well-formed byte table of Unicode (no overlongs, surrogates or > U+10FFFF).
std::size_t valid_sequence_length(std::string_view s, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char b0 = byte(i);
  if (b0 < 0x80) return 1;
  std::size_t length = 0;
  // Bounds for the second byte only: the special lead bytes below narrow them, while later bytes
  // keep the full 80 to BF range.
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    length = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    length = 3;
    // E0 followed by less than A0 would encode a value below U+0800, which fits in two bytes; ED
    // followed by more than 9F would land in the surrogates.
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    length = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  // Must come before the reads below, as indexing a string_view does not check bounds.
  if (i + length > s.size()) return 0;
  if (byte(i + 1) < lo || byte(i + 1) > hi) return 0;
  for (std::size_t k = 2; k < length; ++k) {
    if (byte(i + k) < 0x80 || byte(i + k) > 0xBF) return 0;
  }
  return length;
}

// Length of the longest prefix of an invalid sequence that is still a valid
// start (at least 1): it becomes one replacement character.
std::size_t invalid_run_length(std::string_view s, std::size_t i) {
  std::size_t k = i + 1;
  const unsigned char b0 = static_cast<unsigned char>(s[i]);
  // With E2 82 followed by 'A', three bytes are expected but the loop stops at 'A' and gives 2, so
  // the text becomes one U+FFFD and the 'A' is kept.
  const std::size_t expected = b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : b0 >= 0xC2 ? 2 : 1;
  while (k < s.size() && k < i + expected) {
    const unsigned char b = static_cast<unsigned char>(s[k]);
    if (b < 0x80 || b > 0xBF) break;
    ++k;
  }
  return k - i;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    // Most text is ASCII: eight bytes without a high bit at a time.
    if (std::uint64_t word = 0; bytes.size() - i >= sizeof word) {
      // memcpy allows any alignment, and the mask gives the same answer in either byte order.
      std::memcpy(&word, bytes.data() + i, sizeof word);
      if ((word & 0x8080808080808080u) == 0) {
        i += sizeof word;
        continue;
      }
    }
    const std::size_t n = valid_sequence_length(bytes, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    const std::size_t n = valid_sequence_length(bytes, i);
    if (n > 0) {
      out.append(bytes.substr(i, n));
      i += n;
    } else {
      out.append("\xEF\xBF\xBD");
      i += invalid_run_length(bytes, i);
    }
  }
  return out;
}

std::pair<char32_t, std::size_t> code_point_at(std::string_view s, std::size_t i) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char b0 = b(i);
  if (b0 < 0x80) return {b0, 1};
  // Each branch needs more bytes than the one before, so a cut sequence falls through to the end.
  // E2 82 AC takes the three-byte branch: 0x2000 | 0x80 | 0x2C is U+20AC.
  if (b0 < 0xE0 && i + 1 < s.size()) return {char32_t((b0 & 0x1F) << 6 | (b(i + 1) & 0x3F)), 2};
  if (b0 < 0xF0 && i + 2 < s.size()) {
    return {char32_t((b0 & 0x0F) << 12 | (b(i + 1) & 0x3F) << 6 | (b(i + 2) & 0x3F)), 3};
  }
  if (i + 3 < s.size()) {
    return {
        char32_t((b0 & 0x07) << 18 | (b(i + 1) & 0x3F) << 12 | (b(i + 2) & 0x3F) << 6 | (b(i + 3) & 0x3F)),
        4};
  }
  return {0xFFFD, 1};
}

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::string_view trim_unicode_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const auto [c, n] = code_point_at(text, begin);
    if (!is_unicode_space(c)) break;
    begin += n;
  }
  std::size_t end = text.size();
  while (end > begin) {
    // Steps back over continuation bytes (10xxxxxx) to the lead byte, but not into the part
    // already trimmed in front. For "a" and U+3000 (61 E3 80 80), start goes from 3 to 1 and one
    // byte remains.
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    if (!is_unicode_space(code_point_at(text, start).first)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

std::string_view first_code_points(std::string_view text, std::size_t max_chars) {
  std::size_t i = 0;
  for (std::size_t chars = 0; i < text.size() && chars < max_chars; ++chars)
    i += code_point_at(text, i).second;
  return text.substr(0, std::min(i, text.size()));
}

}  // namespace torvi
