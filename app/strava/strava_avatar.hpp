// The athlete's picture for the interface: its address from the stored
// connection (or read once from Strava's athlete profile), downloaded with
// strict limits on the image client, kept in memory for the connection, and
// shared by concurrent requests through the avatar's in-flight slot.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "app/strava/strava_service.hpp"

namespace torvi::strava {

// The picture, none when there is none to show, or the error the rider sees.
boost::asio::awaitable<AvatarResult> serve_strava_avatar(StravaService& service);

}  // namespace torvi::strava
