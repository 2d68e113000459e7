/*
 * Checks how arguments and environment values become launch options, a request for usage or
 * version, or an error text. The environment gives the defaults, then the arguments are walked
 * left to right, so a later option overrides an earlier one and the first help, version or error
 * ends the walk. The last test takes the rules that follow from the options: where recordings go
 * and whether the saved port is read. Nothing here touches the real environment, since each test
 * passes its own.
 */
#include "app/main/command_line.hpp"

#include <gtest/gtest.h>

namespace torvi::main {
namespace {

std::expected<CommandLine, std::string> parse(std::vector<std::string_view> args, Environment env = {}) {
  return parse_command_line(args, env);
}

// For command lines that must give launch options. It uses EXPECT because ASSERT needs a function
// returning void; after a parse error the caller goes on with default options.
LaunchOptions options_of(std::vector<std::string_view> args, Environment env = {}) {
  auto result = parse(std::move(args), std::move(env));
  EXPECT_TRUE(result && std::holds_alternative<LaunchOptions>(*result));
  return result ? std::get<LaunchOptions>(*result) : LaunchOptions{};
}

TEST(PortText, AcceptsOptionalPlusAndDigitsOnly) {
  struct Case {
    const char* text;
    std::optional<std::uint16_t> port;
  };
  // The range is 1 to 65535, the largest 16-bit value, so 0 and 65536 both give no port. One
  // leading plus is allowed, but only with digits right after it, and spaces are not trimmed.
  const Case cases[] = {
      {"8080", 8080},         {"+8080", 8080},         {"65535", 65535},        {"0", std::nullopt},
      {"-1", std::nullopt},   {"65536", std::nullopt}, {" 8080", std::nullopt}, {"8080 ", std::nullopt},
      {"80a", std::nullopt},  {"", std::nullopt},      {"+", std::nullopt},     {"++80", std::nullopt},
      {"+-80", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_port_text(c.text), c.port);
  }
}

TEST(CommandLine, EnvironmentGivesDefaults) {
  auto plain = options_of({});
  EXPECT_EQ(plain.port, 8765);
  EXPECT_FALSE(plain.port_explicit);
  EXPECT_TRUE(plain.open);
  EXPECT_FALSE(plain.data_dir);

  // A port from the environment counts as explicit, just like one given with --port.
  auto from_env = options_of({}, {.port = "+8080", .data_dir = ""});
  EXPECT_EQ(from_env.port, 8080);
  EXPECT_TRUE(from_env.port_explicit);
  ASSERT_TRUE(from_env.data_dir);  // present even when empty
  EXPECT_EQ(*from_env.data_dir, "");

  // A bad port in the environment falls back to 8765 without an error, whereas a bad --port value
  // ends the parse with one.
  auto bad_env = options_of({}, {.port = " 8080"});
  EXPECT_EQ(bad_env.port, 8765);
  EXPECT_FALSE(bad_env.port_explicit);
}

TEST(CommandLine, OptionsAndTheirOrder) {
  auto later_wins = options_of({"--serve", "--open"});
  EXPECT_TRUE(later_wins.open);
  // Replay mode alone turns opening off, as the next case shows; an --open after it turns it on
  // again while replay stays set.
  auto replay_then_open = options_of({"--replay-mode", "--open"});
  EXPECT_TRUE(replay_then_open.replay);
  EXPECT_TRUE(replay_then_open.open);
  auto replay = options_of({"--replay-mode", "--data-dir", "/tmp/x", "--port", "+9000"});
  EXPECT_TRUE(replay.replay);
  EXPECT_FALSE(replay.open);
  EXPECT_EQ(replay.port, 9000);
  EXPECT_TRUE(replay.port_explicit);
  EXPECT_EQ(*replay.data_dir, "/tmp/x");
  auto both = options_of({"--health", "--stop"});
  EXPECT_TRUE(both.health && both.stop);
  // Here --serve is taken as the folder's name, so opening stays on.
  auto dir_value = options_of({"--data-dir", "--serve"});  // a consumed value is never an option
  EXPECT_EQ(*dir_value.data_dir, "--serve");
  EXPECT_TRUE(dir_value.open);
  auto raw = options_of({"--data-dir", "\xFF\xFE"});  // any bytes
  EXPECT_EQ(raw.data_dir->native(), "\xFF\xFE");
}

TEST(CommandLine, HelpVersionAndErrorsEndTheWalk) {
  struct Case {
    const char* name;
    std::vector<std::string_view> args;
    std::string outcome;  // "usage", "version" or the error text
  };
  // A port value is checked as soon as it is consumed: in "--port --serve" the second word is read
  // as a port and fails. Option names must match in full, so neither "--ver" nor "--port=9000" is
  // known.
  const Case cases[] = {
      {"-h", {"-h"}, "usage"},
      {"help after an unknown option fails", {"--frob", "--help"}, "unknown option: --frob"},
      {"unknown after help is not read", {"--help", "--frob"}, "usage"},
      {"version", {"--serve", "--version"}, "version"},
      {"port zero", {"--port", "0"}, "invalid --port value"},
      {"port too big", {"--port", "65536"}, "invalid --port value"},
      {"port last", {"--port"}, "invalid --port value"},
      {"port followed by option", {"--port", "--serve"}, "invalid --port value"},
      {"data dir last", {"--data-dir"}, "missing --data-dir value"},
      {"no equals form", {"--port=9000"}, "unknown option: --port=9000"},
      {"no abbreviations", {"--ver"}, "unknown option: --ver"},
      {"-v", {"-v"}, "unknown option: -v"},
      {"case matters", {"--HELP"}, "unknown option: --HELP"},
      {"invalid UTF-8 shown as replacement", {"--he\xFFlp"}, "unknown option: --he\xEF\xBF\xBDlp"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = parse(c.args);
    std::string outcome;
    // Plain launch options would leave the outcome empty, which matches no case in the table.
    if (!result) {
      outcome = result.error();
    } else if (std::holds_alternative<ShowUsage>(*result)) {
      outcome = "usage";
    } else if (std::holds_alternative<ShowVersion>(*result)) {
      outcome = "version";
    }
    EXPECT_EQ(outcome, c.outcome);
  }
}

TEST(CommandLine, DataDirectoryAndSavedPortRules) {
  // An absolute XDG data folder wins over the home folder; a relative one is ignored. An empty
  // home still counts as present and gives a relative path, while a missing one is an error.
  EXPECT_EQ(default_data_dir({.home = "/home/r"}).value(), "/home/r/.local/share/Torvi/recordings");
  EXPECT_EQ(default_data_dir({.home = "/home/r", .xdg_data_home = "/data"}).value(),
            "/data/Torvi/recordings");
  EXPECT_EQ(default_data_dir({.home = "/home/r", .xdg_data_home = "rel"}).value(),
            "/home/r/.local/share/Torvi/recordings");
  EXPECT_EQ(default_data_dir({.home = ""}).value(), ".local/share/Torvi/recordings");
  EXPECT_EQ(default_data_dir({}).error(), "home directory unavailable");

  // The saved port is read only when no port was given and replay mode is off.
  EXPECT_TRUE(reads_saved_port(options_of({})));
  EXPECT_FALSE(reads_saved_port(options_of({"--port", "9000"})));
  EXPECT_FALSE(reads_saved_port(options_of({"--replay-mode"})));
  EXPECT_EQ(local_origin(8765), "http://127.0.0.1:8765");
}

}  // namespace
}  // namespace torvi::main
