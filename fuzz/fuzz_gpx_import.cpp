// The GPX import on arbitrary uploads: the tolerant scanner never crashes, and
// every route it builds is one the trainer can ride.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "app/gpx/gpx_import.hpp"

using namespace torvi;

// Scans the input for points under each element name, then runs the whole import on the same
// bytes. A broken bound aborts, which the fuzzer reports as a crash along with the input that
// caused it.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (const std::string_view element : {"trkpt", "rtept"}) {
    for (const gpx::GpxPoint& p : gpx::parse_gpx_track(text, element)) {
      // Negating the accepted range also catches NaN, which fails every comparison and would slip
      // past a plain `> 90.0` test.
      if (!(std::abs(p.lat) <= 90.0 && std::abs(p.lon) <= 180.0)) std::abort();
      if (p.ele && !(*p.ele >= -500.0 && *p.ele <= 9000.0)) std::abort();
    }
  }
  (void)gpx::xml_element_text(text, "name");

  const auto route = gpx::build_gpx_route(text, std::string("upload.gpx"), 1740788130000, 0xBEEF);
  // A refused upload is a valid outcome; only routes that were built are checked.
  if (!route) return 0;
  if (route->track.size() < 2 || route->track.size() > gpx::max_imported_points) std::abort();
  // NaN and infinity both pass `<= 0.0` as false, hence the separate finiteness test.
  if (!std::isfinite(route->distance_km) || route->distance_km <= 0.0) std::abort();
  if (!std::isfinite(route->climb_m) || route->climb_m < 0.0) std::abort();
  // The fixed time and number passed to the build make the expected id reproducible here.
  if (route->name.empty() || route->id != gpx::gpx_route_id(1740788130000, 0xBEEF)) std::abort();
  return 0;
}
