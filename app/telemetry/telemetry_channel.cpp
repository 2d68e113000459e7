/*
 * Passes telemetry events from any number of senders to one receiver through a bounded queue. Both
 * ends share one state block, whose mutex guards the queue, the count of live senders and the flag
 * that the receiver is gone. Sends fail at once when there is no room, while the receiver sleeps
 * on the condition variable until an event arrives or the sender count reaches zero.
 */
#include "app/telemetry/telemetry_channel.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>

namespace torvi::telemetry {

struct ChannelState {
  explicit ChannelState(std::size_t cap) : capacity(cap) {}
  const std::size_t capacity;
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<TelemetryEvent> queue;  // guarded by mutex
  std::size_t senders = 0;           // guarded by mutex
  bool receiver_gone = false;        // guarded by mutex
};

TelemetrySender::TelemetrySender(std::shared_ptr<ChannelState> state) : state_(std::move(state)) {
  std::lock_guard lock(state_->mutex);
  ++state_->senders;
}

// Delegates so that the copy is counted too. A move hands over the pointer and with it the
// existing count.
TelemetrySender::TelemetrySender(const TelemetrySender& other) : TelemetrySender(other.state_) {}

TelemetrySender& TelemetrySender::operator=(const TelemetrySender& other) {
  if (this != &other) {
    // When both already share one channel, the count held by `other` keeps it above zero here, so
    // the receiver does not see a false close.
    release();
    state_ = other.state_;
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
  }
  return *this;
}

TelemetrySender& TelemetrySender::operator=(TelemetrySender&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
  }
  return *this;
}

TelemetrySender::~TelemetrySender() { release(); }

void TelemetrySender::release() {
  if (!state_) return;  // moved from
  {
    std::lock_guard lock(state_->mutex);
    --state_->senders;
  }
  // Wakes a waiting receiver so that it can notice a count of zero; without this, receive() could
  // sleep forever after the last sender left.
  state_->ready.notify_all();
  state_.reset();
}

bool TelemetrySender::try_send(TelemetryEvent event) const {
  if (!state_) return false;
  {
    // Held for a few stores only; posting never waits for room in the queue.
    std::lock_guard lock(state_->mutex);
    if (state_->receiver_gone || state_->queue.size() >= state_->capacity) return false;
    state_->queue.push_back(std::move(event));
  }
  state_->ready.notify_one();
  return true;
}

TelemetryReceiver::TelemetryReceiver(std::shared_ptr<ChannelState> state) : state_(std::move(state)) {}

TelemetryReceiver::~TelemetryReceiver() {
  if (!state_) return;
  std::lock_guard lock(state_->mutex);
  state_->receiver_gone = true;
  // Senders may keep the state alive long after this, so the events left over are freed now.
  state_->queue.clear();
}

std::optional<TelemetryEvent> TelemetryReceiver::receive() {
  std::unique_lock lock(state_->mutex);
  state_->ready.wait(lock, [&] { return !state_->queue.empty() || state_->senders == 0; });
  // The queue is tested, not the sender count: with two events queued and no sender left, two more
  // calls still deliver them before none is returned.
  if (state_->queue.empty()) return std::nullopt;
  TelemetryEvent event = std::move(state_->queue.front());
  state_->queue.pop_front();
  return event;
}

std::optional<TelemetryEvent> TelemetryReceiver::receive_for(std::chrono::milliseconds timeout) {
  std::unique_lock lock(state_->mutex);
  state_->ready.wait_for(lock, timeout, [&] { return !state_->queue.empty() || state_->senders == 0; });
  // None means either a time-out or a close; closed() tells them apart.
  if (state_->queue.empty()) return std::nullopt;
  TelemetryEvent event = std::move(state_->queue.front());
  state_->queue.pop_front();
  return event;
}

bool TelemetryReceiver::closed() const {
  std::lock_guard lock(state_->mutex);
  return state_->senders == 0 && state_->queue.empty();
}

TelemetryChannel make_telemetry_channel(std::size_t capacity) {
  auto state = std::make_shared<ChannelState>(capacity);
  // The sender made here counts as well, so the channel closes only after it and all its copies
  // are gone.
  return TelemetryChannel{TelemetrySender(state), TelemetryReceiver(state)};
}

void send_telemetry_event(const std::optional<TelemetrySender>& sender, TelemetryEvent event) {
  if (sender) sender->try_send(std::move(event));
}

}  // namespace torvi::telemetry
