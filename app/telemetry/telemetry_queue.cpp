/*
 * Decides which telemetry events are worth sending, holds them in order and delivers them with
 * limited retries. Enqueuing filters repeats first, then checks the identity and the event, and
 * finally makes room by dropping the oldest entry. Flushing sends from the front and, when a
 * launch is accepted, writes its time back to the state that the repeat filter reads. There is no
 * locking here, so one thread at a time may use a queue.
 */
#include "app/telemetry/telemetry_queue.hpp"

#include <algorithm>
#include <limits>

#include "app/support/ascii.hpp"
#include "app/support/number_text.hpp"

namespace torvi::telemetry {
namespace {

constexpr std::uint8_t max_retries = 2;  // three sends in all
constexpr std::size_t max_ride_sensors = 4;

std::string_view trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n\f\v");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n\f\v");
  return text.substr(first, last - first + 1);
}

bool valid_version(std::string_view version) {
  if (version.empty() || version.size() > 32) return false;
  return std::all_of(version.begin(), version.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' ||
           c == '+' || c == '-';
  });
}

bool valid_event(const QueueIdentity& identity, const TelemetryEvent& event) {
  if (identity.device_id.size() != 64 ||
      !std::all_of(identity.device_id.begin(), identity.device_id.end(), is_hex_digit)) {
    return false;
  }
  if (!valid_version(identity.version)) return false;
  const auto* finished = std::get_if<RideFinished>(&event);
  return finished == nullptr || finished->sensors.size() <= max_ride_sensors;
}

// First rule: false when the event repeats one already reported. What it
// records stays recorded even if a later rule drops the event.
bool passes_deduplication(TelemetryQueue& queue, const TelemetryEvent& event, std::int64_t now_unix_s,
                          MonotonicTime now) {
  if (std::holds_alternative<AppLaunch>(event)) {
    if (!launch_due(queue.last_launch_s, now_unix_s)) return false;
    // last_launch_s changes only once a launch has been accepted by the service, so one still
    // waiting in the queue has to be looked for separately.
    return std::none_of(queue.events.begin(), queue.events.end(),
                        [](const QueuedEvent& q) { return std::holds_alternative<AppLaunch>(q.event); });
  }
  if (const auto* connected = std::get_if<BleConnected>(&event)) {
    // The pair is the key: the same slot with another protocol is reported again.
    return queue.sensor_pairs_seen.emplace(connected->slot, connected->protocol).second;
  }
  if (const auto* feature = std::get_if<FeatureUsed>(&event)) {
    return queue.features_seen.insert(feature->feature).second;
  }
  if (const auto* error = std::get_if<RuntimeError>(&event)) {
    const auto last = queue.error_times.find(error->code);
    // A dropped repeat leaves the stored time alone, so steady errors are still reported: after
    // one at 0 s, another at 599 s is dropped and one at 600 s passes.
    if (last != queue.error_times.end() && now - last->second < error_interval) return false;
    queue.error_times[error->code] = now;
    return true;
  }
  return true;
}

}  // namespace

std::optional<std::int64_t> parse_launch_time(std::string_view text) { return parse_int64_text(trim(text)); }

bool launch_due(std::optional<std::int64_t> last_s, std::int64_t now_s) {
  if (!last_s) return true;
  std::int64_t elapsed = 0;
  if (__builtin_sub_overflow(now_s, *last_s, &elapsed)) {
    // Only a stored time far from now overflows: far in the past is due, far
    // in the future is not.
    return *last_s < 0;
  }
  // With a last launch at 1,000, 87,399 is too early and 87,400 is due. A clock set back gives a
  // negative difference, which is not due.
  return elapsed >= launch_interval_s;
}

bool enqueue_telemetry(TelemetryQueue& queue, const QueueIdentity& identity, TelemetryEvent event,
                       std::int64_t now_unix_s, MonotonicTime now) {
  if (std::holds_alternative<Stop>(event)) return false;
  if (!passes_deduplication(queue, event, now_unix_s, now)) return false;
  if (!valid_event(identity, event)) return false;
  if (queue.events.size() >= queue_capacity) queue.events.pop_front();
  // Read before the event is moved into the queue below.
  const bool send_now = std::holds_alternative<RideFinished>(event);
  queue.events.push_back(
      QueuedEvent{identity.device_id, identity.version, std::move(event), identity.target, 0});
  return send_now;
}

void flush_telemetry(TelemetryQueue& queue, const FlushIo& io, bool final_flush) {
  const std::size_t count = queue.events.size();
  if (count == 0) return;
  const MonotonicTime deadline = io.monotonic_now() + final_flush_budget;
  for (std::size_t i = 0; i < count && !queue.events.empty(); ++i) {
    // Checked only between sends, so a send under way is not cut short and can run past the
    // deadline. Unsent events stay queued.
    if (final_flush && io.monotonic_now() >= deadline) return;
    QueuedEvent event = std::move(queue.events.front());
    queue.events.pop_front();
    const std::optional<std::uint16_t> status = io.send(event);
    if (status && *status >= 200 && *status <= 299) {
      if (std::holds_alternative<AppLaunch>(event.event)) {
        const std::int64_t now_s = io.unix_now_s();
        io.save_launch_time(now_s);
        queue.last_launch_s = now_s;
      }
      continue;
    }
    if (status && *status >= 400 && *status <= 499 && *status != 429) continue;  // refused for good
    // Busy or unreachable: try this event again later, the rest next time.
    if (!final_flush && event.attempts < max_retries) {
      ++event.attempts;
      queue.events.push_back(std::move(event));
    }
    return;
  }
}

}  // namespace torvi::telemetry
