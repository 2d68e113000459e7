// The five feature switches, fixed when the application context is built.
#pragma once

#include <nlohmann/json.hpp>

namespace torvi::app {

// `fan` and `fitnessTrends` are off in the shipped configuration; the build
// options TORVI_FEATURE_FAN and TORVI_FEATURE_FITNESS_TRENDS turn them on.
struct Features {
  bool fan = false;             // fan API, automatic fan task, fan restore at exit
  bool fitness_trends = false;  // Strava activity list and the analytics summary
  bool lan_share = true;        // the network API, the only way to start LAN sharing
  bool strava = true;           // Strava API and the upload queue
  bool telemetry = true;
};

// The configuration this program was built with: each executable links one
// definition (feature_switches.cpp, see CMakeLists.txt).
extern const Features shipped_features;

// {"fan":…,"fitnessTrends":…,"lanShare":…,"strava":…,"telemetry":…}
inline nlohmann::json features_json(const Features& f) {
  return {{"fan", f.fan},
          {"fitnessTrends", f.fitness_trends},
          {"lanShare", f.lan_share},
          {"strava", f.strava},
          {"telemetry", f.telemetry}};
}

}  // namespace torvi::app
