// The async toolkit: how coroutines start, stop, wait and lock without ever
// sleeping in a loop to look at a flag.
//
// - `TaskHandle::spawn(executor, task(), "name")` starts a background task on a
//   strand of its own; `abort()` cancels it at its next suspension point,
//   `wait()` returns once it has ended, `finished()` asks without waiting.
// - `LogEscaped{"name"}` is the completion handler of every other `co_spawn`:
//   an exception that escapes a coroutine is logged, never dropped.
// - `OneShotEvent` (async_event.hpp): set once from any thread, awaited by any
//   number of coroutines. `Wakeup` and `EventQueue` let one task wait on many
//   sources. `AsyncMutex` (async_mutex.hpp) is a lock held across awaits.
// - `IntervalSchedule` and `wait_for_tick` (interval_schedule.hpp): a fixed
//   period whose missed ticks are skipped, never made up;
//   `wait_for_tick_or_wakeup` also returns early on a `Wakeup`.
//
// A periodic background task is a coroutine that loops on its schedule and
// never returns on its own; shutdown ends it with `abort_and_wait()`:
//
//   awaitable<void> run_fan_loop(std::shared_ptr<const AppContext> context) {
//     steady_timer timer(co_await this_coro::executor);
//     IntervalSchedule schedule(IntervalSchedule::Clock::now(), 5s);
//     for (;;) {
//       co_await wait_for_tick(schedule, timer);
//       ...one step, errors logged, never thrown...
//     }
//   }
//   TaskHandle fan = TaskHandle::spawn(executor, run_fan_loop(context), "fan loop");
//   ...
//   co_await fan.abort_and_wait();
//
// Pass coroutine arguments by value, and with g++ 12 yield an enum rather
// than a bool and name a capturing lambda before spawning it.
#pragma once

#include <exception>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include "app/support/async_event.hpp"

namespace torvi::support {

// Logs an exception that escaped the task `task` at error level.
void log_escaped_exception(std::string_view task, std::exception_ptr error);

// Whether `error` is how Asio ends an operation that was cancelled.
bool is_cancellation(std::exception_ptr error);

// The completion handler for a `co_spawn` whose end nobody awaits.
struct LogEscaped {
  std::string_view task;  // a literal: it outlives the task

  void operator()(std::exception_ptr error) const {
    if (error) log_escaped_exception(task, error);
  }
};

// A spawned task. Copies refer to the same task; dropping every copy leaves
// the task running.
class TaskHandle {
 public:
  static TaskHandle spawn(const boost::asio::any_io_executor& executor, awaitable<void> task,
                          std::string name) {
    auto state = std::make_shared<State>(boost::asio::make_strand(executor), std::move(name));
    auto ended = [state](std::exception_ptr error) {
      // The cancellation that `abort` asked for is how an aborted task ends.
      if (error && !(state->aborted && is_cancellation(error))) log_escaped_exception(state->name, error);
      // The task's coroutine machinery still uses `signal` after this handler
      // returns; a waiter woken here could drop the last handle and free it.
      // Waking from a later turn of the strand lets that machinery finish first.
      boost::asio::post(state->strand, [state] { state->end.set(); });
    };
    boost::asio::co_spawn(state->strand, std::move(task),
                          boost::asio::bind_cancellation_slot(state->signal.slot(), std::move(ended)));
    return TaskHandle(std::move(state));
  }

  bool finished() const { return state_->end.is_set(); }

  // Cancels the task at its next suspension point (no effect once it has ended).
  void abort() const {
    boost::asio::post(state_->strand, [state = state_] {
      state->aborted = true;
      state->signal.emit(boost::asio::cancellation_type::terminal);
    });
  }

  // Returns once the task has ended, normally or not.
  awaitable<void> wait() const { return state_->end.wait(); }

  awaitable<void> abort_and_wait() const {
    abort();
    return wait();
  }

 private:
  struct State {
    State(boost::asio::strand<boost::asio::any_io_executor> strand_, std::string name_)
        : strand(std::move(strand_)), name(std::move(name_)) {}
    boost::asio::strand<boost::asio::any_io_executor> strand;
    std::string name;
    boost::asio::cancellation_signal signal;  // emitted on `strand` only
    bool aborted = false;                     // on `strand` only
    OneShotEvent end;
  };
  explicit TaskHandle(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace torvi::support
