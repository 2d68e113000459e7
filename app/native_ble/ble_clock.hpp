// The clock of the Bluetooth side's deadlines and timers. It is the steady
// clock, except in tests of the connection timings, which switch it to a
// manual reading that they move forward themselves: a 12-second attempt
// deadline then takes no real time, and every run is the same.
#pragma once

#include <atomic>
#include <chrono>

#include <boost/asio/basic_waitable_timer.hpp>

namespace torvi::native_ble {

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

}  // namespace torvi::native_ble
