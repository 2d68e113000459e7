// GPX 1.1 export of a ride: one track of the ride's points with time,
// position, elevation and the power, heart-rate and cadence extensions
// (Garmin TrackPointExtension v1) that outdoor services and mapping tools read.
//
// Only seconds in which the rider moved take part. Where the route position
// runs backwards (a new lap of a repeated route without a total distance) the
// points split into passes and one pass is written: the last when it is long
// enough, else the longest. A gap of more than 15 s between two points starts
// a new track segment. The document is built in memory; callers write it.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "app/recorder/ride_row.hpp"
#include "app/routes/route.hpp"

namespace torvi::gpx {

inline constexpr std::string_view gpx_namespace = "http://www.topografix.com/GPX/1/1";
inline constexpr std::string_view track_point_extension_namespace =
    "http://www.garmin.com/xmlschemas/TrackPointExtension/v1";

// The GPX text, or none when no row yields a point. Rows without a timestamp
// are placed one second apart before the current time.
std::optional<std::string> build_ride_gpx(std::span<const recorder::RideRow> rows, const routes::Route& route,
                                          std::string_view session_id, double rider_mass_kg);

// Text for XML content and attributes: control characters other than tab, LF
// and CR dropped; & < > " escaped; the apostrophe left as it is.
std::string escape_xml_text(std::string_view text);

}  // namespace torvi::gpx
