// The telemetry worker's queue and its rules, free of I/O: one launch a day,
// each sensor pairing and feature once per run, each error code at most every
// ten minutes, at most 64 events (the oldest goes), and at most three sends
// of one event. The worker thread drives it with the clocks and the sender.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "app/telemetry/telemetry_body.hpp"

namespace torvi::telemetry {

using MonotonicTime = std::chrono::steady_clock::time_point;

inline constexpr std::size_t queue_capacity = 64;
inline constexpr std::int64_t launch_interval_s = 86'400;
inline constexpr std::chrono::seconds error_interval{600};
inline constexpr std::chrono::seconds final_flush_budget{2};

// Who the events are from, as every queued event carries it.
struct QueueIdentity {
  std::string device_id;
  std::string version;
  build_target::BuildTarget target = build_target::BuildTarget::linux_x64;
};

struct TelemetryQueue {
  std::deque<QueuedEvent> events;             // oldest at the front
  std::optional<std::int64_t> last_launch_s;  // Unix seconds of the last accepted launch
  std::set<std::pair<sensors::Slot, TrainerProtocol>> sensor_pairs_seen;
  std::set<TelemetryFeature> features_seen;
  std::map<TelemetryErrorCode, MonotonicTime> error_times;
};

// The launch file's time: a signed decimal, surrounding white space ignored.
std::optional<std::int64_t> parse_launch_time(std::string_view text);

// Whether a launch at `now_s` is reported after one at `last_s`; the
// difference saturates, so no stored value can overflow it.
bool launch_due(std::optional<std::int64_t> last_s, std::int64_t now_s);

// Applies the queue rules to one event; true when the queue must be sent at once.
bool enqueue_telemetry(TelemetryQueue& queue, const QueueIdentity& identity, TelemetryEvent event,
                       std::int64_t now_unix_s, MonotonicTime now);

// What a flush needs of the world.
struct FlushIo {
  // Sends one body; the answer's status, or none on a transport failure.
  std::function<std::optional<std::uint16_t>(const QueuedEvent&)> send;
  std::function<std::int64_t()> unix_now_s;
  std::function<MonotonicTime()> monotonic_now;
  // Stores an accepted launch's time; its failure is ignored.
  std::function<void(std::int64_t)> save_launch_time;
};

// Sends the events queued now, one after the other, until the first failure
// that asks for a later try; a final flush gives up after 2 s.
void flush_telemetry(TelemetryQueue& queue, const FlushIo& io, bool final_flush);

}  // namespace torvi::telemetry
