// The model of the one room fan: its power and speed read and written as MIoT
// properties (service 2: property 1 power, property 5 speed in percent) over
// miIO, with every write verified by reading back; the automatic-control flag
// and its file; and the state document of the local API. Every operation runs
// with the fan's async lock held, across its network exchanges.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "app/miio/fan_config.hpp"
#include "app/miio/miio_call.hpp"
#include "app/miio/miio_error.hpp"
#include "app/support/async_mutex.hpp"
#include "app/support/files.hpp"

namespace torvi::fan {

using miio::IoError;
using MonotonicClock = std::chrono::steady_clock;

struct FanLevel {
  bool on = false;
  std::uint8_t percent = 0;  // 1 to 100 as read from the fan
  bool operator==(const FanLevel&) const = default;
};

// The automatic switch's file in the data directory.
inline constexpr std::string_view fan_settings_file_name = "miio-fan-settings.json";
// The rider's configuration of the fan in the data directory.
inline constexpr std::string_view fan_config_file_name = "miio-fan.json";

struct FanState {
  std::filesystem::path settings_path;                    // fan_settings_file_name in the data directory
  std::filesystem::path config_path;                      // fan_config_file_name in the data directory
  std::optional<MonotonicClock::time_point> last_active;  // the last automatic tick that saw riding
  std::optional<FanLevel> saved;                          // the rider's own level, to give back
  std::optional<miio::FanConfig> config;                  // absent: no fan configured
  std::optional<FanLevel> state;                          // the last level read; absent after a failure
  bool config_error = false;                              // a configuration exists but is unusable
  std::optional<UnreadFile> config_unread;                // why, when it could not be read for now
  bool verified = false;                                  // the fan's model was checked once
  bool automatic = false;
  miio::Discovery discovery;  // how a fan that moved is found again
  // Where the settings file is written, so that an fsync on a slow disk never
  // holds up the event loop a request runs on; none: in place.
  boost::asio::any_io_executor file_executor;
};

// {"automatic","configError","configUnreadable","configured","cycling","state"}
nlohmann::json fan_state_json(const FanState& state);

// The fan state and the lock that every user takes for a whole sequence.
// Readers of the state document do not take it: a sequence may wait seconds
// for a fan that is slow or has moved. They read the document its holder
// publishes before letting go.
class SharedFan {
 public:
  SharedFan(const boost::asio::any_io_executor& executor, FanState initial)
      : mutex(executor), state(std::move(initial)), view_(fan_state_json(state)) {}
  support::AsyncMutex mutex;
  FanState state;  // under `mutex`

  // With `mutex` held, after changing `state`.
  void publish() {
    nlohmann::json view = fan_state_json(state);
    std::lock_guard lock(view_mutex_);
    view_ = std::move(view);
  }
  nlohmann::json view() const {
    std::lock_guard lock(view_mutex_);
    return view_;
  }

 private:
  mutable std::mutex view_mutex_;
  nlohmann::json view_;
};

// Set-up at start: automatic control always starts switched off.
FanState new_fan_state(const std::filesystem::path& data_dir, std::optional<miio::FanConfig> config,
                       bool config_error);

// {"did":"<decimal>","piid":…,"siid":2}
nlohmann::ordered_json miot_property_item(std::uint32_t did, int piid);

// The "value" of the first item answering service 2, property `piid` with
// code 0 (null when it has none); "unexpected fan response" when none does.
std::expected<nlohmann::ordered_json, IoError> find_fan_property(const nlohmann::ordered_json& result,
                                                                 int piid);

IoError unexpected_fan_response();
IoError fan_not_configured();

// Checks the model once per process, then reads power and speed.
boost::asio::awaitable<std::expected<FanLevel, IoError>> read_fan_state(FanState& state);

// Drives the fan from `current` to `target` and reads it back to confirm.
boost::asio::awaitable<std::expected<void, IoError>> apply_fan_target(FanState& state, FanLevel current,
                                                                      FanLevel target);

// Gives the saved level back, then forgets it.
boost::asio::awaitable<std::expected<void, IoError>> restore_fan_state(FanState& state, FanLevel current);

// Stores the flag in the settings file when it changes.
boost::asio::awaitable<std::expected<void, std::error_code>> set_fan_automatic(FanState& state, bool enabled);

}  // namespace torvi::fan
