// Runs blocking work (file scans, exports, outbound HTTP) on the blocking
// pool and resumes the caller on its own executor afterwards.
//
// The work is a coroutine of its own on the pool: a plain `post(pool,
// use_awaitable)` would only hop there and back, since an awaitable always
// resumes on the executor it was started on.
//
// Blocking work cannot be interrupted, so the caller's cancellation is not
// handed to it: the caller gets the work's end and stops at its next wait.
// Handed on, a cancellation arriving while the work runs would make the
// pool-side coroutine throw on its way home, outside any handler, and end the
// process.
#pragma once

#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace torvi::support {

template <typename Work>
boost::asio::awaitable<std::invoke_result_t<Work>> run_blocking(boost::asio::any_io_executor pool,
                                                                Work work) {
  using Result = std::invoke_result_t<Work>;
  // optional: what the pool hands back must have an empty state
  auto on_pool = [work = std::move(work)]() mutable -> boost::asio::awaitable<std::optional<Result>> {
    co_return work();
  };
  std::optional<Result> result = co_await boost::asio::co_spawn(
      pool, std::move(on_pool),
      boost::asio::bind_cancellation_slot(boost::asio::cancellation_slot(), boost::asio::use_awaitable));
  co_return std::move(*result);
}

}  // namespace torvi::support
