// The periodic recording task: one ride tick a second on the wall clock,
// outside replay mode, on a loop of its own whose thread does the tick's disk
// work too, so no request work ever delays it. A failed tick is logged and
// reported; the loop goes on. A tick that comes late (the program stalled,
// or its disk held a row) is logged with the seconds it left without a row:
// missed seconds are never made up with rows nobody measured.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <system_error>

#include <boost/asio/awaitable.hpp>

#include "app/app/app_context.hpp"

namespace torvi::app {

// Runs the tick on the executor it is spawned on, blocking its thread while
// a tick writes: spawn it on a loop that runs nothing else.
boost::asio::awaitable<void> run_recording_tick_loop(std::shared_ptr<const AppContext> context);

// One pass of the loop at `now_ms`, with the lock taken and released here;
// its outcome, already logged and reported. Blocking.
std::expected<void, std::error_code> run_recording_tick(const AppContext& context, std::int64_t now_ms);

}  // namespace torvi::app
