// The application handle built once at start-up and shared by every request
// handler and background task. Its members are never replaced; what changes
// lives behind the locks of the objects it points to.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>

#include "app/app/carried_out_commands.hpp"
#include "app/app/features.hpp"
#include "app/app/ride_runtime.hpp"
#include "app/app/stop_signal.hpp"
#include "app/desktop_update/desktop_update.hpp"
#include "app/fan/fan_state.hpp"
#include "app/strava/strava_service.hpp"
#include "app/telemetry/telemetry_channel.hpp"

namespace torvi::native_ble {
struct BluetoothBridge;
}

namespace torvi::network {
struct LanShare;
}

namespace torvi::app {

namespace native {
struct TrainerControl;
}

// Shared state behind a plain lock, for the services whose work never waits
// while holding it.
template <typename T>
struct Locked {
  std::mutex mutex;
  T state;
};

struct AppContext {
  std::optional<telemetry::TelemetrySender> telemetry;  // absent when telemetry is off
  std::shared_ptr<network::LanShare> lan_share;
  std::shared_ptr<SharedRideRuntime> ride_runtime;
  std::shared_ptr<strava::StravaService> strava;
  std::shared_ptr<fan::SharedFan> fan;
  std::shared_ptr<desktop_update::DesktopUpdateService> updates;
  std::shared_ptr<native_ble::BluetoothBridge> bluetooth;   // absent in replay mode
  std::shared_ptr<native::TrainerControl> trainer_control;  // with the bridge only
  std::shared_ptr<CarriedOutCommands> carried_out = std::make_shared<CarriedOutCommands>();
  std::filesystem::path data_dir;  // absolute
  std::uint16_t port = 0;
  bool replay = false;
  Features features;
  StopSignal stop;
  boost::asio::any_io_executor executor;  // the runtime, for tasks that outlive a request
  boost::asio::any_io_executor blocking;  // the pool for blocking work
  boost::asio::any_io_executor disk;      // disk work that requests wait for, never queued behind `blocking`
  // Called as a named section begins (`build_settings::BuildSettings`).
  void (*begin_section)(std::string_view section) = [](std::string_view) {};
};

}  // namespace torvi::app
