/*
 * Prepares parsed routes for riding, looks up elevations along them and manages their place in the
 * library map. Preparation works on the route in place, and each step builds on the profile left
 * by the one before. The loop test and the loop closing both measure height through the same
 * elevation lookup that is used during the ride, so they agree with it on where a course starts
 * and ends.
 */
#include "app/routes/route_library.hpp"

#include <algorithm>
#include <cmath>

namespace torvi::routes {
namespace {

constexpr double plateau_tolerance_m = 0.001;
constexpr double plateau_step_m = 1.0;
constexpr double plateau_max_km = 1.5;
constexpr std::size_t plateau_min_points = 3;

constexpr double loop_min_distance_km = 0.1;
constexpr double loop_max_gap_m = 35.0;
constexpr double loop_max_elevation_gap_m = 8.0;
constexpr double loop_blend_km = 0.15;
constexpr double metres_per_degree = 111200.0;
constexpr double radians_per_degree = 0.017453292519943295;

// Sample i is placed at i × 0.25 km and the finish is added at the full distance: five samples on
// a 1.1 km route give 0, 0.25, 0.5, 0.75, 1.0 and 1.1. Without samples the finish alone remains,
// which makes the route level.
void build_missing_profile(Route& route) {
  if (!route.elevation_profile.empty()) return;
  route.elevation_profile.reserve(route.elevation_every_250m.size() + 1);
  for (std::size_t i = 0; i < route.elevation_every_250m.size(); ++i) {
    route.elevation_profile.push_back({static_cast<double>(i) * 0.25, route.elevation_every_250m[i]});
  }
  route.elevation_profile.push_back({route.distance_km, route.finish_elevation_m});
}

// Strava route streams hold the elevation for several points, then jump by a
// metre or more: on a trainer that reads as a wall followed by a flat. A held
// stretch between two such jumps is replaced by its midpoint, so the profile
// becomes a ramp through the step midpoints.
void flatten_strava_plateaus(Route& route) {
  const auto& profile = route.elevation_profile;
  struct Run {
    std::size_t first;
    std::size_t last;  // inclusive
    std::size_t size() const { return last - first + 1; }
  };
  std::vector<Run> runs;
  // Points are compared with the first one of the run, not with their neighbour, so a gentle slope
  // of tiny steps cannot grow into one long run. Each run holds at least its first point, which
  // keeps the loop moving.
  for (std::size_t i = 0; i < profile.size();) {
    std::size_t j = i + 1;
    while (j < profile.size() && std::fabs(profile[j].m - profile[i].m) <= plateau_tolerance_m) ++j;
    runs.push_back({i, j - 1});
    i = j;
  }
  // Only a run with a neighbour on both sides can be flattened, so the first and last runs are
  // kept point by point.
  if (runs.size() < 3) return;

  // A separate list is needed because each decision reads the original points of the neighbouring
  // runs.
  std::vector<ProfilePoint> result;
  result.reserve(profile.size());
  for (std::size_t r = 0; r < runs.size(); ++r) {
    const Run& run = runs[r];
    bool flatten = false;
    if (r > 0 && r + 1 < runs.size()) {
      const bool neighbour_held =
          runs[r - 1].size() >= plateau_min_points || runs[r + 1].size() >= plateau_min_points;
      const bool step_in = std::fabs(profile[run.first].m - profile[run.first - 1].m) >= plateau_step_m;
      const bool step_out = std::fabs(profile[run.last + 1].m - profile[run.last].m) >= plateau_step_m;
      const bool long_enough = run.size() >= plateau_min_points;
      const bool short_enough = profile[run.last].km - profile[run.first].km <= plateau_max_km;
      flatten = neighbour_held && step_in && step_out && long_enough && short_enough;
    }
    if (flatten) {
      // Points at 1.0, 1.1 and 1.2 km held at 102 m, between runs at 100 m and 104 m, become the
      // single point 1.1 km, 102 m.
      result.push_back({(profile[run.first].km + profile[run.last].km) * 0.5, profile[run.first].m});
    } else {
      result.insert(result.end(), profile.begin() + static_cast<std::ptrdiff_t>(run.first),
                    profile.begin() + static_cast<std::ptrdiff_t>(run.last + 1));
    }
  }
  route.elevation_profile = std::move(result);
}

// A course whose finish lies within 35 m and 8 m of elevation of its start is
// ridden as a loop: the last 0.15 km are bent onto the start so that laps join
// without a jump in position or height.
void close_loop(Route& route) {
  if (!is_closed_loop(route)) return;
  // The gaps are taken before any point moves, since the loop below changes the track's last
  // point.
  const double dlat = route.track.front().lat - route.track.back().lat;
  const double dlon = route.track.front().lon - route.track.back().lon;
  const double e0 = route_value_at_km(route, 0.0);
  const double e_last = route_value_at_km(route, route.distance_km);

  const double start = std::max(route.distance_km - loop_blend_km, 0.0);
  const double span = route.distance_km - start;
  // Smooth blend from 0 to 1 that is level at both ends, so the bend adds no kink. On a 10 km
  // route it starts at 9.85 km, and a point at 9.925 km has t = 0.5 and moves by half the gap. The
  // span cannot be 0, because a closed loop is longer than 0.1 km.
  const auto weight = [&](double km) {
    const double t = std::clamp((km - start) / span, 0.0, 1.0);
    return (3.0 - 2.0 * t) * t * t;
  };
  for (auto& point : route.track) {
    const double w = weight(point.km);
    point.lat += w * dlat;
    point.lon += w * dlon;
  }
  const double de = e0 - e_last;
  for (auto& pair : route.elevation_profile) pair.m += weight(pair.km) * de;
  route.finish_elevation_m = e0;
}

}  // namespace

bool is_closed_loop(const Route& route) {
  if (route.track.empty() || !(route.distance_km > loop_min_distance_km)) return false;
  const TrackPoint& first = route.track.front();
  const TrackPoint& last = route.track.back();
  // A degree of longitude shrinks with the cosine of the latitude: at 60° north 0.0006° is about
  // 33 m and still counts as closed.
  const double gap_m =
      std::hypot((first.lat - last.lat) * metres_per_degree,
                 (first.lon - last.lon) * metres_per_degree * std::cos(first.lat * radians_per_degree));
  // Written as a negated test so that a NaN gap also means not closed.
  if (!(gap_m <= loop_max_gap_m)) return false;
  const double e0 = route_value_at_km(route, 0.0);
  const double e_last = route_value_at_km(route, route.distance_km);
  return std::fabs(e0 - e_last) <= loop_max_elevation_gap_m;
}

bool route_admissible(const Route& route) {
  return route.track.size() >= 2 && std::isfinite(route.distance_km) && route.distance_km > 0.0;
}

bool route_file_id_allowed(std::string_view id, std::string_view prefix) {
  // The length test turns away an id that is nothing but the prefix.
  return id.size() > prefix.size() && has_route_file_tail(id, prefix);
}

void prepare_route(Route& route) {
  route.extra.erase("stages");
  // The order matters: the later steps need a filled profile, and closing the loop first could
  // tilt held elevations near the finish so that they no longer count as a plateau.
  build_missing_profile(route);
  if (route_origin(route.id) == RouteOrigin::strava) flatten_strava_plateaus(route);
  close_loop(route);
}

double route_value_at_km(const Route& route, double km) {
  const auto& profile = route.elevation_profile;
  if (profile.empty()) return route.finish_elevation_m;
  // Handles the cases without a pair on both sides before the search starts.
  if (!std::isfinite(km) || profile.size() == 1 || km <= profile.front().km) return profile.front().m;
  if (km >= profile.back().km) return profile.back().m;
  // i = number of pairs below km, kept within [1, count − 1].
  std::size_t lo = 0;
  std::size_t hi = profile.size();
  while (lo < hi) {
    const std::size_t mid = lo + (hi - lo) / 2;
    if (profile[mid].km < km) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  const std::size_t i = std::clamp<std::size_t>(lo, 1, profile.size() - 1);
  const ProfilePoint& a = profile[i - 1];
  const ProfilePoint& b = profile[i];
  const double dk = b.km - a.km;
  // Between 0 km at 100 m and 1 km at 120 m, 0.25 km gives t = 0.25 and 105 m. Two pairs at the
  // same distance would divide by zero, so the first one's elevation is used.
  const double t = dk > 0.0 ? (km - a.km) / dk : 0.0;
  return a.m + (b.m - a.m) * t;
}

const Route* active_route(const RouteLibrary& library, std::string_view active_id) {
  // The pointer leads into the map and is valid until that route is erased; inserting other routes
  // does not move it.
  const auto it = library.find(active_id);
  return it == library.end() ? nullptr : &it->second;
}

std::optional<std::string> find_local_gpx_route(std::optional<std::string_view> id,
                                                const RouteLibrary& library) {
  if (!id || !has_route_file_tail(*id, gpx_id_prefix) || library.find(*id) == library.end())
    return std::nullopt;
  // Returns a string of its own, which outlives the caller's view and the removal of the route.
  return std::string(*id);
}

void insert_route(RouteLibrary& library, Route route) {
  // The id is copied, not moved, because the stored route keeps its own id beside the map key.
  std::string id = route.id;
  library.insert_or_assign(std::move(id), std::move(route));
}

}  // namespace torvi::routes
