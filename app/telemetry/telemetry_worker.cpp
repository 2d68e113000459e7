#include "app/telemetry/telemetry_worker.hpp"

#include <pthread.h>

#include "app/support/log.hpp"

namespace torvi::telemetry {

void run_telemetry_worker(TelemetryReceiver receiver, TelemetryWorkerConfig) {
  while (auto event = receiver.receive()) {
    if (std::holds_alternative<Stop>(*event)) return;
  }
}

std::expected<std::thread, std::error_code> spawn_telemetry_worker(TelemetryReceiver receiver,
                                                                   TelemetryWorkerConfig config) {
  try {
    std::thread thread([receiver = std::move(receiver), config = std::move(config)]() mutable {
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
