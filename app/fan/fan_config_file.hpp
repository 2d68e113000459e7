// "miio-fan.json" in the data directory: where the rider puts the fan's
// address, device id and token, read at start, and again while it could not
// be read or once it changed on disk (read_data_file_again). {"ip":
// "192.168.1.20", "did": 123456789, "token": "<32 hexadecimal digits>"}. The
// program never writes it.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>
#include <variant>

#include "app/fan/fan_state.hpp"
#include "app/miio/fan_config.hpp"
#include "app/support/files.hpp"

namespace torvi::fan {

struct NoFanConfig {};  // no file: the fan is not configured
// A file that cannot be read for now, or is damaged.
struct UnusableFanConfig {
  std::optional<UnreadFile> unread;  // none: damaged
};
using FanConfigFile = std::variant<NoFanConfig, miio::FanConfig, UnusableFanConfig>;

// The settings in the file's text, or none when any of the three is missing
// or malformed (an IPv4 literal, an unsigned 32-bit integer, 32 hex digits).
std::optional<miio::FanConfig> parse_fan_config(std::string_view text);

// The file's configuration; one that cannot be read for now is unusable
// until it is read again (`read_fan_config_again`).
FanConfigFile load_fan_config(const std::filesystem::path& data_dir);

// The fan state at start, with the configuration file read.
FanState load_fan_state(const std::filesystem::path& data_dir);

// With the fan's lock held: reads the configuration again when its last read
// failed for now and `when` allows, or it changed on disk since, so that a
// file made readable, put there or edited counts without a restart. Whether
// the state changed (to be published).
bool read_fan_config_again(FanState& state, ReadAgain when);

}  // namespace torvi::fan
