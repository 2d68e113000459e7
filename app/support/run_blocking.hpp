// Runs blocking work (file scans, exports, outbound HTTP) on the blocking
// pool and resumes the caller on its own executor afterwards; or waits for it
// only up to a bound, for work that a stuck disk may hold far longer.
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

#include <chrono>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "app/support/async_event.hpp"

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

// Runs `work` on `pool` as `run_blocking` does, but waits for it only until
// `until`: none once that passes, while the work runs on to its end and its
// result is dropped. It races the work's end with a timer, so the caller runs
// on a serial executor (a connection's loop).
template <typename Work>
boost::asio::awaitable<std::optional<std::invoke_result_t<Work>>> run_blocking_within(
    boost::asio::any_io_executor pool, std::chrono::steady_clock::time_point until, Work work) {
  using namespace boost::asio::experimental::awaitable_operators;
  using Result = std::invoke_result_t<Work>;
  // Shared with the work, which may end after the caller has stopped waiting.
  struct Outcome {
    std::mutex mutex;
    std::optional<Result> result;
    std::exception_ptr error;
    OneShotEvent ended;
  };
  auto outcome = std::make_shared<Outcome>();
  auto on_pool = [work = std::move(work)]() mutable -> boost::asio::awaitable<std::optional<Result>> {
    co_return work();
  };
  auto keep = [outcome](std::exception_ptr error, std::optional<Result> result) {
    {
      std::lock_guard lock(outcome->mutex);
      outcome->result = std::move(result);
      outcome->error = std::move(error);
    }
    outcome->ended.set();
  };
  boost::asio::co_spawn(pool, std::move(on_pool), std::move(keep));

  boost::asio::steady_timer limit(co_await boost::asio::this_coro::executor, until);
  auto ended = outcome->ended.wait();
  auto passed = limit.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  co_await (std::move(ended) || std::move(passed));
  std::optional<Result> result;
  std::exception_ptr error;
  {
    std::lock_guard lock(outcome->mutex);
    result = std::move(outcome->result);
    error = std::move(outcome->error);
  }
  if (error) std::rethrow_exception(error);
  co_return result;
}

}  // namespace torvi::support
