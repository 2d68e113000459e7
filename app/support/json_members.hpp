// Reading single members of JSON documents the program keeps or receives: the
// rider profile, workout snapshots, Bluetooth events, request bodies. A missing
// member, a member of another type and a document that is not an object all
// read as absent, so callers only choose their fallback.
//
// An ordered_json from the strict reader may hold a key twice; it is read as a
// plain JSON object would keep it, by its last member.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace torvi {

inline const nlohmann::json* json_member(const nlohmann::json& doc, std::string_view key) {
  if (!doc.is_object()) return nullptr;
  const auto it = doc.find(key);
  return it == doc.end() ? nullptr : &*it;
}

inline const nlohmann::ordered_json* json_member(const nlohmann::ordered_json& doc, std::string_view key) {
  if (!doc.is_object()) return nullptr;
  const nlohmann::ordered_json* found = nullptr;
  for (const auto& [name, value] : doc.items()) {
    if (name == key) found = &value;
  }
  return found;
}

// Any JSON number, integers converted.
template <class Json>
std::optional<double> number_member(const Json& doc, std::string_view key) {
  const Json* value = json_member(doc, key);
  if (value == nullptr || !value->is_number()) return std::nullopt;
  return value->template get<double>();
}

template <class Json>
std::optional<std::string> text_member(const Json& doc, std::string_view key) {
  const Json* value = json_member(doc, key);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return value->template get<std::string>();
}

template <class Json>
bool member_is_text(const Json& doc, std::string_view key, std::string_view text) {
  const Json* value = json_member(doc, key);
  return value != nullptr && value->is_string() && value->template get_ref<const std::string&>() == text;
}

// True only for the JSON literal true.
template <class Json>
bool member_is_true(const Json& doc, std::string_view key) {
  const Json* value = json_member(doc, key);
  return value != nullptr && value->is_boolean() && value->template get<bool>();
}

}  // namespace torvi
