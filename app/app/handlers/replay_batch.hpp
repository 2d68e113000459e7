// A replay batch as read from its request body, before anything of it is
// applied. Pure.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

namespace torvi::handlers {

struct ReplayEvent {
  std::int64_t at_ms = 0;                         // "replayAt": when the event was received
  const nlohmann::ordered_json* event = nullptr;  // the event itself, inside the body
};

struct ReplayBatch {
  std::optional<std::int64_t> start_tick;  // "replayStartTick"
  std::vector<ReplayEvent> events;         // up to the first event without its time
  // An event without its time ends the batch: the events before it are
  // applied, then the request is refused.
  bool event_without_time = false;
  std::optional<std::int64_t> through;  // "replayThrough": the clock runs on to here
};

// None when the body is not a JSON object. Times are JSON integers within
// the signed 64-bit range; anything else counts as absent.
std::optional<ReplayBatch> read_replay_batch(const nlohmann::ordered_json& body);

}  // namespace torvi::handlers
