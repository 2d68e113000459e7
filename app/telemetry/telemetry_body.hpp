// The request body of one telemetry event: compact JSON, members in a fixed
// order (device, version, target, event, then the kind's own members), every
// value a code word from the tables, never free text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "app/build_target/build_target.hpp"
#include "app/telemetry/telemetry_event.hpp"

namespace torvi::telemetry {

// One event waiting in the worker's queue.
struct QueuedEvent {
  std::string device_id;
  std::string version;
  TelemetryEvent event;
  build_target::BuildTarget target = build_target::BuildTarget::linux_x64;
  std::uint8_t attempts = 0;
};

// The event name ("app_launch", …); empty for the stop message.
std::string_view telemetry_event_name(const TelemetryEvent& event);

std::string telemetry_event_body(const QueuedEvent& queued);

}  // namespace torvi::telemetry
