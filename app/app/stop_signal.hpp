// The single-value stop channel: the "/api/stop" request sets it once, the
// shutdown trigger waits for it. Setting it from any thread is safe.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace torvi::app {

class StopSignal {
 public:
  StopSignal() : stopped_(std::make_shared<std::atomic<bool>>(false)) {}

  void request_stop() const { stopped_->store(true); }
  bool stop_requested() const { return stopped_->load(); }

  // Completes within 100 ms of a stop request. Polling keeps the signal free of
  // any executor, so it can be set from any thread, including signal waiters.
  boost::asio::awaitable<void> wait() const {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    while (!stopped_->load()) {
      timer.expires_after(std::chrono::milliseconds(100));
      co_await timer.async_wait(boost::asio::use_awaitable);
    }
  }

 private:
  std::shared_ptr<std::atomic<bool>> stopped_;
};

}  // namespace torvi::app
