// The strict reading rules shared by the release records: an object whose
// keys are exactly the record's fields, each once, in any order, or an array
// of the fields in record order. Messages name the key or type at fault.
#pragma once

#include <expected>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "app/support/strict_json.hpp"

namespace torvi::release {

// The record's field values in field order, or the reading error.
std::expected<std::vector<const ordered_json*>, std::string> record_fields(
    const ordered_json& value, std::string_view record, std::initializer_list<std::string_view> fields);

// "invalid type: <type of value>, expected <expected>".
std::string invalid_type(const ordered_json& value, std::string_view expected);

}  // namespace torvi::release
