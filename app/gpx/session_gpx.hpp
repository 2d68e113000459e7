// The GPX of the session being recorded, as the recorder writes it when a
// ride is saved or the program ends: from the rows kept in memory, or from
// the session CSV once rows were dropped from memory.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <system_error>

#include "app/recorder/ride_recorder.hpp"
#include "app/routes/route.hpp"

namespace torvi::gpx {

// The ride's GPX; none when no row gives a track point.
std::expected<std::optional<std::string>, std::error_code> current_ride_gpx(
    const recorder::RideRecorder& recorder, const routes::Route& route, double rider_mass_kg);

}  // namespace torvi::gpx
