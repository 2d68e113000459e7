// Every GATT measurement parser on arbitrary payloads, plus the UUID short
// form and the RR filter on whatever the heart-rate parser yields. The only
// expectation is no crash, leak or undefined behaviour.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "app/sensors/gatt.hpp"

using namespace torvi::sensors;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  (void)parse_indoor_bike_data(bytes);
  (void)parse_cycling_power_measurement(bytes);
  (void)parse_cycling_power_vector(bytes);
  (void)parse_csc_measurement(bytes);
  const auto heart = parse_heart_rate_measurement(bytes);
  if (const auto* m = parsed(heart); m != nullptr && m->rr_intervals) {
    (void)filter_rr_intervals(*m->rr_intervals);
  }
  (void)short_gatt_uuid(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
