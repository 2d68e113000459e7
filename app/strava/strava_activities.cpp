#include "app/strava/strava_activities.hpp"

namespace torvi::strava {

StravaActivityFacts cached_strava_activities(StravaService&) { return {}; }

}  // namespace torvi::strava
