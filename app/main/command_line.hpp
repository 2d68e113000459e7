// The command line and environment of the program, read into LaunchOptions.
//
// Arguments match exactly (no "--port=N", no abbreviations); the first error
// ends the walk, and "-h", "--help" and "--version" end it at once. Everything
// here is pure so the exact error texts are tested as plain functions.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "app/app/version.hpp"

namespace torvi::main {

inline constexpr std::string_view version = torvi_version;
inline constexpr std::uint16_t default_port = 8765;

inline constexpr std::string_view usage_text =
    "Torvi [--serve|--open|--stop|--health|--version] [--port PORT] [--data-dir DIRECTORY]\n"
    "Replay mode: --replay-mode --data-dir EMPTY_DIRECTORY [--port PORT]\n";

// The part of the environment this program reads; each value is raw bytes.
struct Environment {
  std::optional<std::string> port;               // PORT
  std::optional<std::string> data_dir;           // TORVI_DATA_DIR
  std::optional<std::string> home;               // HOME
  std::optional<std::string> xdg_data_home;      // XDG_DATA_HOME (Linux only)
  std::optional<std::string> disable_telemetry;  // TORVI_DISABLE_TELEMETRY
  std::optional<std::string> disable_updates;    // TORVI_DISABLE_UPDATES

  static Environment from_process();
};

struct LaunchOptions {
  std::optional<std::filesystem::path> data_dir;
  std::uint16_t port = default_port;
  bool port_explicit = false;
  bool open = true;
  bool stop = false;
  bool health = false;
  bool replay = false;
};

struct ShowUsage {};
struct ShowVersion {};
using CommandLine = std::variant<ShowUsage, ShowVersion, LaunchOptions>;

// A port as "PORT" and "--port" accept it: optional "+", decimal digits only,
// 1 to 65535.
std::optional<std::uint16_t> parse_port_text(std::string_view text);

// Reads the environment defaults, then the arguments after the program name.
std::expected<CommandLine, std::string> parse_command_line(std::span<const std::string_view> args,
                                                           const Environment& env);

// The default data directory: on Linux "$XDG_DATA_HOME/Torvi/recordings", else
// "$HOME/.local/share/Torvi/recordings"; on macOS under "Library/Application
// Support". Fails with "home directory unavailable" without a home directory.
std::expected<std::filesystem::path, std::string> default_data_dir(const Environment& env);

// The directory whose "network-port.json" is read: the chosen one or the default.
std::expected<std::filesystem::path, std::string> settings_dir(const LaunchOptions& options,
                                                               const Environment& env);

// Whether the saved port applies: no port was chosen explicitly, no replay.
bool reads_saved_port(const LaunchOptions& options);

// "http://127.0.0.1:" followed by the port.
std::string local_origin(std::uint16_t port);

}  // namespace torvi::main
