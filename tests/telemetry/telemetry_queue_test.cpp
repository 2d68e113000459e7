/*
 * Drives the telemetry queue with clock values passed in by hand and a scripted service, so no
 * test sleeps or touches the network. Enqueueing applies the rules for duplicates, capacity and
 * validity, and tells whether a flush is wanted at once. Flushing sends the queue through the
 * FlushIo callbacks and drops or keeps each event by its answer. The queue remembers past launches
 * and features between calls, so the order of calls within a test matters.
 */
#include "app/telemetry/telemetry_queue.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

namespace torvi::telemetry {
namespace {

using namespace std::chrono_literals;

const QueueIdentity identity{std::string(64, 'a'), "0.1.2", build_target::BuildTarget::linux_x64};
constexpr std::int64_t day = 86'400;
const MonotonicTime t0{};

// The result asks for an immediate flush. `unix_s` is the wall clock that the launch rule uses;
// `now` is the monotonic clock that spaces out repeated errors.
bool enqueue(TelemetryQueue& queue, TelemetryEvent event, std::int64_t unix_s = 1'000'000,
             MonotonicTime now = t0) {
  return enqueue_telemetry(queue, identity, std::move(event), unix_s, now);
}

TEST(LaunchFile, ReadsASignedNumberAndNeverOverflows) {
  EXPECT_EQ(parse_launch_time(" 1700000000\n"), 1'700'000'000);
  EXPECT_EQ(parse_launch_time("+5"), 5);
  EXPECT_EQ(parse_launch_time("-9223372036854775808"), std::numeric_limits<std::int64_t>::min());
  EXPECT_FALSE(parse_launch_time("soon"));
  EXPECT_FALSE(parse_launch_time(""));

  // With no launch on record a launch is due at any time, even at 0.
  EXPECT_TRUE(launch_due(std::nullopt, 0));
  EXPECT_FALSE(launch_due(1000, 1000 + day - 1));
  EXPECT_TRUE(launch_due(1000, 1000 + day));
  EXPECT_FALSE(launch_due(5000, 1000));  // a clock set back
  // Plain subtraction would overflow in both calls: 1'700'000'000 minus the smallest value lies
  // above the 64-bit range, and -1'700'000'000 minus the largest lies below it.
  EXPECT_TRUE(launch_due(std::numeric_limits<std::int64_t>::min(), 1'700'000'000));
  EXPECT_FALSE(launch_due(std::numeric_limits<std::int64_t>::max(), -1'700'000'000));
}

TEST(TelemetryQueueRules, DeduplicateByKind) {
  TelemetryQueue queue;
  // At the default time of 1'000'000 this launch is 86'399 seconds old, one second short of a day.
  queue.last_launch_s = 1'000'000 - day + 1;
  enqueue(queue, AppLaunch{});  // within a day of the last launch
  queue.last_launch_s.reset();
  enqueue(queue, AppLaunch{});
  enqueue(queue, AppLaunch{});  // one is already queued
  // Ten equal connections leave one event. The protocol is part of the comparison, so the csc
  // connection after them is queued too.
  for (int i = 0; i < 10; ++i)
    enqueue(queue, BleConnected{sensors::Slot::heart, TrainerProtocol::hrs, false});
  enqueue(queue, BleConnected{sensors::Slot::heart, TrainerProtocol::csc, false});
  enqueue(queue, FeatureUsed{TelemetryFeature::export_fit});
  enqueue(queue, FeatureUsed{TelemetryFeature::export_fit});
  // A repeated error is held back for 600 seconds, counted per code: the scan failure is taken at
  // 0, dropped at 599 and taken again at 600, while the connect failure at 599 is new.
  enqueue(queue, RuntimeError{TelemetryErrorCode::ble_scan_failed}, 0, t0);
  enqueue(queue, RuntimeError{TelemetryErrorCode::ble_scan_failed}, 0, t0 + 599s);
  enqueue(queue, RuntimeError{TelemetryErrorCode::ble_connect_failed}, 0, t0 + 599s);
  enqueue(queue, RuntimeError{TelemetryErrorCode::ble_scan_failed}, 0, t0 + 600s);
  enqueue(queue, RideStarted{TelemetryMode::free, RouteSource::bundled});
  enqueue(queue, RideStarted{TelemetryMode::free, RouteSource::bundled});
  std::vector<std::string_view> names;
  for (const auto& queued : queue.events) names.push_back(telemetry_event_name(queued.event));
  // One launch, two connections, one feature, three errors and two ride starts; equal ride starts
  // are both kept.
  EXPECT_EQ(names, (std::vector<std::string_view>{"app_launch", "ble_connected", "ble_connected",
                                                  "feature_used", "runtime_error", "runtime_error",
                                                  "runtime_error", "ride_started", "ride_started"}));
}

TEST(TelemetryQueueRules, FinishedRideSendsAtOnceAndTheOldestMakesRoom) {
  TelemetryQueue queue;
  for (int i = 0; i < 64; ++i)
    EXPECT_FALSE(enqueue(queue, RideStarted{TelemetryMode::slope, RouteSource::bundled}));
  RideFinished ride;
  // The queue already holds 64 events, so the oldest is removed and the ride goes to the back.
  EXPECT_TRUE(enqueue(queue, ride));
  EXPECT_EQ(queue.events.size(), 64u);
  EXPECT_TRUE(std::holds_alternative<RideFinished>(queue.events.back().event));

  ride.sensors.assign(5, sensors::Slot::power);  // more sensors than slots
  EXPECT_FALSE(enqueue(queue, ride));
  TelemetryQueue other;
  QueueIdentity bad_version = identity;
  bad_version.version = "0.1.2 beta";
  enqueue_telemetry(other, bad_version, FeatureUsed{TelemetryFeature::export_csv}, 0, t0);
  EXPECT_TRUE(other.events.empty());
  EXPECT_TRUE(other.features_seen.contains(TelemetryFeature::export_csv));  // recorded all the same
}

// A scripted service: answers in turn, then `rest`; records what was sent.
struct FakeService {
  // An empty optional stands for a request that got no HTTP status at all.
  std::vector<std::optional<std::uint16_t>> answers;
  std::optional<std::uint16_t> rest = 200;
  std::vector<std::string> sent;
  std::vector<std::int64_t> saved_launches;
  // Moves only when something is sent, by `per_send`, so a flush lasting seconds is played through
  // in no time.
  MonotonicTime clock = t0;
  std::chrono::milliseconds per_send{0};

  // The callbacks hold `this`: the service must outlive the FlushIo and must not be moved while it
  // is in use.
  FlushIo io() {
    return {
        .send =
            [this](const QueuedEvent& event) {
              sent.push_back(telemetry_event_body(event));
              clock += per_send;
              // `sent` already contains this event, so the first request takes answers[0].
              if (sent.size() <= answers.size()) return answers[sent.size() - 1];
              return rest;
            },
        .unix_now_s = [] { return std::int64_t{1'700'000'000}; },
        .monotonic_now = [this] { return clock; },
        .save_launch_time = [this](std::int64_t s) { saved_launches.push_back(s); },
    };
  }
};

TEST(TelemetryFlush, AnAcceptedLaunchIsRememberedAndRefusedEventsAreDropped) {
  TelemetryQueue queue;
  enqueue(queue, AppLaunch{});
  enqueue(queue, FeatureUsed{TelemetryFeature::export_gpx});
  enqueue(queue, FeatureUsed{TelemetryFeature::export_csv});
  // The launch gets 204, the first feature 400 and the second the default 200.
  FakeService service{.answers = {204, 400}};
  flush_telemetry(queue, service.io(), false);
  EXPECT_EQ(service.sent.size(), 3u);  // a 400 does not end the flush
  EXPECT_TRUE(queue.events.empty());
  // The time saved is the service's clock at the flush, not the 1'000'000 at which the launch was
  // queued.
  EXPECT_EQ(service.saved_launches, std::vector<std::int64_t>{1'700'000'000});
  EXPECT_EQ(queue.last_launch_s, 1'700'000'000);
}

TEST(TelemetryFlush, AnUnavailableServiceGetsEachEventAtMostThreeTimes) {
  TelemetryQueue queue;
  enqueue(queue, FeatureUsed{TelemetryFeature::export_gpx});
  enqueue(queue, FeatureUsed{TelemetryFeature::export_csv});
  FakeService service{.rest = 503};
  // A 503 ends the flush after one request and puts the event behind the other. Two events with
  // three tries each use up six flushes; the last four find nothing to send.
  for (int flush = 0; flush < 10; ++flush) flush_telemetry(queue, service.io(), false);
  EXPECT_TRUE(queue.events.empty());
  ASSERT_EQ(service.sent.size(), 6u);  // one request per flush, alternating
  EXPECT_NE(service.sent[0].find("export_gpx"), std::string::npos);
  EXPECT_NE(service.sent[1].find("export_csv"), std::string::npos);

  // Too many requests, a redirect and no answer at all are retried like a 503, unlike the 400
  // above, which drops its event at once.
  for (const auto failure : {std::optional<std::uint16_t>{429}, std::optional<std::uint16_t>{302},
                             std::optional<std::uint16_t>{}}) {
    TelemetryQueue q;
    enqueue(q, RideStarted{});
    FakeService s{.rest = failure};
    for (int flush = 0; flush < 5; ++flush) flush_telemetry(q, s.io(), false);
    EXPECT_EQ(s.sent.size(), 3u);
  }
}

TEST(TelemetryFlush, TheFinalFlushStopsAfterTwoSecondsAndRetriesNothing) {
  TelemetryQueue queue;
  for (int i = 0; i < 5; ++i) enqueue(queue, RideStarted{});
  // The third send starts at 1.8 s and ends at 2.7 s, past the limit, so the last two events are
  // not sent.
  FakeService slow{.per_send = 900ms};
  flush_telemetry(queue, slow.io(), true);
  EXPECT_EQ(slow.sent.size(), 3u);  // at 0, 0.9 and 1.8 s

  TelemetryQueue failing;
  enqueue(failing, RideStarted{});
  FakeService down{.rest = std::nullopt};
  flush_telemetry(failing, down.io(), true);
  // An ordinary flush would have kept the event for another try.
  EXPECT_TRUE(failing.events.empty());
}

}  // namespace
}  // namespace torvi::telemetry
