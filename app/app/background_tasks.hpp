// The periodic tasks that start-up launches outside replay mode and shutdown
// aborts: the Strava upload step every 5 s and the automatic fan rule every 5 s.
#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "app/app/app_context.hpp"

namespace torvi::app {

boost::asio::awaitable<void> run_strava_upload_loop(std::shared_ptr<const AppContext> context);

boost::asio::awaitable<void> run_fan_auto_loop(std::shared_ptr<const AppContext> context);

// The release check: no update checks are made by this build, so it ends at once.
boost::asio::awaitable<void> run_update_checker(std::shared_ptr<const AppContext> context);

}  // namespace torvi::app
