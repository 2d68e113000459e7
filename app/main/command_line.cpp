/*
 * Turns the environment and the arguments into one result: show the usage, show the version, or
 * launch with options. The environment is captured first and laid down as defaults, then the
 * arguments are walked from left to right over them, so an argument beats a variable and a later
 * one beats an earlier one. The remaining functions take the finished options and work out the
 * directory and origin that follow from them.
 */
#include "app/main/command_line.hpp"

#include <charconv>
#include <cstdlib>

#include "app/support/utf8.hpp"

namespace torvi::main {
namespace {

std::optional<std::string> variable(const char* name) {
  // A variable set to nothing comes back as an empty string, distinct from one that is not set.
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

}  // namespace

Environment Environment::from_process() {
  return Environment{
      variable("PORT"),          variable("TORVI_DATA_DIR"),          variable("HOME"),
      variable("XDG_DATA_HOME"), variable("TORVI_DISABLE_TELEMETRY"), variable("TORVI_DISABLE_UPDATES")};
}

// "+8080" gives 8080. "++80" and "-1" fail because from_chars takes no sign here, "80a" because
// the end is not reached, "70000" because it overflows 16 bits, and "0" by the last test.
std::optional<std::uint16_t> parse_port_text(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint16_t port = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (error != std::errc{} || end != text.data() + text.size() || port == 0) return std::nullopt;
  // from_chars takes digits only here: no sign, no spaces were left in `text`.
  return port;
}

std::expected<CommandLine, std::string> parse_command_line(std::span<const std::string_view> args,
                                                           const Environment& env) {
  LaunchOptions options;
  // A PORT that does not parse is passed over and the default stays, whereas a bad --port value
  // ends the walk with an error.
  if (env.port && is_valid_utf8(*env.port)) {
    if (auto port = parse_port_text(*env.port)) {
      options.port = *port;
      options.port_explicit = true;
    }
  }
  if (env.data_dir) options.data_dir = std::filesystem::path(*env.data_dir);

  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    // Bytes that are not UTF-8 match no option.
    const bool text = is_valid_utf8(arg);
    if (text && (arg == "-h" || arg == "--help")) return ShowUsage{};
    if (text && arg == "--version") return ShowVersion{};
    if (text && arg == "--open") {
      options.open = true;
    } else if (text && arg == "--serve") {
      options.open = false;
    } else if (text && arg == "--stop") {
      options.stop = true;
    } else if (text && arg == "--health") {
      options.health = true;
    } else if (text && arg == "--replay-mode") {
      options.replay = true;
      // Only the options up to this point are overridden: a later "--open" turns the browser on
      // again.
      options.open = false;
    } else if (text && arg == "--port") {
      std::optional<std::uint16_t> port;
      if (i + 1 < args.size() && is_valid_utf8(args[i + 1])) port = parse_port_text(args[i + 1]);
      if (!port) return std::unexpected(std::string("invalid --port value"));
      ++i;
      options.port = *port;
      options.port_explicit = true;
    } else if (text && arg == "--data-dir") {
      if (i + 1 >= args.size()) return std::unexpected(std::string("missing --data-dir value"));
      // The next argument is taken as it stands, even when it looks like an option or is not
      // UTF-8, since a path may be any bytes.
      options.data_dir = std::filesystem::path(std::string(args[++i]));
    } else {
      return std::unexpected("unknown option: " + utf8_lossy(arg));
    }
  }
  return options;
}

std::expected<std::filesystem::path, std::string> default_data_dir(const Environment& env) {
#ifdef __APPLE__
  if (!env.home) return std::unexpected(std::string("home directory unavailable"));
  return std::filesystem::path(*env.home) / "Library/Application Support/Torvi/recordings";
#else
  // XDG asks to ignore a relative XDG_DATA_HOME.
  if (env.xdg_data_home && std::filesystem::path(*env.xdg_data_home).is_absolute()) {
    return std::filesystem::path(*env.xdg_data_home) / "Torvi/recordings";
  }
  if (!env.home) return std::unexpected(std::string("home directory unavailable"));
  return std::filesystem::path(*env.home) / ".local/share/Torvi/recordings";
#endif
}

std::expected<std::filesystem::path, std::string> settings_dir(const LaunchOptions& options,
                                                               const Environment& env) {
  if (options.data_dir) return *options.data_dir;
  return default_data_dir(env);
}

bool reads_saved_port(const LaunchOptions& options) { return !options.port_explicit && !options.replay; }

std::string local_origin(std::uint16_t port) { return "http://127.0.0.1:" + std::to_string(port); }

}  // namespace torvi::main
