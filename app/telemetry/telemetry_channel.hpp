// The bounded telemetry channel between every poster and the one worker thread.
//
// Posting never waits: a full channel (64 events), a worker that has ended or
// telemetry being off (no sender) drops the event silently. The worker sees
// the channel closed once every sender is gone.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>

#include "app/telemetry/telemetry_event.hpp"

namespace torvi::telemetry {

inline constexpr std::size_t channel_capacity = 64;

struct ChannelState;

class TelemetrySender {
 public:
  explicit TelemetrySender(std::shared_ptr<ChannelState> state);
  TelemetrySender(const TelemetrySender& other);
  TelemetrySender& operator=(const TelemetrySender& other);
  TelemetrySender(TelemetrySender&& other) noexcept = default;
  TelemetrySender& operator=(TelemetrySender&& other) noexcept;
  ~TelemetrySender();

  // Queues the event unless the channel is full or closed; never blocks.
  bool try_send(TelemetryEvent event) const;

 private:
  void release();
  std::shared_ptr<ChannelState> state_;
};

class TelemetryReceiver {
 public:
  explicit TelemetryReceiver(std::shared_ptr<ChannelState> state);
  TelemetryReceiver(TelemetryReceiver&&) noexcept = default;
  TelemetryReceiver& operator=(TelemetryReceiver&&) noexcept = default;
  ~TelemetryReceiver();  // closes the channel: later sends fail

  // The next event; none once every sender is gone and the queue is empty.
  std::optional<TelemetryEvent> receive();
  // The next event if one arrives within `timeout`; none on time-out or close.
  std::optional<TelemetryEvent> receive_for(std::chrono::milliseconds timeout);
  bool closed() const;

 private:
  std::shared_ptr<ChannelState> state_;
};

struct TelemetryChannel {
  TelemetrySender sender;
  TelemetryReceiver receiver;
};

TelemetryChannel make_telemetry_channel(std::size_t capacity = channel_capacity);

// Offers the event to the worker when telemetry is on; drops it otherwise.
void send_telemetry_event(const std::optional<TelemetrySender>& sender, TelemetryEvent event);

}  // namespace torvi::telemetry
