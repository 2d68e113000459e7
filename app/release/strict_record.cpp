/*
 * Matches a JSON value against a fixed list of field names and returns pointers to the members in
 * list order, so callers can read fields by index whichever form the JSON had. The private helpers
 * only word the errors. The pointers refer into the value passed in, which must outlive them and
 * stay unchanged.
 */
#include "app/release/strict_record.hpp"

#include <algorithm>

namespace torvi::release {
namespace {

std::string quoted_list(std::initializer_list<std::string_view> names) {
  std::string out;
  for (std::string_view name : names) {
    if (!out.empty()) out += ", ";
    out += '`';
    out += name;
    out += '`';
  }
  return out;
}

std::string type_text(const ordered_json& value) {
  switch (value.type()) {
    case ordered_json::value_t::string:
      return "string " + value.dump();
    case ordered_json::value_t::number_integer:
    case ordered_json::value_t::number_unsigned:
      return "integer `" + value.dump() + "`";
    case ordered_json::value_t::number_float:
      return "floating point `" + value.dump() + "`";
    case ordered_json::value_t::boolean:
      return "boolean `" + value.dump() + "`";
    case ordered_json::value_t::array:
      return "sequence";
    case ordered_json::value_t::object:
      return "map";
    // Null lands here, together with any kind the cases above do not name.
    default:
      return "null";
  }
}

}  // namespace

std::string invalid_type(const ordered_json& value, std::string_view expected) {
  return "invalid type: " + type_text(value) + ", expected " + std::string(expected);
}

std::expected<std::vector<const ordered_json*>, std::string> record_fields(
    const ordered_json& value, std::string_view record, std::initializer_list<std::string_view> fields) {
  // A null slot means the field has not been seen; the duplicate and missing tests below both rest
  // on this.
  std::vector<const ordered_json*> found(fields.size(), nullptr);
  if (value.is_array()) {
    // An array has no names to check, so only its length is tested; element types are left to the
    // caller.
    if (value.size() != fields.size()) {
      return std::unexpected("invalid length " + std::to_string(value.size()) + ", expected struct " +
                             std::string(record) + " with " + std::to_string(fields.size()) + " elements");
    }
    for (std::size_t i = 0; i < fields.size(); ++i) found[i] = &value[i];
    return found;
  }
  if (!value.is_object()) return std::unexpected(invalid_type(value, "struct " + std::string(record)));
  for (const auto& [key, member] : value.items()) {
    const auto field = std::find(fields.begin(), fields.end(), key);
    if (field == fields.end()) {
      return std::unexpected("unknown field `" + key + "`, expected one of " + quoted_list(fields));
    }
    // The position in the list, not in the object, picks the slot: for "digest" in version,
    // target, digest, size it is 2.
    const auto index = static_cast<std::size_t>(field - fields.begin());
    if (found[index] != nullptr) return std::unexpected("duplicate field `" + key + "`");
    found[index] = &member;
  }
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (found[i] == nullptr) return std::unexpected("missing field `" + std::string(fields.begin()[i]) + "`");
  }
  return found;
}

}  // namespace torvi::release
