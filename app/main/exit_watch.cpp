#include "app/main/exit_watch.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <thread>

#include "app/support/log.hpp"

namespace torvi::main {
namespace {

using Clock = std::chrono::steady_clock;
constexpr std::string_view exit_target = "torvi";

// The signals that end the program: the first one in order, a second at once.
// A closed terminal hangs the program up (SIGHUP) as it ends it: the trainer
// is let go and the ride saved all the same.
constexpr std::array exit_signals = {SIGINT, SIGTERM, SIGHUP};

sigset_t exit_signal_set() {
  sigset_t set;
  sigemptyset(&set);
  for (const int signal_number : exit_signals) sigaddset(&set, signal_number);
  return set;
}

// What the pipe carries: a signal's number, or this for a stop request.
constexpr unsigned char stop_request_byte = 0;

// Who may end the start: the program by serving, or a signal by ending the
// process; whichever comes first.
enum class Phase : std::uint8_t { starting, serving, ended_at_start };

// The watch's state. Never destroyed: its thread may outlive main().
struct ExitWatch {
  int read_end = -1;
  app::StopSignal stop;
  std::chrono::milliseconds limit{};
  std::atomic<Phase> phase = Phase::starting;
  std::atomic<bool> begun_by_signal = false;
  std::atomic<bool> finished = false;
  std::atomic<const char*> step = "starting";
};

std::atomic<ExitWatch*> installed_watch = nullptr;
std::atomic<int> signal_pipe = -1;  // the pipe's write end, for the handler
static_assert(std::atomic<int>::is_always_lock_free);

// Only what is safe in a signal handler: one non-blocking write.
extern "C" void forward_exit_signal(int signal_number) {
  const int saved_errno = errno;
  const auto byte = static_cast<unsigned char>(signal_number);
  [[maybe_unused]] const ssize_t written = ::write(signal_pipe.load(), &byte, 1);
  errno = saved_errno;
}

// Ends the process now, whatever still runs.
[[noreturn]] void exit_at_once(int status) {
  log::end_stopped_relay();
  std::_Exit(status);
}

[[noreturn]] void end_at_deadline(const ExitWatch& watch) {
  // Everything was saved; what still runs (a read that never ends, a joined
  // thread stuck in a section) ends with the process.
  if (watch.finished.load()) exit_at_once(0);
  // Nothing here may wait: the section that is stuck may hold the logger's
  // lock, or any other.
  log::write_without_waiting(log::Level::error, exit_target,
                             "Shutdown did not finish in time, exiting without it",
                             {{"step", watch.step.load()}, {"limit_ms", watch.limit.count()}});
  exit_at_once(1);
}

void run_exit_watch(ExitWatch& watch) {
  std::optional<Clock::time_point> deadline;
  for (;;) {
    int timeout_ms = -1;
    if (deadline) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
      timeout_ms = static_cast<int>(std::max<std::int64_t>(left, 0));
    }
    pollfd readable{.fd = watch.read_end, .events = POLLIN, .revents = 0};
    const int ready = ::poll(&readable, 1, timeout_ms);
    if (ready == 0) end_at_deadline(watch);
    unsigned char byte = 0;
    if (ready < 0 || ::read(watch.read_end, &byte, 1) != 1) continue;  // interrupted
    if (byte == SIGHUP && deadline) {
      // A closed terminal hangs the program up more than once (the kernel
      // and the shell each send SIGHUP): only the rider's own second signal
      // cuts the shutdown short.
      continue;
    }
    if (byte != stop_request_byte && deadline) {
      // A signal once the shutdown has begun: the rider does not want to wait.
      exit_at_once(128 + byte);
    }
    if (byte != stop_request_byte) {
      // The start only reads and mends files as a crash would find them, so
      // ending it anywhere leaves nothing torn; waiting would only keep the
      // rider waiting for a start that is no longer wanted.
      Phase starting = Phase::starting;
      if (watch.phase.compare_exchange_strong(starting, Phase::ended_at_start)) exit_at_once(0);
    }
    if (!deadline) deadline = Clock::now() + watch.limit;
    if (byte != stop_request_byte) {
      watch.begun_by_signal.store(true);
      watch.stop.request_stop();
    }
  }
}

void send_to_watch(unsigned char byte) {
  const int pipe_end = signal_pipe.load();
  if (pipe_end < 0) return;
  [[maybe_unused]] const ssize_t written = ::write(pipe_end, &byte, 1);
}

}  // namespace

std::expected<void, std::string> watch_for_exit(app::StopSignal stop, std::chrono::milliseconds limit) {
  int ends[2] = {-1, -1};
  if (::pipe2(ends, O_CLOEXEC) != 0)
    return std::unexpected(std::string("signal pipe: ") + std::strerror(errno));
  // The handler must never wait; a full pipe already holds more signals than count.
  ::fcntl(ends[1], F_SETFL, O_NONBLOCK);
  auto* watch = new ExitWatch{.read_end = ends[0], .stop = std::move(stop), .limit = limit};
  signal_pipe.store(ends[1]);
  installed_watch.store(watch);
  // Taken before the thread exists: a signal meanwhile waits in the pipe.
  struct sigaction action {};
  action.sa_handler = forward_exit_signal;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  for (const int signal_number : exit_signals) {
    if (::sigaction(signal_number, &action, nullptr) != 0)
      return std::unexpected(std::string("signal handler: ") + std::strerror(errno));
  }
  // Only the watch's thread takes them, so the handler never interrupts a
  // worker, and a runtime that defers a handler to the thread's next call
  // (ThreadSanitizer does) never leaves it with a thread that then ends or
  // sleeps for good. Every other thread inherits them held back.
  hold_exit_signals();
  try {
    std::thread thread([watch] {
      pthread_setname_np(pthread_self(), "torvi-exit");
      // One held back until now is taken at once.
      const sigset_t taken = exit_signal_set();
      pthread_sigmask(SIG_UNBLOCK, &taken, nullptr);
      run_exit_watch(*watch);
    });
    thread.detach();
  } catch (const std::system_error& error) {
    return std::unexpected(std::string("exit watch thread: ") + error.what());
  }
  return {};
}

void hold_exit_signals() {
  const sigset_t held = exit_signal_set();
  pthread_sigmask(SIG_BLOCK, &held, nullptr);
}

void leave_signals_to_default() {
  for (const int signal_number : exit_signals) std::signal(signal_number, SIG_DFL);
}

ShutdownReason begin_shutdown() {
  send_to_watch(stop_request_byte);
  const ExitWatch* watch = installed_watch.load();
  return watch != nullptr && watch->begun_by_signal.load() ? ShutdownReason::signal
                                                           : ShutdownReason::stop_request;
}

void enter_exit_step(const char* step) {
  if (ExitWatch* watch = installed_watch.load()) watch->step.store(step);
}

bool begin_serving() {
  enter_exit_step("serving");
  ExitWatch* watch = installed_watch.load();
  if (watch == nullptr) return true;
  Phase starting = Phase::starting;
  return watch->phase.compare_exchange_strong(starting, Phase::serving);
}

void shutdown_finished() {
  if (ExitWatch* watch = installed_watch.load()) watch->finished.store(true);
}

}  // namespace torvi::main
