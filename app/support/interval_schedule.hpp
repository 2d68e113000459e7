// The schedule of a periodic task: the first tick at once, later ticks on a
// fixed grid from the start. A late tick fires once as soon as possible and
// the schedule returns to the grid; missed ticks are skipped, never made up.
// A task that other parts can also wake waits for its tick or its `Wakeup`.
#pragma once

#include <chrono>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "app/support/async_event.hpp"

namespace torvi::support {

class IntervalSchedule {
 public:
  using Clock = std::chrono::steady_clock;

  IntervalSchedule(Clock::time_point start, Clock::duration period) : next_(start), period_(period) {}

  // When the next tick is due.
  Clock::time_point next() const { return next_; }

  // Records a tick that fired at `now` (not before next()): the next one is
  // the first grid point after `now`.
  void fired(Clock::time_point now) {
    const auto behind = now - next_;
    next_ += period_ * (behind / period_ + 1);
  }

 private:
  Clock::time_point next_;
  Clock::duration period_;
};

// Waits for the next tick of `schedule` and records it.
inline boost::asio::awaitable<void> wait_for_tick(IntervalSchedule& schedule,
                                                  boost::asio::steady_timer& timer) {
  timer.expires_at(schedule.next());
  co_await timer.async_wait(boost::asio::use_awaitable);
  schedule.fired(IntervalSchedule::Clock::now());
}

// Waits for the next tick of `schedule` or a token of `wakeup`, whichever
// comes first; only a tick is recorded, so a wake-up leaves the grid as it
// was. Races two waits: run it on a serial executor.
inline boost::asio::awaitable<void> wait_for_tick_or_wakeup(IntervalSchedule& schedule,
                                                            boost::asio::steady_timer& timer,
                                                            Wakeup& wakeup) {
  using namespace boost::asio::experimental::awaitable_operators;
  timer.expires_at(schedule.next());
  auto tick = timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  auto woken = wakeup.wait();
  const auto first = co_await (std::move(tick) || std::move(woken));
  // An abort ends both waits without an error: it must still end the task.
  const auto cancellation = co_await boost::asio::this_coro::cancellation_state;
  if (cancellation.cancelled() != boost::asio::cancellation_type::none)
    throw boost::system::system_error(boost::asio::error::operation_aborted);
  if (first.index() == 0) schedule.fired(IntervalSchedule::Clock::now());
}

}  // namespace torvi::support
