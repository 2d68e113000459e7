/*
 * Turns a request body into one of three typed fan commands or a refusal, and a command back into
 * log text. The "action" member picks the command, and only the member belonging to that action is
 * then read.
 */
#include "app/fan/fan_command.hpp"

#include <fmt/format.h>

#include "app/support/strict_json.hpp"

namespace torvi::fan {
namespace {

using Json = nlohmann::ordered_json;

// A missing member and one of another type, such as 1 or "true", give the same empty result.
std::optional<bool> boolean_member(const Json& body, std::string_view key) {
  const Json* value = find_member(body, key);
  if (!value || !value->is_boolean()) return std::nullopt;
  return value->get<bool>();
}

}  // namespace

std::expected<FanCommand, CommandRefusal> parse_fan_command(const nlohmann::ordered_json& body) {
  const Json* action = find_member(body, "action");
  if (!action || !action->is_string()) return std::unexpected(CommandRefusal::invalid);
  const std::string name = action->get<std::string>();
  if (name == "power") {
    // Without a usable boolean, control falls through to the final `invalid`.
    if (auto on = boolean_member(body, "on")) return PowerCommand{*on};
  } else if (name == "automatic") {
    if (auto enabled = boolean_member(body, "enabled")) return AutomaticCommand{*enabled};
  } else if (name == "speed") {
    const Json* percent = find_member(body, "percent");
    const auto value = percent ? json_as_u64(*percent) : std::nullopt;
    // Two refusals by size: 300 is `invalid`, while 0 and 150 are `speed_out_of_range`. What
    // passes both lines fits the 8-bit field.
    if (!value || *value > 255) return std::unexpected(CommandRefusal::invalid);
    if (*value < 1 || *value > 100) return std::unexpected(CommandRefusal::speed_out_of_range);
    return SpeedCommand{static_cast<std::uint8_t>(*value)};
  }
  return std::unexpected(CommandRefusal::invalid);
}

std::string command_text(const FanCommand& command) {
  if (const auto* power = std::get_if<PowerCommand>(&command))
    return fmt::format("Power {{ on: {} }}", power->on);
  if (const auto* speed = std::get_if<SpeedCommand>(&command)) {
    return fmt::format("Speed {{ percent: {} }}", speed->percent);
  }
  // Only the automatic command is left here; a fourth alternative would make `std::get` throw.
  return fmt::format("Automatic {{ enabled: {} }}", std::get<AutomaticCommand>(command).enabled);
}

}  // namespace torvi::fan
