/*
 * Turns a replay request body into start tick, timed events and end time, stopping at the first
 * event that has no integer time.
 */
#include "app/app/handlers/replay_batch.hpp"

#include "app/support/strict_json.hpp"

namespace torvi::handlers {
namespace {

std::optional<std::int64_t> replay_integer(const ordered_json& object, std::string_view key) {
  const ordered_json* value = find_member(object, key);
  if (value == nullptr || !is_json_integer(*value)) return std::nullopt;
  return json_as_i64(*value);
}

}  // namespace

std::optional<ReplayBatch> read_replay_batch(const ordered_json& body) {
  if (!body.is_object()) return std::nullopt;
  ReplayBatch batch;
  batch.start_tick = replay_integer(body, "replayStartTick");
  // A missing or non-array "events" just leaves the list empty; the start tick and end time still
  // count.
  if (const ordered_json* events = find_member(body, "events"); events && events->is_array()) {
    for (const ordered_json& element : *events) {
      const auto at = element.is_object() ? replay_integer(element, "replayAt") : std::nullopt;
      if (!at) {
        batch.event_without_time = true;
        break;
      }
      // Only a pointer is stored, so the body must outlive the batch.
      batch.events.push_back({*at, &element});
    }
  }
  batch.through = replay_integer(body, "replayThrough");
  return batch;
}

}  // namespace torvi::handlers
