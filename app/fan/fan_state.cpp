#include "app/fan/fan_state.hpp"

#include "app/support/log.hpp"

namespace torvi::fan {

FanState new_fan_state(const std::filesystem::path& data_dir) {
  FanState state;
  state.settings_path = data_dir / "miio-fan-settings.json";
  TORVI_LOG(debug, "torvi::fan", "Fan settings initialized", {"configured", false}, {"automatic", false});
  return state;
}

std::expected<FanLevel, std::string> read_fan_state(FanState&) {
  return std::unexpected(std::string("fan is not configured"));
}

std::expected<void, std::string> restore_fan_state(FanState& state, const FanLevel&) {
  if (!state.saved_level) return {};
  return std::unexpected(std::string("fan is not configured"));
}

}  // namespace torvi::fan
