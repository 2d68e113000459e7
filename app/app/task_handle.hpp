// A background task that start-up launches and shutdown stops: the task runs
// on a strand of its own, `abort_and_wait` cancels it at its next suspension
// point and returns once it has ended.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace torvi::app {

class TaskHandle {
 public:
  static TaskHandle spawn(boost::asio::any_io_executor executor, boost::asio::awaitable<void> task) {
    TaskHandle handle;
    handle.state_->strand.emplace(boost::asio::make_strand(executor));
    auto state = handle.state_;
    boost::asio::co_spawn(
        *state->strand, std::move(task),
        boost::asio::bind_cancellation_slot(state->signal.slot(),
                                            [state](std::exception_ptr) { state->done.store(true); }));
    return handle;
  }

  // Cancels the task and waits until it has ended.
  boost::asio::awaitable<void> abort_and_wait() const {
    auto state = state_;
    boost::asio::post(*state->strand,
                      [state] { state->signal.emit(boost::asio::cancellation_type::terminal); });
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    while (!state->done.load()) {
      timer.expires_after(std::chrono::milliseconds(5));
      co_await timer.async_wait(boost::asio::use_awaitable);
    }
  }

 private:
  struct State {
    std::optional<boost::asio::strand<boost::asio::any_io_executor>> strand;
    boost::asio::cancellation_signal signal;
    std::atomic<bool> done{false};
  };
  TaskHandle() : state_(std::make_shared<State>()) {}
  std::shared_ptr<State> state_;
};

}  // namespace torvi::app
