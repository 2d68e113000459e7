// Coalescing of identical Strava operations: while one request runs an
// operation (the leader), later requests for the same key join it as
// followers and get a copy of its result instead of calling Strava again.
//
// A slot holds at most one running operation: the sending end of its result
// channel, its id and its key. A leader that ends without publishing (its
// request was dropped) releases the slot, which closes the channel; its
// followers then see the outcome abandoned and start their flow again. Ids
// only grow, so an operation never empties a slot a newer one took over.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "app/support/async_event.hpp"

namespace torvi::strava {

// One operation's result, from pending to exactly one value; settled once
// that value is stored or the last sending end is gone.
template <class Result>
struct InflightChannel {
  std::mutex mutex;
  std::optional<Result> value;
  support::OneShotEvent settled;
};

// A sending end; the channel closes when the last one is dropped.
template <class Result>
struct InflightSender {
  explicit InflightSender(std::shared_ptr<InflightChannel<Result>> c) : channel(std::move(c)) {}
  InflightSender(const InflightSender&) = delete;
  InflightSender& operator=(const InflightSender&) = delete;
  ~InflightSender() { channel->settled.set(); }
  std::shared_ptr<InflightChannel<Result>> channel;
};

template <class Result>
class InflightSlot {
 public:
  using Sender = std::shared_ptr<InflightSender<Result>>;

  // The request that runs the operation. Dropping it without publishing
  // releases the slot and abandons the followers.
  class Leader {
   public:
    Leader(InflightSlot* slot, std::uint64_t id, Sender sender)
        : slot_(slot), id_(id), sender_(std::move(sender)) {}
    Leader(Leader&& other) noexcept
        : slot_(std::exchange(other.slot_, nullptr)), id_(other.id_), sender_(std::move(other.sender_)) {}
    Leader& operator=(Leader&&) = delete;
    Leader(const Leader&) = delete;
    ~Leader() {
      if (slot_ != nullptr) slot_->release(id_);
    }

    // Frees the slot for new operations, hands the result to every follower
    // and back to the leader.
    Result publish(Result result) {
      if (InflightSlot* slot = std::exchange(slot_, nullptr)) slot->release(id_);
      auto& channel = *sender_->channel;
      {
        std::lock_guard lock(channel.mutex);
        channel.value = result;
      }
      channel.settled.set();
      sender_.reset();
      return result;
    }
    std::uint64_t id() const { return id_; }

   private:
    InflightSlot* slot_;
    std::uint64_t id_;
    Sender sender_;
  };

  // A request that waits for a running operation of the same key.
  class Follower {
   public:
    explicit Follower(std::shared_ptr<InflightChannel<Result>> channel) : channel_(std::move(channel)) {}
    // The leader's result, or none when the leader ended without one.
    boost::asio::awaitable<std::optional<Result>> wait() const {
      co_await channel_->settled.wait();
      std::lock_guard lock(channel_->mutex);
      co_return channel_->value;
    }

   private:
    std::shared_ptr<InflightChannel<Result>> channel_;
  };

  // Joins the operation running for `key`, or starts a new one (which takes
  // the slot over from an operation of another key).
  std::variant<Leader, Follower> begin(std::uint64_t key) {
    std::lock_guard lock(mutex_);
    if (sender_ && key_ == key) return Follower(sender_->channel);
    const std::uint64_t id = next_id_.fetch_add(1);
    sender_ = std::make_shared<InflightSender<Result>>(std::make_shared<InflightChannel<Result>>());
    id_ = id;
    key_ = key;
    return Leader(this, id, sender_);
  }

  // Empties the slot when operation `id` still owns it.
  void release(std::uint64_t id) {
    Sender dropped;
    {
      std::lock_guard lock(mutex_);
      if (!sender_ || id_ != id) return;
      dropped = std::move(sender_);
    }
    // Dropped outside the lock: closing the channel wakes followers.
  }

 private:
  std::mutex mutex_;
  Sender sender_;  // empty: no operation runs
  std::uint64_t id_ = 0;
  std::uint64_t key_ = 0;
  std::atomic<std::uint64_t> next_id_{1};
};

}  // namespace torvi::strava
