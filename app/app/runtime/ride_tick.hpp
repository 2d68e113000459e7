// The one-second heartbeat of a ride and the small helpers around the ride
// runtime that the ride control and the request handlers share.
//
// `ride_runtime_tick` moves the rider along the active route at the virtual
// speed, and while a ride is armed and the rider moves it builds the second's
// `RideRow` and hands it to the recorder; at the end of a route that does not
// repeat it parks the ride. The periodic recording task calls it with the wall
// clock, the replay clock with replayed time; both hold the ride lock.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <system_error>

#include "app/app/ride_runtime.hpp"
#include "app/routes/route.hpp"

namespace torvi::app {

// The active route of the library (the library always holds it).
const routes::Route& active_route(const RideRuntime& runtime);

std::expected<void, std::error_code> ride_runtime_tick(RideRuntime& runtime, std::int64_t now_ms);

// Where a ride on a repeated route ends: ERG (`slope` false) repeats the route
// without end; slope ends at the end of the current lap.
void set_route_lap_end(RideRuntime& runtime, bool slope);

// True while the stored workout snapshot is busy or waits in "release-unconfirmed".
bool workout_is_busy(const RideRuntime& runtime);
bool snapshot_is_busy(const nlohmann::json& snapshot);

// The profile's FTP and weight, or their defaults where they are not numbers.
double profile_ftp(const RideRuntime& runtime);
double profile_weight_kg(const RideRuntime& runtime);

// The given time, else the wall clock in Unix ms.
std::int64_t now_ms_or(std::optional<std::int64_t> now_ms);

}  // namespace torvi::app
