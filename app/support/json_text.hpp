// Writing JSON text. Invalid UTF-8 in strings is replaced rather than thrown,
// so writing a document never fails.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace torvi {

// Compact: no spaces, no line breaks, non-ASCII as raw UTF-8.
std::string compact_json(const nlohmann::json& value);
std::string compact_json(const nlohmann::ordered_json& value);

// Indented by `indent` spaces, without a final line feed.
std::string pretty_json(const nlohmann::json& value, int indent = 2);
std::string pretty_json(const nlohmann::ordered_json& value, int indent = 2);

}  // namespace torvi
