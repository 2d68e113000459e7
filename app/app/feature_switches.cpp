// The feature switches an executable is built with. The only file that reads
// the build options, compiled twice (CMakeLists.txt): as configured, and with
// both switches off for the program the tests run in the shipped
// configuration, which thus shares every other object with the tested one.
#include "app/app/features.hpp"

#ifndef TORVI_FEATURE_FAN
#define TORVI_FEATURE_FAN 0
#endif
#ifndef TORVI_FEATURE_FITNESS_TRENDS
#define TORVI_FEATURE_FITNESS_TRENDS 0
#endif

namespace torvi::app {

const Features shipped_features{.fan = TORVI_FEATURE_FAN, .fitness_trends = TORVI_FEATURE_FITNESS_TRENDS};

}  // namespace torvi::app
