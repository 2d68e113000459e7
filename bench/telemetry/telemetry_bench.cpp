// Cost of the telemetry worker's queue: an event offered to a full queue (the
// oldest goes, so memory stays at 64 events whatever arrives) and a flush of
// a full queue against a service that accepts at once, one send after the
// other, each body written as the worker writes it.
#include <cstdlib>
#include <string>

#include <benchmark/benchmark.h>

#include "app/telemetry/telemetry_body.hpp"
#include "app/telemetry/telemetry_queue.hpp"

namespace torvi::telemetry {
namespace {

const QueueIdentity identity{std::string(64, 'a'), "0.1.2", build_target::BuildTarget::linux_x64};

TelemetryQueue full_queue() {
  TelemetryQueue queue;
  const auto now = std::chrono::steady_clock::now();
  for (std::size_t i = 0; i < queue_capacity; ++i) {
    enqueue_telemetry(queue, identity, RideStarted{TelemetryMode::erg, RouteSource::gpx}, 0, now);
  }
  if (queue.events.size() != queue_capacity) std::abort();
  return queue;
}

void BM_EnqueueIntoFullQueue(benchmark::State& state) {
  TelemetryQueue queue = full_queue();
  const auto now = std::chrono::steady_clock::now();
  for (auto _ : state) {
    enqueue_telemetry(queue, identity, RideStarted{TelemetryMode::slope, RouteSource::bundled}, 0, now);
  }
  state.counters["queued"] = static_cast<double>(queue.events.size());
}
BENCHMARK(BM_EnqueueIntoFullQueue);

void BM_FlushFullQueue(benchmark::State& state) {
  std::size_t sends = 0, body_bytes = 0;
  const FlushIo io{.send = [&](const QueuedEvent& queued) -> std::optional<std::uint16_t> {
                     body_bytes += telemetry_event_body(queued).size();
                     ++sends;
                     return 202;
                   },
                   .unix_now_s = [] { return std::int64_t{1'700'000'000}; },
                   .monotonic_now = [] { return std::chrono::steady_clock::now(); },
                   .save_launch_time = [](std::int64_t) {}};
  for (auto _ : state) {
    state.PauseTiming();
    TelemetryQueue queue = full_queue();
    state.ResumeTiming();
    flush_telemetry(queue, io, false);
    if (!queue.events.empty()) std::abort();
  }
  state.counters["sends"] = static_cast<double>(sends) / static_cast<double>(state.iterations());
  benchmark::DoNotOptimize(body_bytes);
}
BENCHMARK(BM_FlushFullQueue)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace torvi::telemetry
