// The readers of the Strava data files on arbitrary bytes: the first byte
// picks the file, the rest is its content. None may crash, and what one
// accepts must write back to a text that reads as the same record.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "app/strava/strava_records.hpp"

using namespace torvi::strava;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 4) {
    case 0:  // "strava-connection.json"
      if (const auto read = parse_credentials(text);
          read && parse_credentials(encode_credentials(*read)) != read)
        __builtin_trap();
      break;
    case 1:  // "strava-uploads.json"
      if (const auto read = parse_ledger(text); read && parse_ledger(encode_ledger(*read)) != read)
        __builtin_trap();
      break;
    case 2:  // "strava-route-catalog.json"
      if (const auto read = parse_route_catalog(text)) {
        const std::string written = encode_route_catalog(*read);
        const auto again = parse_route_catalog(written);
        if (!again || encode_route_catalog(*again) != written) __builtin_trap();
      }
      break;
    default:  // "strava-activities.json"
      if (const auto read = parse_activity_cache(text)) {
        const std::string written = encode_activity_cache(*read);
        const auto again = parse_activity_cache(written);
        if (!again || encode_activity_cache(*again) != written) __builtin_trap();
      }
      break;
  }
  return 0;
}
