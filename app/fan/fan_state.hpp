// The fan controller's state as start-up and shutdown see it. Driving a miIO
// fan is not part of this build: no fan is ever configured, so there is no
// pre-ride level to restore and the automatic rule has nothing to drive.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace torvi::fan {

struct FanLevel {
  bool on = false;
  int speed_pct = 0;
};

struct FanState {
  std::filesystem::path settings_path;  // "miio-fan-settings.json" in the data directory
  std::optional<FanLevel> saved_level;  // the rider's level before the ride
  std::optional<FanLevel> last_read_level;
  bool automatic = false;
};

FanState new_fan_state(const std::filesystem::path& data_dir);

// The fan's current level; fails while no fan is configured.
std::expected<FanLevel, std::string> read_fan_state(FanState& state);

// Drives the fan back to the saved level; nothing to do without one.
std::expected<void, std::string> restore_fan_state(FanState& state, const FanLevel& current);

}  // namespace torvi::fan
