// The fixed tag every reply of our server carries in "x-torvi-runtime"; the
// "--health" probe recognises a running instance by it.
#pragma once

#include <optional>
#include <string_view>

namespace torvi::http {

inline constexpr std::string_view runtime_header = "x-torvi-runtime";
inline constexpr std::string_view runtime_tag = "trvl";

// Exactly the tag, byte for byte: no trimming, no case folding.
inline bool is_runtime_header(std::optional<std::string_view> value) {
  return value && *value == runtime_tag;
}

}  // namespace torvi::http
