/*
 * Runs the program's periodic work as coroutines, each holding a shared pointer to the context so
 * that it outlives the loop. The Strava and fan loops follow an interval schedule and test their
 * feature switch on each pass, while the update checker draws a fresh random pause after each
 * check. The release check runs on the blocking pool, and the fan loop copies what it needs of the
 * ride before it waits for the fan lock.
 */
#include "app/app/background_tasks.hpp"

#include <chrono>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "app/app/telemetry_reports.hpp"
#include "app/fan/fan_control.hpp"
#include "app/sensors/live_metrics.hpp"
#include "app/strava/strava_upload_step.hpp"
#include "app/support/interval_schedule.hpp"
#include "app/support/log.hpp"
#include "app/support/random.hpp"
#include "app/support/rider_profile.hpp"
#include "app/support/run_blocking.hpp"
#include "app/support/time_text.hpp"

namespace torvi::app {

boost::asio::awaitable<void> run_strava_upload_loop(std::shared_ptr<const AppContext> context,
                                                    std::chrono::steady_clock::duration poll_period) {
  support::IntervalSchedule schedule(support::IntervalSchedule::Clock::now(), poll_period);
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  for (;;) {
    co_await support::wait_for_tick_or_wakeup(schedule, timer, context->strava->upload_wakeup);
    // A pass that is switched off goes back to waiting instead of ending the task.
    if (!context->features.strava || context->replay) continue;
    const auto step = co_await strava::run_upload_queue_step(*context->strava);
    // A failed step is logged and reported but does not end the loop: the next tick or wake-up
    // runs another.
    if (!step) {
      TORVI_LOG(warn, "torvi::app", "Strava upload queue failed", {"status", step.error().status},
                {"reason", step.error().message});
      report_runtime_error(context->telemetry, telemetry::TelemetryErrorCode::strava_upload_failed);
    }
  }
}

namespace {

// What the automatic fan rule reads of the ride, copied under the ride lock.
fan::RideInputs fan_ride_inputs(const AppContext& context) {
  auto ride = lock_ride_runtime(*context.ride_runtime);
  // Once a replay clock has a last event, that event's time replaces the wall clock for both
  // sensor calls below.
  const std::int64_t now_ms = ride->replay_clock && ride->replay_clock->last_event_ms
                                  ? *ride->replay_clock->last_event_ms
                                  : now_unix_ms();
  fan::RideInputs inputs;
  // A finished recording counts as not moving whatever the sensors say.
  inputs.moving = !ride->recorder.finished && sensors::detect_riding_activity(ride->sensors, now_ms);
  inputs.power_w = sensors::merged_metrics(ride->sensors, now_ms).power_10s_w.value_or(0.0);
  inputs.ftp_w = rider_profile::ftp_w(ride->profile);
  return inputs;
}

}  // namespace

boost::asio::awaitable<void> run_fan_auto_loop(std::shared_ptr<const AppContext> context) {
  support::IntervalSchedule schedule(support::IntervalSchedule::Clock::now(), fan::fan_tick_interval);
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  for (;;) {
    co_await support::wait_for_tick(schedule, timer);
    if (!context->features.fan) continue;
    // The ride lock is released when this call returns, so it is not held while the coroutine
    // waits for the fan lock or the tick.
    const fan::RideInputs ride = fan_ride_inputs(*context);
    // Held through the tick and the publishing, so that what is published is the state this tick
    // left, and released before the next wait.
    support::AsyncLockGuard lock = co_await context->fan->mutex.lock();
    co_await fan::fan_auto_tick(context->fan->state, ride, fan::MonotonicClock::now());
    context->fan->publish();
  }
}

boost::asio::awaitable<void> run_update_checker(std::shared_ptr<const AppContext> context) {
  desktop_update::DesktopUpdateService& updates = *context->updates;
  if (!updates.settings) co_return;  // this build knows no release service
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  constexpr std::string_view target = "torvi::desktop_update";
  for (;;) {
    TORVI_LOG(debug, target, "Checking for a desktop update", {"current", updates.current_version});
    auto check = [&updates] { return desktop_update::check_for_update(updates); };
    const desktop_update::CheckResult result = co_await support::run_blocking(context->blocking, check);
    if (result) {
      // A successful check may still bring no offer: the logged version is then empty, and the
      // empty result is passed on as the status.
      const std::string version = *result ? (*result)->artifact.version : std::string();
      TORVI_LOG(debug, target, "Desktop update check completed", {"version", version});
      desktop_update::set_desktop_update_status(updates, *result);
    } else {
      // The last known offer stays.
      TORVI_LOG(warn, target, "Desktop update check failed", {"error", result.error()});
    }
    timer.expires_after(update_check_pause(random_u64()));
    boost::system::error_code ec;
    // A cancelled wait is reported in `ec` instead of being thrown, so the loop can end quietly.
    co_await timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    if (ec) co_return;  // the runtime is stopping
  }
}

std::chrono::seconds update_check_pause(std::uint64_t random) {
  // The remainder is taken while the value is unsigned, so the cast cannot make it negative. For
  // example, 7201 leaves 3600 and gives 14 400 s.
  return std::chrono::seconds(10'800 + static_cast<std::int64_t>(random % 3'601));
}

}  // namespace torvi::app
