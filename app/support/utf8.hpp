// UTF-8 checks for bytes that come from outside: arguments, environment, files.
#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace torvi {

bool is_valid_utf8(std::string_view bytes);

// The text with every invalid byte sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// The code point that starts at byte `i` of valid UTF-8, and its byte length
// (U+FFFD and 1 for a sequence cut short by the end of the text).
std::pair<char32_t, std::size_t> code_point_at(std::string_view text, std::size_t i);

// White space as Unicode defines it (the White_Space property).
bool is_unicode_space(char32_t c);

// Valid UTF-8 without Unicode white space at either end.
std::string_view trim_unicode_space(std::string_view text);

// The first `max_chars` code points of valid UTF-8 (all of it when shorter).
std::string_view first_code_points(std::string_view text, std::size_t max_chars);

}  // namespace torvi
