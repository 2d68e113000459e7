/*
 * Turns the rider's commands and the periodic automatic tick into fan reads and writes, sharing
 * one FanState whose lock the caller holds. Before a level is written the fan is read, because the
 * write helpers compare the current level with the target. The rider's own level waits in `saved`
 * from the first automatic tick that sees riding until it is given back or dropped, and
 * `last_active` times the idle wait before that.
 */
#include "app/fan/fan_control.hpp"

#include <algorithm>
#include <cmath>

#include "app/support/log.hpp"

namespace torvi::fan {
namespace {

using boost::asio::awaitable;
using CommandResult = std::expected<void, FanCommandError>;

// A manual power or speed command takes the fan back from automatic control.
// When the flag cannot be stored it is switched off in memory all the same,
// so the rule does not undo the rider's setting.
awaitable<CommandResult> take_back_from_automatic(FanState& state) {
  auto stored = co_await set_fan_automatic(state, false);
  state.automatic = false;
  // With no saved level, neither a later tick nor the exit restore can overwrite what the rider
  // has just set.
  state.saved.reset();
  state.last_active.reset();
  if (!stored) co_return std::unexpected(stored.error());
  co_return CommandResult{};
}

awaitable<CommandResult> set_level(FanState& state, bool on, std::optional<std::uint8_t> percent) {
  auto current = co_await read_fan_state(state);
  if (!current) co_return std::unexpected(current.error());
  // A power command carries no speed and keeps the one just read: off at 40 % gives the target
  // {off, 40}.
  const FanLevel target{on, percent.value_or(current->percent)};
  if (auto applied = co_await apply_fan_target(state, *current, target); !applied) {
    co_return std::unexpected(applied.error());
  }
  // Reached once the fan has confirmed the target, so a command that fails at the fan leaves
  // automatic control as it was.
  co_return co_await take_back_from_automatic(state);
}

awaitable<CommandResult> switch_automatic(FanState& state, bool enabled) {
  if (enabled) {
    auto current = co_await read_fan_state(state);
    if (!current) co_return std::unexpected(current.error());
    // The read above keeps the rule from being switched on for a fan that does not answer. The
    // level is not saved here; the first tick with riding does that.
    if (auto stored = co_await set_fan_automatic(state, true); !stored)
      co_return std::unexpected(stored.error());
    co_return CommandResult{};
  }
  auto stored = co_await set_fan_automatic(state, false);
  state.automatic = false;
  if (!stored) co_return std::unexpected(stored.error());
  if (!state.saved) co_return CommandResult{};
  // A fan that does not answer keeps the level it has: the rider has taken
  // it back, and a level given back later, when it answers again, would
  // change its speed behind the rider's back.
  auto current = co_await read_fan_state(state);
  if (!current) {
    state.saved.reset();
    state.last_active.reset();
    co_return CommandResult{};
  }
  // If this fails, `saved` stays set and the next tick, finding the rule off, tries again.
  if (auto restored = co_await restore_fan_state(state, *current); !restored) {
    co_return std::unexpected(restored.error());
  }
  co_return CommandResult{};
}

}  // namespace

std::string error_text(const FanCommandError& error) {
  if (const auto* io = std::get_if<IoError>(&error)) return io->message;
  return std::get<std::error_code>(error).message();
}

awaitable<std::expected<void, FanCommandError>> apply_fan_command(FanState& state, FanCommand command) {
  if (const auto* power = std::get_if<PowerCommand>(&command))
    co_return co_await set_level(state, power->on, std::nullopt);
  if (const auto* speed = std::get_if<SpeedCommand>(&command)) {
    co_return co_await set_level(state, true, speed->percent);
  }
  co_return co_await switch_automatic(state, std::get<AutomaticCommand>(command).enabled);
}

std::uint8_t automatic_percent(double power_w, double ftp_w) {
  // A NaN or infinite power counts as 0 W, and a threshold below 1 W as 1 W, so the division
  // cannot be by zero.
  const double power = std::isfinite(power_w) ? power_w : 0.0;
  const double ratio = std::clamp(power / std::max(ftp_w, 1.0), 0.0, 1.0);
  // For 150 W at a threshold of 200 W the ratio is 0.75 and raw is 66.25, which rounds to 65 %.
  const double raw = 25.0 + 55.0 * ratio;
  return static_cast<std::uint8_t>(5.0 * std::round(raw / 5.0));
}

awaitable<void> fan_auto_tick(FanState& state, RideInputs ride, MonotonicClock::time_point now) {
  if (!state.config) co_return;
  // Done before the read, so that the idle time does not run on during a ride while the fan is
  // silent.
  if (ride.moving && state.automatic && state.saved) state.last_active = now;
  auto current = co_await read_fan_state(state);
  if (!current) co_return;
  if (!state.automatic) {
    if (auto restored = co_await restore_fan_state(state, *current); !restored) {
      TORVI_LOG(debug, "torvi::fan", "Could not restore fan settings", {"error", restored.error().message});
    }
    co_return;
  }
  if (ride.moving) {
    state.last_active = now;
    // Saved once per ride: on later ticks the level read is the rule's own.
    if (!state.saved) state.saved = *current;
    const FanLevel target{true, automatic_percent(ride.power_w, ride.ftp_w)};
    if (auto applied = co_await apply_fan_target(state, *current, target); !applied) {
      TORVI_LOG(debug, "torvi::fan", "Automatic fan control failed", {"error", applied.error().message});
    }
    co_return;
  }
  if (!state.last_active || !state.saved || now - *state.last_active < fan_idle_before_restore) co_return;
  if (auto applied = co_await apply_fan_target(state, *current, *state.saved); !applied) {
    TORVI_LOG(debug, "torvi::fan", "Automatic fan control failed", {"error", applied.error().message});
    // `saved` is kept, so the next tick tries again.
    co_return;
  }
  state.saved.reset();
  state.last_active.reset();
}

awaitable<void> restore_fan_at_exit(FanState& state) {
  if (!state.saved) co_return;
  auto current = co_await read_fan_state(state);
  if (!current) co_return;
  if (auto restored = co_await restore_fan_state(state, *current); !restored) {
    TORVI_LOG(warn, "torvi::fan", "Could not restore fan settings at shutdown",
              {"error", restored.error().message});
  }
}

}  // namespace torvi::fan
