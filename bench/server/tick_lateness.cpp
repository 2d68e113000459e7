// How late the 200 ms trainer-control tick runs while the local server is
// under load. Starts the program's own context, request chain (log, guard,
// dispatcher) and threads (a task pool and one connection loop per usable
// core, and the control tick's own loop on a thread with a short time slice)
// on a port, the 1 s recording tick on its own loop, and a tick on the
// control tick's grid that does what the control tick does before it can
// steer the trainer: wait for its grid point on the control loop, take the
// ride lock and read the control inputs. Its lateness is the time from the grid point to the inputs
// read. Drive the port with a load generator (tick_lateness.sh runs wrk) and
// read the percentiles it prints when it stops.
//   tick_lateness PORT SECONDS DATA_DIR
#include <sched.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "app/app/native/native_control.hpp"
#include "app/app/runtime/recording_tick_loop.hpp"
#include "app/app/runtime/ride_tick.hpp"
#include "app/app/server/http_server.hpp"
#include "app/app/server/request_guard.hpp"
#include "app/app/server/request_log.hpp"
#include "app/main/context_builder.hpp"
#include "app/main/data_dir.hpp"
#include "app/main/descriptor_limit.hpp"
#include "app/main/time_slice.hpp"
#include "app/recorder/recorder_status.hpp"
#include "app/routes/ride_physics.hpp"
#include "app/support/interval_schedule.hpp"
#include "app/support/rider_profile.hpp"
#include "app/support/time_text.hpp"

namespace {

namespace asio = boost::asio;
using namespace torvi;
using Clock = std::chrono::steady_clock;

constexpr auto control_period = std::chrono::milliseconds(200);

unsigned usable_processors() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
  return std::max(1u, std::thread::hardware_concurrency());
}

// The control tick's work under the ride lock, as far as reading its inputs.
double read_control_inputs(const app::AppContext& context) {
  auto runtime = app::lock_ride_runtime(*context.ride_runtime);
  const routes::Route& route = app::active_route(*runtime);
  const recorder::LapPosition lap = recorder::route_lap_position(runtime->recorder, route);
  const double remaining = app::native::remaining_ride_km(*runtime);
  const double grade = routes::route_grade_at(route, lap.km, lap.direction);
  const double ftp = rider_profile::ftp_w(runtime->profile);
  const auto readings = app::native::trainer_live_readings(runtime->sensors, now_unix_ms());
  return remaining + grade + ftp + readings.power_w.value_or(0);
}

// Per tick, milliseconds from the grid point: to the probe running again
// (the wake-up) and to its inputs read (the wake-up, the ride lock and the reads).
struct TickTimes {
  std::vector<double> woken_ms;
  std::vector<double> lateness_ms;
};

double ms_since(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

asio::awaitable<void> control_tick_probe(std::shared_ptr<const app::AppContext> context,
                                         Clock::time_point end, TickTimes& times) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  support::IntervalSchedule schedule(Clock::now() + control_period, control_period);
  double sink = 0;
  while (schedule.next() < end) {
    const auto due = schedule.next();
    co_await support::wait_for_tick(schedule, timer);
    const auto woken = Clock::now();
    sink += read_control_inputs(*context);
    times.woken_ms.push_back(ms_since(due, woken));
    times.lateness_ms.push_back(ms_since(due, Clock::now()));
  }
  if (sink == -1) std::puts("");  // keeps the reads
}

double percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  const auto index = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
  return values[index];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: tick_lateness PORT SECONDS DATA_DIR\n");
    return 2;
  }
  const auto port = static_cast<std::uint16_t>(std::atoi(argv[1]));
  const auto seconds = std::chrono::seconds(std::atoi(argv[2]));
  const unsigned cores = usable_processors();
  (void)main::raise_descriptor_limit();

  std::vector<std::unique_ptr<asio::io_context>> loops;
  asio::io_context io;
  asio::thread_pool blocking(4);
  app::StopSignal stop;
  auto data_dir_lock = main::lock_data_dir(argv[3]);
  if (!data_dir_lock) {
    std::fprintf(stderr, "tick_lateness: %s\n", data_dir_lock.error().c_str());
    return 1;
  }
  auto built = app::build_app_context({.data_dir = argv[3],
                                       .port = port,
                                       .replay = false,
                                       .stop = stop,
                                       .executor = io.get_executor(),
                                       .blocking = blocking.get_executor(),
                                       .disable_telemetry = "1"});
  if (!built) {
    std::fprintf(stderr, "tick_lateness: %s\n", built.error().c_str());
    return 1;
  }
  std::shared_ptr<const app::AppContext> context = *built;

  using WorkGuard = asio::executor_work_guard<asio::io_context::executor_type>;
  std::vector<WorkGuard> keep_running;
  std::vector<std::thread> threads;
  http::ServerOptions options;
  options.add_fixed_headers = http::add_fixed_headers;
  for (unsigned i = 0; i < cores; ++i) {
    auto& loop = *loops.emplace_back(std::make_unique<asio::io_context>(1));
    keep_running.emplace_back(loop.get_executor());
    options.connection_loops.push_back(loop.get_executor());
    threads.emplace_back([&loop] { loop.run(); });
  }

  asio::ip::tcp::acceptor acceptor(io, {asio::ip::address_v4::loopback(), port});
  http::RequestHandler handler = [context](http::HttpRequest& request) {
    return http::log_http_request(*context, request);
  };
  std::function<asio::awaitable<void>()> trigger = [context] { return context->stop.wait(); };
  asio::co_spawn(io, http::run_http_server(std::move(acceptor), handler, trigger, options), asio::detached);
  // The ride tick on a loop of its own, as the program runs it.
  asio::io_context ride_loop(1);
  asio::co_spawn(ride_loop, app::run_recording_tick_loop(context), asio::detached);

  asio::io_context control_loop(1);
  TickTimes times;
  const auto end = Clock::now() + seconds;
  asio::co_spawn(control_loop, control_tick_probe(context, end, times), [&](std::exception_ptr) {
    context->stop.request_stop();
    for (auto& guard : keep_running) guard.reset();
    for (auto& loop : loops) loop->stop();
    ride_loop.stop();
    io.stop();
  });
  threads.emplace_back([&control_loop] {
    if (auto sliced = main::request_time_slice(main::short_time_slice); !sliced)
      std::fprintf(stderr, "tick_lateness: no short time slice: %s\n", sliced.error().message().c_str());
    control_loop.run();
  });
  std::printf("tick_lateness: serving 127.0.0.1:%u for %lld s on %u cores\n", unsigned(port),
              static_cast<long long>(seconds.count()), cores);
  std::fflush(stdout);
  threads.emplace_back([&ride_loop] { ride_loop.run(); });
  for (unsigned i = 1; i < cores; ++i) threads.emplace_back([&io] { io.run(); });
  io.run();
  for (auto& thread : threads) thread.join();
  blocking.join();

  const auto& lateness_ms = times.lateness_ms;
  if (lateness_ms.empty()) return 1;
  std::printf(
      "control tick lateness over %zu ticks: p50 %.3f ms, p99 %.3f ms, max %.3f ms (goal: p99 < 5 ms)\n",
      lateness_ms.size(), percentile(lateness_ms, 0.5), percentile(lateness_ms, 0.99),
      *std::max_element(lateness_ms.begin(), lateness_ms.end()));
  // A late wake-up is the scheduler's (or the machine's); the rest is the ride lock and the reads.
  std::printf("  of which the wake-up: p50 %.3f ms, p99 %.3f ms, max %.3f ms\n",
              percentile(times.woken_ms, 0.5), percentile(times.woken_ms, 0.99),
              *std::max_element(times.woken_ms.begin(), times.woken_ms.end()));
  std::fflush(stdout);
  std::_Exit(0);  // the context's own tasks are not shut down in order here
}
