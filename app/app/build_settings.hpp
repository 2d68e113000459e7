// Settings fixed when the program is built.
#pragma once

#include <string_view>

namespace torvi::app {

// Base address of the product's release and telemetry services.
inline constexpr std::string_view service_base_url = "https://service.torvi.app";

// Context text of the telemetry device identifier's digest.
inline constexpr std::string_view device_id_context = "torvi-telemetry-device-v1";

}  // namespace torvi::app
