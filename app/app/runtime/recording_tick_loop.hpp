// The periodic recording task: one ride tick a second on the wall clock,
// outside replay mode. A failed tick is logged and reported; the loop goes on.
#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "app/app/app_context.hpp"

namespace torvi::app {

boost::asio::awaitable<void> run_recording_tick_loop(std::shared_ptr<const AppContext> context);

// One pass of the loop at `now_ms`, with the lock taken and released here.
void run_recording_tick(const AppContext& context, std::int64_t now_ms);

}  // namespace torvi::app
