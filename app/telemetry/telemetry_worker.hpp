// The telemetry worker: an operating-system thread of its own, the only
// receiver of the telemetry channel. It ends after the stop event or once every
// sender is gone. Events are not delivered to any service yet: the worker
// drains the channel and drops what it reads.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <string>
#include <system_error>
#include <thread>

#include "app/telemetry/telemetry_channel.hpp"

namespace torvi::telemetry {

struct TelemetryWorkerConfig {
  std::string endpoint;                 // the service base address joined with "/v1/telemetry"
  std::string device_id;                // 64 lower-case hexadecimal digits
  std::string version;                  // the program's version
  std::filesystem::path launch_marker;  // ".telemetry-launch" in the data directory
  std::chrono::seconds flush_interval{15};
};

// The body of the worker thread; returns when the channel ends.
void run_telemetry_worker(TelemetryReceiver receiver, TelemetryWorkerConfig config);

// Starts run_telemetry_worker on a thread named "torvi-telemetry".
std::expected<std::thread, std::error_code> spawn_telemetry_worker(TelemetryReceiver receiver,
                                                                   TelemetryWorkerConfig config);

// The debug event for a thread that could not be started.
void log_telemetry_spawn_failed(const std::error_code& error);

}  // namespace torvi::telemetry
