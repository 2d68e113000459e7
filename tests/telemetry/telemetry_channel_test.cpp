/*
 * Exercises the bounded channel between the code that reports events and the telemetry worker.
 * Sending does not wait: an event is dropped when the channel is full or its receiver is gone. The
 * receiving side ends once the senders are gone and the queue is empty, or, for the worker, after
 * a Stop.
 */
#include "app/telemetry/telemetry_channel.hpp"

#include <thread>

#include <gtest/gtest.h>

#include "app/telemetry/telemetry_worker.hpp"

namespace torvi::telemetry {
namespace {

using namespace std::chrono_literals;

TEST(TelemetryChannel, FullChannelDropsTheExcessWithoutWaiting) {
  auto [sender, receiver] = make_telemetry_channel();
  const std::optional<TelemetrySender> telemetry = sender;
  // Nothing is received meanwhile, so 64 events fill the channel and the 65th is dropped; a send
  // that waited for room would hang here.
  for (int i = 0; i < 65; ++i)
    send_telemetry_event(telemetry, RuntimeError{TelemetryErrorCode::ble_scan_failed});
  EXPECT_FALSE(sender.try_send(AppLaunch{}));
  int received = 0;
  while (receiver.receive_for(0ms)) ++received;
  EXPECT_EQ(received, 64);
}

TEST(TelemetryChannel, NoSenderOrGoneWorkerDropsSilently) {
  send_telemetry_event(std::nullopt, AppLaunch{});  // telemetry off: nothing to do
  std::optional<TelemetrySender> telemetry;
  {
    auto channel = make_telemetry_channel();
    telemetry = channel.sender;
  }  // receiver gone
  EXPECT_FALSE(telemetry->try_send(AppLaunch{}));
}

TEST(TelemetryChannel, ReceiverEndsWhenEverySenderIsGone) {
  auto channel = make_telemetry_channel();
  // Moved, not copied: a live sender left inside `channel` would keep it open, and the second
  // receive() below would not end.
  std::optional<TelemetrySender> sender = std::move(channel.sender);
  std::optional<TelemetrySender> copy = sender;
  ASSERT_TRUE(copy->try_send(AppLaunch{}));
  sender.reset();
  copy.reset();
  ASSERT_TRUE(channel.receiver.receive());  // queued events still arrive
  EXPECT_FALSE(channel.receiver.receive());
  EXPECT_TRUE(channel.receiver.closed());
}

TEST(TelemetryWorker, EndsAfterTheStopEvent) {
  auto [sender, receiver] = make_telemetry_channel();
  auto thread = spawn_telemetry_worker(std::move(receiver), {});
  ASSERT_TRUE(thread);
  ASSERT_TRUE(sender.try_send(FeatureUsed{TelemetryFeature::export_fit}));
  ASSERT_TRUE(sender.try_send(Stop{}));
  thread->join();  // returns only because the worker ended; the sender is still alive
  // The receiver was moved into the worker and went away with it, so this send is refused.
  EXPECT_FALSE(sender.try_send(AppLaunch{}));
}

}  // namespace
}  // namespace torvi::telemetry
