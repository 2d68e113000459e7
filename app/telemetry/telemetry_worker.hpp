// The telemetry worker: an operating-system thread of its own, the only
// receiver of the telemetry channel and the only user of the queue, the launch
// file and the telemetry client. It sends every 15 s, at once after a finished
// ride, and for at most 2 s after the stop event or once every sender is
// gone; then it ends. Its requests are blocking calls on this thread, so a
// slow service never holds up the server's runtime.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <string>
#include <system_error>
#include <thread>

#include "app/build_target/build_target.hpp"
#include "app/http_client/http_client.hpp"
#include "app/telemetry/telemetry_channel.hpp"

namespace torvi::telemetry {

struct TelemetryWorkerConfig {
  std::string endpoint;   // the service base address joined with "/v1/telemetry"
  std::string device_id;  // 64 lower-case hexadecimal digits
  std::string version;    // the program's version
  build_target::BuildTarget target = build_target::BuildTarget::linux_x64;
  std::filesystem::path launch_marker;  // ".telemetry-launch" in the data directory
  std::chrono::milliseconds flush_interval{15'000};
  http_client::HttpClientOptions client;
};

// The telemetry client's settings: 3 s to connect, 5 s per request.
http_client::HttpClientOptions telemetry_client_options(http_client::TransportSettings transport = {});

// The body of the worker thread; returns when the channel ends.
void run_telemetry_worker(TelemetryReceiver receiver, TelemetryWorkerConfig config);

// Starts run_telemetry_worker on a thread named "torvi-telemetry".
std::expected<std::thread, std::error_code> spawn_telemetry_worker(TelemetryReceiver receiver,
                                                                   TelemetryWorkerConfig config);

// The debug event for a thread that could not be started.
void log_telemetry_spawn_failed(const std::error_code& error);

}  // namespace torvi::telemetry
