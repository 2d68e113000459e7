// The GPX of the session being recorded, as the recorder writes it when a
// ride is saved or the program ends: from the rows kept in memory, or from
// the session CSV once rows were dropped from memory. What it reads is
// copied under the ride lock; the build and the write run without it, and
// hold a bounded number of points, a few rows and a piece of text however
// long the ride.
#pragma once

#include <filesystem>
#include <string>

#include "app/gpx/gpx_export.hpp"
#include "app/recorder/ride_recorder.hpp"
#include "app/routes/route.hpp"

namespace torvi::gpx {

// The rows of the ride CSV `csv_file_name` of `data_dir`, read anew for each
// pass, with the values the export uses.
OpenRideRows stored_ride_rows(std::filesystem::path data_dir, std::string csv_file_name);

// The build of the ride's GPX (none when no row gives a track point), holding
// copies of the route and of the kept rows when they are the whole ride, else
// of where the session CSV is.
recorder::GpxBuild current_ride_gpx(const recorder::RideRecorder& recorder, const routes::Route& route,
                                    double rider_mass_kg);

}  // namespace torvi::gpx
