// The periodic tasks that start-up launches outside replay mode and shutdown
// aborts: the Strava upload step every 5 s and whenever a ride is queued, and
// the automatic fan rule every 5 s; and the update checker, which lives as
// long as the runtime.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "app/app/app_context.hpp"

namespace torvi::app {

// Uploads and status checks wait for their next attempt time, which the
// poll looks at; a ride just queued is taken at once.
inline constexpr std::chrono::seconds strava_upload_poll_period{5};

boost::asio::awaitable<void> run_strava_upload_loop(
    std::shared_ptr<const AppContext> context,
    std::chrono::steady_clock::duration poll_period = strava_upload_poll_period);

boost::asio::awaitable<void> run_fan_auto_loop(std::shared_ptr<const AppContext> context);

// The release check: at once, then every three to four hours; a failed check
// keeps the last known offer. Ends at once in a build without a release service.
boost::asio::awaitable<void> run_update_checker(std::shared_ptr<const AppContext> context);

// The wait before the next check: 10 800 s plus `random` folded onto 0 to 3600 s.
std::chrono::seconds update_check_pause(std::uint64_t random);

}  // namespace torvi::app
