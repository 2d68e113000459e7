// The application handle built once at start-up and shared by every request
// handler and background task. Its members are never replaced; what changes
// lives behind the locks of the objects it points to.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/any_io_executor.hpp>

#include "app/app/features.hpp"
#include "app/app/ride_runtime.hpp"
#include "app/app/stop_signal.hpp"
#include "app/telemetry/telemetry_channel.hpp"

namespace torvi::app {

// LAN sharing state behind its own lock. LAN listeners are not started by this
// build, so sharing is never active and LAN clients are always refused.
struct LanShare {
  std::mutex mutex;
};

inline bool lan_sharing_active(const LanShare&) { return false; }

struct AppContext {
  std::optional<telemetry::TelemetrySender> telemetry;  // absent when telemetry is off
  std::shared_ptr<LanShare> lan_share;
  std::shared_ptr<SharedRideRuntime> ride_runtime;
  std::filesystem::path data_dir;  // absolute
  std::uint16_t port = 0;
  bool replay = false;
  Features features;
  StopSignal stop;
  boost::asio::any_io_executor executor;  // the runtime, for tasks that outlive a request
};

}  // namespace torvi::app
