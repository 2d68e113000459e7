// The one-second heartbeat of a ride and the small helpers around the ride
// runtime that the ride control and the request handlers share.
//
// A tick moves the rider along the active route at the virtual speed, and
// while a ride is armed and the rider moves it builds the second's `RideRow`
// and hands it to the recorder; at the end of a route that does not repeat it
// parks the ride. The periodic recording task runs `run_ride_tick`, which
// builds the row under the ride lock and writes it with the lock released;
// the replay clock runs `ride_runtime_tick` on the runtime it holds locked.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>
#include <system_error>

#include "app/app/ride_runtime.hpp"
#include "app/routes/route.hpp"

namespace torvi::app {

// The active route of the library (the library always holds it).
const routes::Route& active_route(const RideRuntime& runtime);

// One tick on the locked runtime, the row written under the caller's lock.
std::expected<void, std::error_code> ride_runtime_tick(RideRuntime& runtime, std::int64_t now_ms);

// One tick that takes the lock itself: the row is built in one hold, written
// without the lock (the files lent to it), and settled in a second hold, with
// the route end rule, after the ride end a finished workout left to it. Ticks
// and file sections wait for a tick still writing; a tick of a ride in
// progress that waits past `ride_files_wait_limit` fails with
// `device_or_resource_busy`. Blocking: the disk write.
std::expected<void, std::error_code> run_ride_tick(SharedRideRuntime& shared, std::int64_t now_ms);

// A finished workout ends the ride it ran in: the ride is parked for its
// save (`RideRuntime::ride_end_owed`) by the rider's stop before it answers,
// or else by the next ride tick, once disk work holding the ride's files has
// given them back. Parking writes the parked ride's record, so the workout
// side, under the native control lock, only notes it and never waits for the
// disk.
void end_ride_of_workout(RideRuntime& runtime);

// Parks the ride a finished workout left to be ended, if it is still the
// ride in place; for the tick, and for a save or a shutdown that comes
// before it. The caller holds the ride's files. Blocking: writes the parked
// ride's record; a failure is logged, and the ride goes on.
void park_owed_ride(RideRuntime& runtime);

// The stop's park of the ride of session `session_id`: parks it unless it is
// parked or finished already or no longer the ride in place, whether its end
// is still owed or an earlier park of it failed. The caller holds the ride's
// files. Blocking: writes the parked ride's record; its error when it fails.
std::expected<void, std::error_code> park_ride_of_session(RideRuntime& runtime, std::string_view session_id);

// Where a ride on a repeated route ends: ERG (`slope` false) repeats the route
// without end; slope ends at `slope_lap_end_km` unless an end at least half a
// metre ahead is set already. `told_end_km`: the lap end the rider agreed to.
void set_route_lap_end(RideRuntime& runtime, bool slope, std::optional<double> told_end_km = std::nullopt);

// The lap end a switch to slope ends the ride at, for a rider at `ridden_km`
// on laps of `lap_km` (above 0): the end of the current lap, or of the next
// one when that is less than half a metre ahead. A lap end the rider was told
// before the switch wins while it is still ahead and at most one lap further:
// the rider's answer may come after the lap end the page saw the rider near.
double slope_lap_end_km(double ridden_km, double lap_km, std::optional<double> told_end_km);

// True while the stored workout snapshot is busy or waits in "release-unconfirmed".
bool workout_is_busy(const RideRuntime& runtime);

// The profile's FTP and weight, or their defaults where they are not numbers.
double profile_ftp(const RideRuntime& runtime);
double profile_weight_kg(const RideRuntime& runtime);

// The given time, else the wall clock in Unix ms.
std::int64_t now_ms_or(std::optional<std::int64_t> now_ms);

}  // namespace torvi::app
