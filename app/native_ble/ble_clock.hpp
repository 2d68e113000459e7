// The clock of the Bluetooth side's deadlines and timers, and the deadline and
// sleep built on it. It is the steady clock, except in tests of the connection
// timings, which switch it to a manual reading that they move forward
// themselves: a 12-second attempt deadline then takes no real time, and every
// run is the same.
#pragma once

#include <atomic>
#include <chrono>
#include <optional>
#include <utility>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/basic_waitable_timer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "app/support/async_event.hpp"

namespace torvi::native_ble {

using boost::asio::awaitable;

struct BleClock {
  using duration = std::chrono::steady_clock::duration;
  using rep = duration::rep;
  using period = duration::period;
  using time_point = std::chrono::time_point<BleClock, duration>;
  static constexpr bool is_steady = true;

  static time_point now() noexcept {
    if (manual_.load(std::memory_order_acquire)) return time_point(duration(manual_now_.load()));
    return time_point(std::chrono::steady_clock::now().time_since_epoch());
  }

  // Tests only: freeze the clock at its current reading; from then on it moves
  // only through `advance`.
  static void use_manual_time() noexcept {
    manual_now_.store(std::chrono::steady_clock::now().time_since_epoch().count());
    manual_.store(true, std::memory_order_release);
  }
  static void use_real_time() noexcept { manual_.store(false, std::memory_order_release); }
  static void advance(duration step) noexcept { manual_now_.fetch_add(step.count()); }
  static bool manual() noexcept { return manual_.load(std::memory_order_acquire); }

 private:
  static inline std::atomic<bool> manual_{false};
  static inline std::atomic<rep> manual_now_{0};
};

// With the manual clock the reactor must look at its timers on every poll,
// because the reading moves without any real time passing.
struct BleWaitTraits {
  static BleClock::duration to_wait_duration(const BleClock::duration& d) {
    return BleClock::manual() ? BleClock::duration::zero() : d;
  }
  static BleClock::duration to_wait_duration(const BleClock::time_point& t) {
    return to_wait_duration(t - BleClock::now());
  }
};

using BleTimer = boost::asio::basic_waitable_timer<BleClock, BleWaitTraits>;

// Returns when `timer` expires or is cancelled; the caller keeps it alive.
inline awaitable<void> timer_done(BleTimer& timer) {
  boost::system::error_code ec;
  co_await timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
}

// Runs `operation` under a deadline: the result, or none when the time ran out
// first (the operation is then cancelled).
template <class T>
awaitable<std::optional<T>> with_deadline(awaitable<T> operation, BleClock::duration limit) {
  using namespace boost::asio::experimental::awaitable_operators;
  BleTimer timer(co_await boost::asio::this_coro::executor);
  timer.expires_after(limit);
  auto timeout = timer_done(timer);
  auto raced = co_await (std::move(operation) || std::move(timeout));
  if (raced.index() == 0) co_return std::get<0>(std::move(raced));
  co_return std::nullopt;
}

// Sleeps on the Bluetooth clock.
inline awaitable<void> ble_sleep(BleClock::duration period) {
  BleTimer timer(co_await boost::asio::this_coro::executor);
  timer.expires_after(period);
  co_await timer_done(timer);
}

// Returns when `wakeup` hands out a token or the clock reaches `until`,
// whichever comes first; `timer` is the caller's, reused across waits.
inline awaitable<void> wait_for_wakeup(support::Wakeup& wakeup, BleTimer& timer, BleClock::time_point until) {
  using namespace boost::asio::experimental::awaitable_operators;
  timer.expires_at(until);
  auto wake = wakeup.wait();
  auto expiry = timer_done(timer);
  co_await (std::move(wake) || std::move(expiry));
}

}  // namespace torvi::native_ble
