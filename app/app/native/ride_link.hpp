// The control side's view of the recorded ride, built on the ride runtime's
// operations and the recorder: where the rider is, where the ride ends, the
// snapshot store and the ride's end. The control tick and the workout routes
// reach the recorder only through this, so their tests can use a stand-in.
#pragma once

#include "app/app/native/native_control.hpp"

namespace torvi::app::native {

// Remaining distance to the end of the ride on the active route: the
// recorder's end distance when set, else none on a repeated route, else the
// route's length, less the distance ridden, floored at 0.
double remaining_ride_km(const RideRuntime& runtime);

// The link to the real recorder of the RideRuntime.
RideLink recorder_ride_link();

}  // namespace torvi::app::native
