// UTF-8 checks for bytes that come from outside: arguments, environment, files.
#pragma once

#include <string>
#include <string_view>

namespace torvi {

bool is_valid_utf8(std::string_view bytes);

// The text with every invalid byte sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

}  // namespace torvi
