#include "app/app/runtime/recording_tick_loop.hpp"

#include <chrono>

#include <boost/asio/steady_timer.hpp>

#include "app/app/runtime/ride_tick.hpp"
#include "app/app/telemetry_reports.hpp"
#include "app/recorder/ride_recorder.hpp"
#include "app/support/interval_schedule.hpp"
#include "app/support/log.hpp"
#include "app/support/run_blocking.hpp"
#include "app/support/time_text.hpp"

namespace torvi::app {

std::expected<void, std::error_code> run_recording_tick(const AppContext& context, std::int64_t now_ms) {
  auto ticked = run_ride_tick(*context.ride_runtime, now_ms);
  if (!ticked) {
    TORVI_LOG(warn, "torvi::app", "Recording tick failed", {"error", ticked.error()},
              {"path", recorder::session_files_text(lock_ride_runtime(*context.ride_runtime)->recorder)});
    report_runtime_error(context.telemetry, telemetry::TelemetryErrorCode::recording_write_failed);
  }
  return ticked;
}

boost::asio::awaitable<void> run_recording_tick_loop(std::shared_ptr<const AppContext> context) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  support::IntervalSchedule schedule(support::IntervalSchedule::Clock::now(), std::chrono::seconds(1));
  for (;;) {
    co_await support::wait_for_tick(schedule, timer);
    // On the pool: a slow disk holds this task, never the event loop.
    auto tick = [context, now_ms = now_unix_ms()] { return run_recording_tick(*context, now_ms); };
    co_await support::run_blocking(context->blocking, tick);
  }
}

}  // namespace torvi::app
