// A lock that a coroutine may hold across awaits (one of the async toolkit's
// pieces; see task_handle.hpp for the whole). Waiters are served in arrival
// order; lock and unlock are safe from any thread.
#pragma once

#include <optional>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace torvi::support {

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

// The lock is the one place in a channel of capacity one: taking it is a send
// that waits for room, giving it back takes the item out again.
class AsyncMutex {
 public:
  explicit AsyncMutex(const boost::asio::any_io_executor& executor) : slot_(executor, 1) {}

  boost::asio::awaitable<AsyncLockGuard> lock() {
    const boost::system::error_code no_error;
    co_await slot_.async_send(no_error, boost::asio::use_awaitable);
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

}  // namespace torvi::support
