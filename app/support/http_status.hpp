// Standard HTTP reason phrases, for messages that name a status.
#pragma once

#include <cstdint>
#include <string_view>

namespace torvi {

// The standard reason phrase, or "<unknown status code>".
std::string_view http_reason_phrase(std::uint16_t status);

}  // namespace torvi
