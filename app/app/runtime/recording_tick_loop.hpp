// The periodic recording task: one ride tick a second on the wall clock,
// outside replay mode, each run on the blocking pool. A failed tick is logged
// and reported; the loop goes on.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <system_error>

#include <boost/asio/awaitable.hpp>

#include "app/app/app_context.hpp"

namespace torvi::app {

boost::asio::awaitable<void> run_recording_tick_loop(std::shared_ptr<const AppContext> context);

// One pass of the loop at `now_ms`, with the lock taken and released here;
// its outcome, already logged and reported. Blocking.
std::expected<void, std::error_code> run_recording_tick(const AppContext& context, std::int64_t now_ms);

}  // namespace torvi::app
