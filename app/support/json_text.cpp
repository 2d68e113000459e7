/*
 * Turns plain and ordered JSON trees into text through one shared template, so both get the same
 * escaping and error handling.
 */
#include "app/support/json_text.hpp"

namespace torvi {
namespace {

template <typename Json>
std::string dump(const Json& value, int indent) {
  return value.dump(indent, ' ', false, Json::error_handler_t::replace);
}

}  // namespace

// A negative indent selects the library's single-line form; 0 would still break lines.
std::string compact_json(const nlohmann::json& value) { return dump(value, -1); }
std::string compact_json(const nlohmann::ordered_json& value) { return dump(value, -1); }
std::string pretty_json(const nlohmann::json& value, int indent) { return dump(value, indent); }
std::string pretty_json(const nlohmann::ordered_json& value, int indent) { return dump(value, indent); }

}  // namespace torvi
