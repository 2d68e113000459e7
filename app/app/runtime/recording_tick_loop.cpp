#include "app/app/runtime/recording_tick_loop.hpp"

#include <chrono>

#include <boost/asio/steady_timer.hpp>

#include "app/app/runtime/ride_tick.hpp"
#include "app/app/telemetry_reports.hpp"
#include "app/support/interval_schedule.hpp"
#include "app/support/log.hpp"
#include "app/support/time_text.hpp"

namespace torvi::app {

void run_recording_tick(const AppContext& context, std::int64_t now_ms) {
  auto runtime = lock_ride_runtime(*context.ride_runtime);
  if (auto ticked = ride_runtime_tick(*runtime, now_ms); !ticked) {
    TORVI_LOG(warn, "torvi::app", "Recording tick failed", {"error", ticked.error()},
              {"session_id", runtime->recorder.session_id});
    report_runtime_error(context.telemetry, telemetry::TelemetryErrorCode::recording_write_failed);
  }
}

boost::asio::awaitable<void> run_recording_tick_loop(std::shared_ptr<const AppContext> context) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  support::IntervalSchedule schedule(support::IntervalSchedule::Clock::now(), std::chrono::seconds(1));
  for (;;) {
    co_await support::wait_for_tick(schedule, timer);
    run_recording_tick(*context, now_unix_ms());
  }
}

}  // namespace torvi::app
