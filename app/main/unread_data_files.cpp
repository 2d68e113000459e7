#include "app/main/unread_data_files.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "app/app/handlers/profile_routes.hpp"
#include "app/fan/fan_config_file.hpp"
#include "app/native_ble/bluetooth_bridge.hpp"
#include "app/support/files.hpp"
#include "app/support/interval_schedule.hpp"
#include "app/support/run_blocking.hpp"
#include "app/support/time_text.hpp"

namespace torvi::main {
namespace {

// What a pass over the files read; the blocking pool hands a value back.
enum class ReadPass { done };

// The files whose owners take ordinary locks, on the blocking pool.
ReadPass read_files_again(const app::AppContext& context) {
  handlers::read_profile_again(*context.ride_runtime, context.data_dir, ReadAgain::now);
  {
    auto lock = strava::lock_strava_state(*context.strava);
    strava::read_files_again(context.strava->state, context.data_dir, now_unix_ms(), ReadAgain::now);
  }
  if (context.bluetooth) {
    native_ble::read_remembered_devices_again(*context.bluetooth->remembered, ReadAgain::now);
  }
  return ReadPass::done;
}

}  // namespace

boost::asio::awaitable<void> run_unread_files_loop(std::shared_ptr<const app::AppContext> context) {
  support::IntervalSchedule schedule(support::IntervalSchedule::Clock::now(), read_again_period);
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  for (;;) {
    co_await support::wait_for_tick(schedule, timer);
    const auto read_again = [&context] { return read_files_again(*context); };
    co_await support::run_blocking(context->blocking, read_again);
    // The fan's lock is held across its network exchanges: a command that
    // holds it reads the file itself.
    fan::SharedFan& fan = *context->fan;
    if (auto idle = fan.mutex.try_lock()) {
      const auto read_fan_again = [&fan] {
        if (fan::read_fan_config_again(fan.state, ReadAgain::now)) fan.publish();
        return ReadPass::done;
      };
      co_await support::run_blocking(context->blocking, read_fan_again);
    }
  }
}

}  // namespace torvi::main
