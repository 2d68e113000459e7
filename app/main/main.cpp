// Process entry: takes standard error over for the log and the exit signals
// first, then builds the runtime, runs the application and turns its outcome
// into the exit status.
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "app/app/stop_signal.hpp"
#include "app/http_client/http_client.hpp"
#include "app/main/exit_watch.hpp"
#include "app/main/memory_return.hpp"
#include "app/main/process_args.hpp"
#include "app/main/run_app.hpp"
#include "app/main/runtime.hpp"
#include "app/main/serve.hpp"
#include "app/main/time_slice.hpp"
#include "app/support/log.hpp"

namespace {

using torvi::main::Runtime;

// The processors this process may run on (its affinity mask), so a process
// confined to two cores does not run eight threads on them.
unsigned usable_processors() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
  return std::max(1u, std::thread::hardware_concurrency());
}

// Exit status of the fatal stop when the runtime cannot be built.
constexpr int runtime_failure_status = 101;

// How long an ordinary end gives the log's relay to write the last lines.
constexpr auto log_finish_limit = std::chrono::milliseconds(250);

// Ends the process without waiting for tasks or threads still running, once
// `text` and the log before it are out (or the relay's limit has passed).
// Written as the log writes, so that a relay that has gone cannot end the
// process by SIGPIPE in place of `status`.
[[noreturn]] void exit_with_error(const char* text, int status) {
  torvi::log::write_text(fmt::format("{}\n", text));
  torvi::log::finish_output(log_finish_limit);
  std::_Exit(status);
}

boost::asio::awaitable<void> async_main(Runtime& runtime) {
  auto result = co_await torvi::main::run_app(runtime);
  if (!result) exit_with_error(("Torvi: " + result.error()).c_str(), 1);
  for (auto& loop : runtime.connection_loops) loop->stop();
  runtime.control_loop.stop();
  runtime.ride_loop.stop();
  runtime.io.stop();
}

int start_runtime(const torvi::app::StopSignal& stop) {
  std::unique_ptr<Runtime> runtime;
  std::vector<std::thread> workers;
  using WorkGuard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;
  std::vector<WorkGuard> keep_running;
  try {
    runtime = std::make_unique<Runtime>();
    runtime->stop = stop;
    // Every loop waits for work until async_main stops it.
    keep_running.emplace_back(runtime->io.get_executor());
    const unsigned cores = usable_processors();
    for (unsigned i = 1; i < cores; ++i) workers.emplace_back([&io = runtime->io] { io.run(); });
    keep_running.emplace_back(runtime->control_loop.get_executor());
    workers.emplace_back([&loop = runtime->control_loop] {
      // A kernel that refuses keeps its default slice: the tick is then as
      // prompt as the scheduler makes it.
      (void)torvi::main::request_time_slice(torvi::main::short_time_slice);
      loop.run();
    });
    keep_running.emplace_back(runtime->ride_loop.get_executor());
    workers.emplace_back([&loop = runtime->ride_loop] { loop.run(); });
    for (unsigned i = 0; i < cores; ++i) {
      auto& loop = *runtime->connection_loops.emplace_back(std::make_unique<torvi::main::EventLoop>(1));
      // A timer makes the loop build its reactor (an epoll and an eventfd
      // descriptor) now: built lazily at the first connection, it would need
      // descriptors just when they may have run out, and its failure would
      // end the process.
      boost::asio::steady_timer reactor_now(loop);
      keep_running.emplace_back(loop.get_executor());
      workers.emplace_back([&loop] { loop.run(); });
    }
  } catch (const std::exception& error) {
    exit_with_error(fmt::format("Failed building the Runtime: {}", error.what()).c_str(),
                    runtime_failure_status);
  }
  // The main task runs on a strand: it races awaitables with `||`, whose
  // children must not complete on two threads at once.
  boost::asio::co_spawn(boost::asio::make_strand(runtime->io), async_main(*runtime),
                        [](std::exception_ptr error) {
                          if (!error) return;
                          try {
                            std::rethrow_exception(error);
                          } catch (const std::exception& e) {
                            exit_with_error(fmt::format("Torvi: {}", e.what()).c_str(), 1);
                          }
                        });
  runtime->io.run();
  for (auto& worker : workers) worker.join();
  runtime->blocking.join();
  runtime->disk.join();
  runtime->drop_queued_work();
  return 0;
}

}  // namespace

// What escapes here is a fault: std::terminate reports it and aborts, leaving
// a core to study.
int main(int argc, char** argv) {  // NOLINT(bugprone-exception-escape)
  torvi::main::hold_exit_signals();
  // The relay is forked before any thread exists; the colour follows what
  // standard error was before the log took it over.
  const bool terminal = isatty(STDERR_FILENO) == 1;
  if (auto started = torvi::log::start_output(); !started) {
    std::fprintf(stderr, "Torvi: %s\n", started.error().c_str());
    return 1;
  }
  torvi::log::install(torvi::log::filter_from_variable(std::getenv("SPDLOG_LEVEL")), terminal);
  // Taken before anything else: a signal from the first statement on ends
  // the start with status 0, as a signal does before the program serves.
  const torvi::app::StopSignal stop;
  if (auto watched = torvi::main::watch_for_exit(stop, torvi::main::shutdown_limit()); !watched)
    exit_with_error(("Torvi: " + watched.error()).c_str(), 1);
  torvi::main::keep_freed_memory_for_reuse();
  torvi::main::remember_process_arguments(argc, argv);
  torvi::http_client::initialise_http_client_library();
  const int status = start_runtime(stop);
  torvi::log::finish_output(log_finish_limit);
  return status;
}
