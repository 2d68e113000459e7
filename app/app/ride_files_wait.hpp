// A request's wait for the ride's session files: it holds neither a lock nor
// a thread. However many requests wait, one thread of the blocking pool waits
// for the files (`RideRuntimeGuard::wait_for_files`) and wakes them all when
// that wait ends; each request then looks again, up to its own bound. A
// save holding the files is not waited for at all.
#pragma once

#include <chrono>
#include <expected>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "app/app/ride_runtime.hpp"

namespace torvi::app {

// Returns once no disk work holds the session files; otherwise the work that
// holds them: a save at once, a row or a raw-log write past `until`. Run it on
// a serial executor (a connection's loop); the shared wait runs on `pool`.
// It returns without the ride lock: take the files with
// `lock_ride_files_if_back`, and look again should they be lent meanwhile.
boost::asio::awaitable<std::expected<void, recorder::FileWork>> wait_for_ride_files(
    std::shared_ptr<SharedRideRuntime> shared, boost::asio::any_io_executor pool,
    std::chrono::steady_clock::time_point until);

}  // namespace torvi::app
