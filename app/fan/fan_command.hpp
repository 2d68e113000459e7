// The rider's fan commands as the fan API reads them from a request body.
// Pure: no fan, no file.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <variant>

#include <nlohmann/json.hpp>

namespace torvi::fan {

struct PowerCommand {
  bool on = false;
};
struct SpeedCommand {
  std::uint8_t percent = 0;
};
struct AutomaticCommand {
  bool enabled = false;
};
using FanCommand = std::variant<PowerCommand, SpeedCommand, AutomaticCommand>;

enum class CommandRefusal : std::uint8_t { invalid, speed_out_of_range };

// {"action":"power","on":…}, {"action":"speed","percent":1…100} or
// {"action":"automatic","enabled":…}; other members are ignored.
std::expected<FanCommand, CommandRefusal> parse_fan_command(const nlohmann::ordered_json& body);

// For the log: Power { on: true }, Speed { percent: 40 }, Automatic { enabled: false }.
std::string command_text(const FanCommand& command);

}  // namespace torvi::fan
