// The three users of the fan: the rider's manual commands, the automatic rule
// that follows the rider's 10-second power while riding and gives their own
// level back about 90 s after riding stops, and the restore at exit. Each runs
// with the fan's lock held by its caller for its whole sequence.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <system_error>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "app/fan/fan_command.hpp"
#include "app/fan/fan_state.hpp"
#include "app/support/rider_profile.hpp"

namespace torvi::fan {

// A command fails at the fan or at the settings file.
using FanCommandError = std::variant<IoError, std::error_code>;
std::string error_text(const FanCommandError& error);

boost::asio::awaitable<std::expected<void, FanCommandError>> apply_fan_command(FanState& state,
                                                                               FanCommand command);

// The automatic speed for 10-second power `power_w` at threshold `ftp_w`:
// 25 % at rest to 80 % at FTP and above, in steps of 5.
std::uint8_t automatic_percent(double power_w, double ftp_w);

// What one tick of the automatic rule reads from the ride.
struct RideInputs {
  bool moving = false;
  double power_w = 0;  // 10-second mean; 0 when absent
  double ftp_w = rider_profile::default_ftp_w;
};

inline constexpr auto fan_tick_interval = std::chrono::seconds(5);
inline constexpr auto fan_idle_before_restore = std::chrono::seconds(90);

// One tick of the automatic rule at monotonic time `now`.
boost::asio::awaitable<void> fan_auto_tick(FanState& state, RideInputs ride, MonotonicClock::time_point now);

// At shutdown: gives the rider's saved level back, once.
boost::asio::awaitable<void> restore_fan_at_exit(FanState& state);

}  // namespace torvi::fan
