// Strict JSON reading for documents whose exact shape matters.
//
// nlohmann's DOM parser keeps the last of duplicate keys and so hides them. The
// reader here builds an ordered_json in which every object member stays, in
// document order, duplicates included; readers of typed records walk the
// members and refuse a duplicate of a named key. Integers and floats keep their
// own types (number_integer/number_unsigned versus number_float). Errors are
// values carrying the line and column of the fault.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace torvi {

using ordered_json = nlohmann::ordered_json;

struct JsonSyntaxError {
  std::string message;
  std::size_t line = 0;    // 1-based
  std::size_t column = 0;  // 1-based, in bytes
};

// The 1-based line and byte column of byte `offset` of `text` (of the end of
// the text when `offset` lies beyond it), as the readers report positions.
struct TextPosition {
  std::size_t line = 1;
  std::size_t column = 1;
};
TextPosition text_position(std::string_view text, std::size_t offset);

// How many containers deep a document may nest; no document of ours or of
// the services we read comes near it.
inline constexpr std::size_t max_json_depth = 256;

// Parses one JSON value with optional white space around it. Object members are
// kept in document order with duplicates. A document nested deeper than
// `max_json_depth` is refused.
std::expected<ordered_json, JsonSyntaxError> parse_json_strict(std::string_view text);

// The first key that occurs twice in `object`'s members, or empty when there is
// none (also for non-objects).
std::string_view first_duplicate_key(const ordered_json& object);

// Counts the members of `object` whose key equals `key` (0 for non-objects).
std::size_t count_members(const ordered_json& object, std::string_view key);

// The first member named `key`, or nullptr (also for non-objects).
const ordered_json* find_member(const ordered_json& object, std::string_view key);

// Integer tests that respect the JSON text: 5 is an integer, 5.0 is not.
bool is_json_integer(const ordered_json& value);
std::optional<std::int64_t> json_as_i64(const ordered_json& value);
std::optional<std::uint64_t> json_as_u64(const ordered_json& value);
// Any JSON number as a double (integers converted), or none.
std::optional<double> json_as_f64(const ordered_json& value);

}  // namespace torvi
