// The clock of the Bluetooth side's deadlines and timers, and the deadline and
// sleep built on it. It is the steady clock, except in tests of the connection
// timings, which switch it to a manual reading that they move forward
// themselves: a 12-second attempt deadline then takes no real time, and every
// run is the same. A deadline counts only the time the program ran: a device
// is not given up on because the program itself was stopped or starved.
#pragma once

#include <algorithm>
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
#include "app/support/program_stall.hpp"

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

// How a wait under a deadline ended: the operation's result, or none when the
// deadline passed first; and how long the program itself did not run meanwhile.
template <class T>
struct DeadlineOutcome {
  std::optional<T> value;
  BleClock::duration stalled{0};
};

// A deadline is waited for a slice at a time, so that a stall of the program
// shows as a slice that ended far past its time.
inline constexpr BleClock::duration deadline_slice = std::chrono::milliseconds(250);

// Returns once `limit` of the program's running time has passed; each stall
// of the program on the way is added to `stalled` instead. A slice that ended
// in a stall counts for nothing: the operation raced against this may have
// been answered meanwhile, and its answer waits to be read. Returns early
// when cancelled.
inline awaitable<void> running_time_passes(BleClock::duration limit, BleClock::duration& stalled) {
  BleTimer timer(co_await boost::asio::this_coro::executor);
  BleClock::duration counted{0};
  while (counted < limit) {
    const BleClock::duration slice = std::min(limit - counted, deadline_slice);
    const BleClock::time_point due = BleClock::now() + slice;
    timer.expires_at(due);
    boost::system::error_code ec;
    co_await timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    const BleClock::duration late = BleClock::now() - due;
    const BleClock::duration lost = support::program_stall(late);
    stalled += lost;
    if (ec) co_return;
    if (lost == BleClock::duration::zero()) counted += slice + late;
  }
}

// Runs `operation` under a deadline counted in the time the program ran (the
// operation is cancelled when it passes): a device is never blamed for a
// stall of the program itself.
template <class T>
awaitable<DeadlineOutcome<T>> within_running_deadline(awaitable<T> operation, BleClock::duration limit) {
  using namespace boost::asio::experimental::awaitable_operators;
  DeadlineOutcome<T> outcome;
  auto deadline = running_time_passes(limit, outcome.stalled);
  auto raced = co_await (std::move(operation) || std::move(deadline));
  if (raced.index() == 0) outcome.value = std::get<0>(std::move(raced));
  co_return outcome;
}

// The same for a caller that needs only the result: none when the time ran out first.
template <class T>
awaitable<std::optional<T>> with_deadline(awaitable<T> operation, BleClock::duration limit) {
  DeadlineOutcome<T> outcome = co_await within_running_deadline(std::move(operation), limit);
  co_return std::move(outcome.value);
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
