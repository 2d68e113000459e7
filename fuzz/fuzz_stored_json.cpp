// The readers of the JSON files the program keeps in its data directory, on
// arbitrary bytes: the first byte picks the file, the rest is its content.
// None may crash; what they accept must hold their promises (a port in range,
// a remembered map that writes back to the same map, a profile that is an
// object, a pending ride that writes back to the same record).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "app/app/network/network_port.hpp"
#include "app/native_ble/remembered_devices.hpp"
#include "app/recorder/ride_recorder.hpp"
#include "app/routes/route.hpp"
#include "app/support/rider_profile.hpp"
#include "app/support/strict_json.hpp"

using namespace torvi;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 5) {
    case 0: {  // "profile.json"
      const auto parsed = parse_json_strict(text);
      if (parsed && parsed->is_object()) {
        const auto profile = rider_profile::normalize_profile(*parsed, RiderProfile{});
        // The stored form is a document the next start can read.
        const auto reread = parse_json_strict(rider_profile::profile_file_text(profile));
        if (!reread || !rider_profile::unusable_profile_keys(*reread).empty()) __builtin_trap();
      }
      break;
    }
    case 1: {  // "bluetooth-devices.json"
      const auto map = native_ble::parse_remembered_devices(text);
      if (map && native_ble::parse_remembered_devices(native_ble::remembered_devices_json(*map)) != map)
        __builtin_trap();
      break;
    }
    case 2: {  // "network-port.json"
      const auto port = network::parse_saved_port(text);
      if (port && *port == 0) __builtin_trap();
      break;
    }
    case 3: {  // "pending-ride.json"
      const auto ride = recorder::parse_pending_ride_json(text);
      if (ride) {
        const auto again = recorder::parse_pending_ride_json(recorder::write_pending_ride_json(*ride));
        if (!again || again->session_id != ride->session_id || again->packets != ride->packets)
          __builtin_trap();
      }
      break;
    }
    default: {  // a route of "gpx-routes/" or "strava-routes/"
      const auto route = routes::parse_route_json(text);
      if (!route && route.error().message.empty()) __builtin_trap();
      break;
    }
  }
  return 0;
}
