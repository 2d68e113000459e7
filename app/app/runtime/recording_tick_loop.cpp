#include "app/app/runtime/recording_tick_loop.hpp"

#include <chrono>
#include <string>

#include <boost/asio/steady_timer.hpp>

#include "app/app/runtime/ride_tick.hpp"
#include "app/app/telemetry_reports.hpp"
#include "app/recorder/ride_recorder.hpp"
#include "app/support/interval_schedule.hpp"
#include "app/support/log.hpp"
#include "app/support/time_text.hpp"

namespace torvi::app {
namespace {

constexpr auto ride_tick_period = std::chrono::seconds(1);

// Seconds a late tick skipped while a ride was armed: its next row's time
// and elapsed seconds show the gap, and the log says why it is there.
void log_skipped_seconds(const AppContext& context, std::int64_t skipped) {
  std::string session_id;
  {
    auto runtime = lock_ride_runtime(*context.ride_runtime);
    const recorder::RideRecorder& rec = runtime->recorder;
    if (!rec.armed || rec.finished) return;
    session_id = rec.session_id;
  }
  TORVI_LOG(warn, "torvi::app", "The ride tick came late: seconds left without a row", {"seconds", skipped},
            {"session_id", session_id});
}

}  // namespace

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
  support::IntervalSchedule schedule(support::IntervalSchedule::Clock::now(), ride_tick_period);
  for (;;) {
    const auto due = schedule.next();
    co_await support::wait_for_tick(schedule, timer);
    if (const auto skipped = (schedule.next() - due) / ride_tick_period - 1; skipped > 0)
      log_skipped_seconds(*context, skipped);
    // On this loop's own thread: a slow disk holds the tick alone.
    run_recording_tick(*context, now_unix_ms());
  }
}

}  // namespace torvi::app
