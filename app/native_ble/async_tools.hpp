// Small coroutine tools the Bluetooth tasks share: a wake-up signal, a
// thread-safe event queue that wakes its reader, an asynchronous lock, a task
// handle that can be polled and awaited, and a deadline around an operation.
//
// The connection task waits on several sources at once (stop, commands,
// notifications, a timer). Racing receives on them could lose an item that
// completes together with another one, so sources are only ever polled with
// `try_pop`; what the task waits for is a wake-up token, and a token lost in a
// race costs nothing because the task polls every source after each wake.
#pragma once

#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "app/native_ble/ble_clock.hpp"

namespace torvi::native_ble {

using boost::asio::awaitable;

// A level-triggered "something may have changed" signal with room for one token.
class Wakeup {
 public:
  explicit Wakeup(boost::asio::any_io_executor executor) : channel_(std::move(executor), 1) {}

  void notify() { channel_.try_send(boost::system::error_code{}); }

  // Returns when a token is taken (or at once when one is waiting).
  awaitable<void> wait() {
    boost::system::error_code ec;
    co_await channel_.async_receive(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
  }

 private:
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> channel_;
};

// Items handed from a producer (a backend callback, another task) to one task.
template <class T>
class EventQueue {
 public:
  void attach(std::shared_ptr<Wakeup> wakeup) {
    std::lock_guard lock(mutex_);
    wakeup_ = std::move(wakeup);
    if (!items_.empty() || closed_) wakeup_->notify();
  }
  void push(T item) {
    std::shared_ptr<Wakeup> wakeup;
    {
      std::lock_guard lock(mutex_);
      if (closed_) return;
      items_.push_back(std::move(item));
      wakeup = wakeup_;
    }
    if (wakeup) wakeup->notify();
  }
  void close() {
    std::shared_ptr<Wakeup> wakeup;
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
      wakeup = wakeup_;
    }
    if (wakeup) wakeup->notify();
  }
  std::optional<T> try_pop() {
    std::lock_guard lock(mutex_);
    if (items_.empty()) return std::nullopt;
    T item = std::move(items_.front());
    items_.pop_front();
    return item;
  }
  // Closed and nothing left to take.
  bool ended() const {
    std::lock_guard lock(mutex_);
    return closed_ && items_.empty();
  }

 private:
  mutable std::mutex mutex_;
  std::deque<T> items_;
  bool closed_ = false;
  std::shared_ptr<Wakeup> wakeup_;
};

class AsyncMutex;

// Holds an AsyncMutex until destroyed or released.
class AsyncLockGuard {
 public:
  AsyncLockGuard() = default;
  explicit AsyncLockGuard(AsyncMutex* mutex) : mutex_(mutex) {}
  AsyncLockGuard(AsyncLockGuard&& other) noexcept : mutex_(std::exchange(other.mutex_, nullptr)) {}
  AsyncLockGuard& operator=(AsyncLockGuard&& other) noexcept {
    if (this != &other) {
      release();
      mutex_ = std::exchange(other.mutex_, nullptr);
    }
    return *this;
  }
  AsyncLockGuard(const AsyncLockGuard&) = delete;
  AsyncLockGuard& operator=(const AsyncLockGuard&) = delete;
  ~AsyncLockGuard() { release(); }

  inline void release();
  bool owns_lock() const { return mutex_ != nullptr; }

 private:
  AsyncMutex* mutex_ = nullptr;
};

// A mutual-exclusion lock that a coroutine may hold across awaits. Waiters are
// served in arrival order.
class AsyncMutex {
 public:
  explicit AsyncMutex(boost::asio::any_io_executor executor) : slot_(std::move(executor), 1) {}

  awaitable<AsyncLockGuard> lock() {
    co_await slot_.async_send(boost::system::error_code{}, boost::asio::use_awaitable);
    co_return AsyncLockGuard(this);
  }
  std::optional<AsyncLockGuard> try_lock() {
    if (!slot_.try_send(boost::system::error_code{})) return std::nullopt;
    return AsyncLockGuard(this);
  }
  void unlock() {
    slot_.try_receive([](boost::system::error_code) {});
  }

 private:
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> slot_;
};

inline void AsyncLockGuard::release() {
  if (mutex_ != nullptr) std::exchange(mutex_, nullptr)->unlock();
}

// The end of a spawned task: `finished` can be asked at any time, `wait`
// returns once the task has ended, normally or not.
class TaskHandle {
 public:
  explicit TaskHandle(boost::asio::any_io_executor executor)
      : state_(std::make_shared<State>(std::move(executor))) {}

  bool finished() const { return state_->finished.load(std::memory_order_acquire); }
  awaitable<void> wait() const {
    auto state = state_;
    while (!state->finished.load(std::memory_order_acquire)) co_await state->wakeup.wait();
  }
  // Called once by the task's completion handler.
  void mark_finished() const {
    state_->finished.store(true, std::memory_order_release);
    state_->wakeup.notify();
  }

 private:
  struct State {
    explicit State(boost::asio::any_io_executor executor) : wakeup(std::move(executor)) {}
    std::atomic<bool> finished{false};
    Wakeup wakeup;
  };
  std::shared_ptr<State> state_;
};

// Runs `operation` under a deadline: the result, or none when the time ran out
// first (the operation is then cancelled).
template <class T>
awaitable<std::optional<T>> with_deadline(awaitable<T> operation, BleClock::duration limit) {
  using namespace boost::asio::experimental::awaitable_operators;
  BleTimer timer(co_await boost::asio::this_coro::executor);
  timer.expires_after(limit);
  auto timeout = [&timer]() -> awaitable<void> {
    boost::system::error_code ec;
    co_await timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
  };
  auto raced = co_await (std::move(operation) || timeout());
  if (raced.index() == 0) co_return std::get<0>(std::move(raced));
  co_return std::nullopt;
}

// Sleeps on the Bluetooth clock.
inline awaitable<void> ble_sleep(BleClock::duration period) {
  BleTimer timer(co_await boost::asio::this_coro::executor);
  timer.expires_after(period);
  boost::system::error_code ec;
  co_await timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
}

}  // namespace torvi::native_ble
