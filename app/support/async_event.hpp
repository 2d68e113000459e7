// Wake-ups between coroutines and threads (part of the async toolkit; see
// task_handle.hpp for the whole):
// - `OneShotEvent`: set once, from any thread; every wait, earlier or later,
//   returns once it is set. Stop requests and task ends are such events.
// - `Wakeup` and `EventQueue`: a task that waits on several sources at once
//   (stop, commands, notifications, a timer). Racing receives on them could
//   lose an item that completes together with another one, so sources are
//   only ever polled with `try_pop`; what the task waits for is a wake-up
//   token, and a token lost in a race costs nothing because the task polls
//   every source after each wake.
#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace torvi::support {

using boost::asio::awaitable;

// A latched event. Copies share one state. It needs no executor of its own:
// the first waiter's executor carries the channel that wakes the waiters, so
// an event can be made before any event loop exists and set from a thread
// that runs none.
class OneShotEvent {
 public:
  OneShotEvent() : state_(std::make_shared<State>()) {}

  void set() const {
    Channel* waiters = nullptr;
    {
      std::lock_guard lock(state_->mutex);
      if (state_->set) return;
      state_->set = true;
      if (state_->waiters) waiters = &*state_->waiters;
    }
    // Outside the lock: a waiter may resume inside close() and look at the event.
    if (waiters) waiters->close();  // completes every receive, now and later
  }
  bool is_set() const {
    std::lock_guard lock(state_->mutex);
    return state_->set;
  }
  // Returns once the event is set. Cancelling the wait throws
  // `operation_aborted`, as any Asio operation does.
  awaitable<void> wait() const { return wait_for(state_); }

 private:
  using Channel = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;
  struct State {
    std::mutex mutex;
    bool set = false;
    std::optional<Channel> waiters;  // nothing is ever sent: closing it is the signal
  };

  static awaitable<void> wait_for(std::shared_ptr<State> state) {
    const auto executor = co_await boost::asio::this_coro::executor;
    Channel* waiters = nullptr;
    {
      std::lock_guard lock(state->mutex);
      if (state->set) co_return;
      if (!state->waiters) state->waiters.emplace(executor, 0);
      waiters = &*state->waiters;
    }
    auto [ec] = co_await waiters->async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
    if (ec != boost::asio::experimental::error::channel_closed)
      throw boost::system::system_error(boost::asio::error::operation_aborted);
  }

  std::shared_ptr<State> state_;
};

// A level-triggered "something may have changed" signal with room for one
// token, for one waiting task.
class Wakeup {
 public:
  explicit Wakeup(const boost::asio::any_io_executor& executor) : channel_(executor, 1) {}

  void notify() { channel_.try_send(boost::system::error_code{}); }

  // Returns when a token is taken (or at once when one is waiting).
  awaitable<void> wait() {
    boost::system::error_code ec;
    co_await channel_.async_receive(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
  }

 private:
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> channel_;
};

// Items handed from a producer (a callback, another task or thread) to one task.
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

}  // namespace torvi::support
