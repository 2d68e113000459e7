// The program's version, reported by "--version" and in "x-torvi-version".
#pragma once

#include <string_view>

namespace torvi {

inline constexpr std::string_view torvi_version = "0.1.2";

}  // namespace torvi
