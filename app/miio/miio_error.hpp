// The error of a miIO exchange and of the fan built on it: an I/O-style kind
// and a short English text. Socket errors keep their own system text.
#pragma once

#include <cstdint>
#include <string>

namespace torvi::miio {

enum class IoKind : std::uint8_t { not_found, invalid_data, unexpected_eof, timed_out, other };

struct IoError {
  IoKind kind = IoKind::other;
  std::string message;
};

// "invalid miIO reply": any reply or request that breaks the protocol's rules.
inline IoError invalid_reply() { return {IoKind::invalid_data, "invalid miIO reply"}; }
inline IoError timed_out() { return {IoKind::timed_out, "timed out"}; }

}  // namespace torvi::miio
