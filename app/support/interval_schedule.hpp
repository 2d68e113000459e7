// The schedule of a periodic task: the first tick at once, later ticks on a
// fixed grid from the start. A late tick fires once as soon as possible and
// the schedule returns to the grid; missed ticks are skipped, never made up.
#pragma once

#include <chrono>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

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

}  // namespace torvi::support
