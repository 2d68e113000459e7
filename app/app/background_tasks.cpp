#include "app/app/background_tasks.hpp"

#include <chrono>

#include "app/app/telemetry_reports.hpp"
#include "app/support/interval_schedule.hpp"
#include "app/support/log.hpp"

namespace torvi::app {

using namespace std::chrono_literals;

boost::asio::awaitable<void> run_strava_upload_loop(std::shared_ptr<const AppContext> context) {
  support::IntervalSchedule schedule(support::IntervalSchedule::Clock::now(), 5s);
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  for (;;) {
    co_await support::wait_for_tick(schedule, timer);
    if (!context->features.strava || context->replay) continue;
    std::expected<void, strava::UploadStepError> step;
    {
      std::lock_guard lock(context->strava->mutex);
      step = strava::run_upload_queue_step(context->strava->state);
    }
    if (!step) {
      TORVI_LOG(warn, "torvi::app", "Strava upload queue failed", {"status", step.error().status},
                {"reason", step.error().reason});
      report_runtime_error(context->telemetry, telemetry::TelemetryErrorCode::strava_upload_failed);
    }
  }
}

boost::asio::awaitable<void> run_fan_auto_loop(std::shared_ptr<const AppContext> context) {
  support::IntervalSchedule schedule(support::IntervalSchedule::Clock::now(), 5s);
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  for (;;) {
    co_await support::wait_for_tick(schedule, timer);
    // With the fan switch off there is nothing to drive; no fan is ever configured in this build.
    if (!context->features.fan) continue;
  }
}

boost::asio::awaitable<void> run_update_checker(std::shared_ptr<const AppContext>) { co_return; }

}  // namespace torvi::app
