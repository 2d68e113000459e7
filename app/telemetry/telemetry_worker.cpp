/*
 * Drains telemetry events from a channel into one in-memory queue and hands that queue to
 * flush_telemetry when a batch is due. The worker loop keeps the HTTP client, the queue and the
 * flush timer as locals, while flush_io wraps the client, the clocks and the launch file as
 * callbacks for the flush. Each round waits for an event or the next due time, takes in what else
 * is waiting, then flushes if needed. A stop event or a closed channel leads to one last flush and
 * the return.
 */
#include "app/telemetry/telemetry_worker.hpp"

#include <pthread.h>

#include <algorithm>

#include "app/support/files.hpp"
#include "app/support/log.hpp"
#include "app/support/time_text.hpp"
#include "app/telemetry/telemetry_queue.hpp"

namespace torvi::telemetry {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The callbacks keep references to config and client, so both must outlive the returned FlushIo.
FlushIo flush_io(const TelemetryWorkerConfig& config, const http_client::HttpClient& client) {
  return {
      // The status line decides: the transfer ends once the head is in, so a
      // large or slow body never turns an accepted event into a failure.
      .send = [&config, &client](const QueuedEvent& event) -> std::optional<std::uint16_t> {
        std::optional<std::uint16_t> status;
        const http_client::StreamHandlers status_only{
            .head = [&status](std::uint16_t answered, const http::HttpHeaders&) {
              status = answered;
              return false;
            }};
        const auto sent = client.stream({.method = "POST",
                                         .url = config.endpoint,
                                         .headers = {{"content-type", "application/json"}},
                                         .body = telemetry_event_body(event)},
                                        status_only);
        // A failed transfer gives nullopt. A status that reached the head handler is passed on as
        // it is, with no check for success here.
        if (!sent) return std::nullopt;
        return status;
      },
      .unix_now_s = [] { return now_unix_ms() / 1000; },
      .monotonic_now = [] { return Clock::now(); },
      .save_launch_time =
          [&config](std::int64_t unix_s) {
            (void)write_file_atomic(config.launch_marker, std::to_string(unix_s));
          },
  };
}

}  // namespace

http_client::HttpClientOptions telemetry_client_options(http_client::TransportSettings transport) {
  return {.connect_timeout = 3s, .total_timeout = 5s, .transport = std::move(transport)};
}

void run_telemetry_worker(TelemetryReceiver receiver, TelemetryWorkerConfig config) {
  const http_client::HttpClient client(config.client);
  const FlushIo io = flush_io(config, client);
  const QueueIdentity identity{config.device_id, config.version, config.target};
  TelemetryQueue queue;
  if (auto text = read_file(config.launch_marker)) queue.last_launch_s = parse_launch_time(*text);

  auto last_flush = Clock::now();
  for (;;) {
    // Clamped at zero because an overdue flush would give a negative wait. With a 15 s interval
    // and the last flush 4 s ago, this is 11 s.
    const auto wait = std::max(Clock::duration::zero(), last_flush + config.flush_interval - Clock::now());
    // Rounded up: a wait of 10.2 ms cut to 10 ms could wake too early, find the interval not yet
    // over and go round again.
    std::optional<TelemetryEvent> event =
        receiver.receive_for(std::chrono::ceil<std::chrono::milliseconds>(wait));
    // No event means either a timeout or a closed channel, and only the latter ends the loop.
    bool stop = !event && receiver.closed();
    bool send_now = false;
    // The event that woke us, then whatever else is already waiting.
    while (event && !stop) {
      if (std::holds_alternative<Stop>(*event)) {
        stop = true;
      } else {
        // The |= keeps a true from an earlier event of the same round, and the call still runs for
        // every event.
        send_now |= enqueue_telemetry(queue, identity, std::move(*event), now_unix_ms() / 1000, Clock::now());
        event = receiver.receive_for(0ms);
      }
    }
    if (stop) {
      flush_telemetry(queue, io, true);
      return;
    }
    if (send_now || Clock::now() - last_flush >= config.flush_interval) {
      flush_telemetry(queue, io, false);
      // Read again after the flush, so time spent sending does not shorten the next interval.
      last_flush = Clock::now();
    }
  }
}

std::expected<std::thread, std::error_code> spawn_telemetry_worker(TelemetryReceiver receiver,
                                                                   TelemetryWorkerConfig config) {
  try {
    std::thread thread([receiver = std::move(receiver), config = std::move(config)]() mutable {
      // Linux allows 15 characters for a thread name, and this one has exactly 15. A longer name
      // would be refused.
      pthread_setname_np(pthread_self(), "torvi-telemetry");
      run_telemetry_worker(std::move(receiver), std::move(config));
    });
    return thread;
  } catch (const std::system_error& error) {  // the only way std::thread reports failure
    return std::unexpected(error.code());
  }
}

void log_telemetry_spawn_failed(const std::error_code& error) {
  TORVI_LOG(debug, "torvi::telemetry", "Could not spawn telemetry worker thread", {"error", error});
}

}  // namespace torvi::telemetry
