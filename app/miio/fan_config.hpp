// The fan's connection settings, lent to each miIO call. A successful call
// writes back the address that actually answered.
#pragma once

#include <cstdint>

#include "app/miio/miio_packet.hpp"

namespace torvi::miio {

struct FanConfig {
  std::uint32_t ip = 0;  // IPv4, host byte order
  std::uint32_t did = 0;
  Token token{};  // the device secret: never logged, never sent in clear
  bool operator==(const FanConfig&) const = default;
};

}  // namespace torvi::miio
