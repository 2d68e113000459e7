// A test route: 10 km that climbs `grade_pct` all the way.
#pragma once

#include <string>
#include <utility>

#include "app/routes/route.hpp"

namespace torvi {

inline routes::Route steady_route(std::string id, double grade_pct = 0.0) {
  routes::Route route;
  route.id = std::move(id);
  route.distance_km = 10.0;
  const double finish_m = 50 + grade_pct * 100;
  route.elevation_profile = {{0, 50}, {10, finish_m}};
  route.finish_elevation_m = finish_m;
  return route;
}

}  // namespace torvi
