// Routes and rows shared by the track, GPX and FIT tests.
#pragma once

#include "app/recorder/ride_row.hpp"
#include "app/routes/route.hpp"

namespace torvi::gpx::testing {

// 2 km north then east at 30° N: flat to 1 km, then 10 m up and down again.
inline routes::Route fixture_route() {
  routes::Route route;
  route.id = "fixture";
  route.name = "A<B\x07&\"'";
  route.distance_km = 2.0;
  route.elevation_profile = {{0.0, 100.0}, {1.0, 100.0}, {1.5, 110.0}, {2.0, 100.0}};
  route.finish_elevation_m = 100.0;
  route.track = {{30.0, 120.0, 0.0}, {30.01, 120.0, 1.0}, {30.01, 120.01, 2.0}};
  return route;
}

// A straight flat course of `km` along the meridian: latitude = km / 100.
inline routes::Route straight_route(double km) {
  routes::Route route;
  route.id = "straight";
  route.name = "Straight";
  route.distance_km = km;
  route.elevation_profile = {{0.0, 50.0}, {km, 50.0}};
  route.finish_elevation_m = 50.0;
  route.track = {{0.0, 10.0, 0.0}, {km / 100.0, 10.0, km}};
  return route;
}

}  // namespace torvi::gpx::testing
