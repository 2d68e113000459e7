/*
 * Looks up a header by a linear scan in insertion order, so the first of several equal names
 * decides.
 */
#include "app/http_message/http_message.hpp"

#include <algorithm>

#include "app/support/ascii.hpp"

namespace torvi::http {
namespace {

bool is_visible_text(std::string_view value) {
  return std::all_of(value.begin(), value.end(),
                     [](unsigned char c) { return c == '\t' || (c >= 0x20 && c <= 0x7E); });
}

}  // namespace

std::optional<std::string_view> header_value_str(const HttpHeaders& headers, std::string_view name) {
  for (const auto& header : headers) {
    if (!equals_ignoring_ascii_case(header.name, name)) continue;
    // An unprintable first match ends the search; later headers of that name are not tried.
    if (!is_visible_text(header.value)) return std::nullopt;
    // The view points into `headers` and is valid only while that entry is unchanged.
    return std::string_view(header.value);
  }
  return std::nullopt;
}

}  // namespace torvi::http
