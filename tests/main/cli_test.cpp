// The program's command line as a rider sees it: exact output and exit status.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string_view>

#include <gtest/gtest.h>

#include "tests/support/fake_http_server.hpp"
#include "tests/support/run_program.hpp"
#include "tests/support/temp_dir.hpp"

namespace torvi {
namespace {

// Matched whole against standard output, so a change to the help text, even to a space or the
// final newline, has to be made here too.
const std::string usage =
    "Torvi [--serve|--open|--stop|--health|--version] [--port PORT] [--data-dir DIRECTORY]\n"
    "Replay mode: --replay-mode --data-dir EMPTY_DIRECTORY [--port PORT]\n";

TEST(Cli, VersionAndHelp) {
  auto version = run_program(torvi_binary(), {"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, "Torvi 0.1.2\n");
  for (const char* flag : {"-h", "--help"}) {
    // Help comes first and wins, so the unknown option after it is never reported. The `--frob
    // --help` case in the next test has the order reversed, and there the unknown option wins with
    // status 1.
    auto help = run_program(torvi_binary(), {flag, "--frob"});
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.out, usage);
  }
}

TEST(Cli, ErrorsAreOneLineOnStandardError) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // 65536 is one past 65535, the largest 16-bit port. `--data-dir` stands last, so no argument is
  // left to be its value.
  const Case cases[] = {
      {{"--port", "65536"}, "Torvi: invalid --port value\n"},
      {{"--data-dir"}, "Torvi: missing --data-dir value\n"},
      {{"--frob", "--help"}, "Torvi: unknown option: --frob\n"},
  };
  for (const auto& c : cases) {
    // Standard error is compared whole below, so a log level inherited from the tester's shell
    // must not be able to add lines to it.
    auto result = run_program(torvi_binary(), c.args, {{"SPDLOG_LEVEL", std::nullopt}});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, c.err);
  }
}

TEST(Cli, HomeIsNeededOnlyToFindTheSavedPort) {
  // PORT and TORVI_DATA_DIR go as well as the home variables, so that nothing set in the tester's
  // environment can stand in for the port or the folder.
  const std::map<std::string, std::optional<std::string>> no_home = {{"HOME", std::nullopt},
                                                                     {"XDG_DATA_HOME", std::nullopt},
                                                                     {"PORT", std::nullopt},
                                                                     {"TORVI_DATA_DIR", std::nullopt}};
  auto without_port = run_program(torvi_binary(), {"--stop"}, no_home);
  EXPECT_EQ(without_port.status, 1);
  EXPECT_EQ(without_port.err, "Torvi: home directory unavailable\n");
  // Nothing listens on this port, so `--stop` has nothing to do and ends with 0. That status shows
  // the missing home did not matter once the port was given.
  const std::string port = std::to_string(unused_port());
  auto with_port = run_program(torvi_binary(), {"--stop", "--port", port}, no_home);
  EXPECT_EQ(with_port.status, 0);
}

TEST(Cli, ProbesAgainstAServerThatIsNotOurs) {
  FakeHttpServer other("HTTP/1.0 501 Not Implemented\r\nServer: SimpleHTTP/0.6\r\nContent-Length: 0\r\n\r\n");
  const std::string port = std::to_string(other.port());
  auto stop = run_program(torvi_binary(), {"--stop", "--port", port});
  EXPECT_EQ(stop.status, 1);
  EXPECT_EQ(stop.err, "Torvi: stop was rejected (501 Not Implemented)\n");

  // A 200 status alone does not satisfy `--health`: this reply has no `x-torvi-runtime` header,
  // which the accepted reply in SavedPortIsUsedWhenNoPortIsGiven carries.
  FakeHttpServer plain("HTTP/1.0 200 OK\r\nServer: SimpleHTTP/0.6\r\nContent-Length: 0\r\n\r\n");
  auto health = run_program(torvi_binary(), {"--health", "--port", std::to_string(plain.port())});
  EXPECT_EQ(health.status, 1);
  EXPECT_EQ(health.out, "");
  EXPECT_EQ(health.err, "Torvi: The port is not serving Torvi\n");
}

TEST(Cli, ProbesWithNothingListening) {
  const std::string port = std::to_string(unused_port());
  auto stop = run_program(torvi_binary(), {"--stop", "--port", port});
  // For `--stop` an absent server is success, and a silent one, while `--health` treats the same
  // port as a failure.
  EXPECT_EQ(stop.status, 0);
  EXPECT_EQ(stop.out + stop.err, "");
  auto health = run_program(torvi_binary(), {"--health", "--port", port});
  EXPECT_EQ(health.status, 1);
  // Only the prefix and the single newline are fixed here; the text between them is left open and
  // is printed if the prefix is missing.
  EXPECT_TRUE(health.err.starts_with("Torvi: ")) << health.err;
  EXPECT_EQ(std::count(health.err.begin(), health.err.end(), '\n'), 1);
}

TEST(Cli, SavedPortIsUsedWhenNoPortIsGiven) {
  TempDir dir;
  FakeHttpServer ours("HTTP/1.1 200 OK\r\nx-torvi-runtime: trvl\r\nContent-Length: 0\r\n\r\n");
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the program starts and reads it.
  std::ofstream(dir.path() / "network-port.json") << ours.port();
  auto health = run_program(torvi_binary(), {"--health", "--data-dir", dir.path().string()},
                            {{"PORT", std::nullopt}, {"SPDLOG_LEVEL", "debug"}});
  EXPECT_EQ(health.status, 0) << health.err;
  EXPECT_NE(health.err.find("Using saved listening port"), std::string::npos);
}

// A saved port is a convenience: a file that is not even UTF-8, a folder in
// its place or a file that may not be read is ignored with a warning naming
// it and why, and start-up goes on.
TEST(Cli, SavedPortThatCannotBeUsedIsIgnored) {
  struct Case {
    const char* name;
    void (*make)(const std::filesystem::path& file);
    const char* warning;
    const char* reason;
  };
  // The lambdas capture nothing, which lets them convert to the plain function pointer `make`; a
  // capture would not compile.
  const Case cases[] = {
      {"not UTF-8",
       [](const std::filesystem::path& file) { std::ofstream(file, std::ios::binary) << "\xFF\xFE"; },
       "WARN torvi::app::network: Ignoring invalid network-port.json", "not UTF-8"},
      {"a folder", [](const std::filesystem::path& file) { std::filesystem::create_directory(file); },
       "WARN torvi::app::network: Ignoring invalid network-port.json", "not a regular file"},
      {"no read permission",
       [](const std::filesystem::path& file) {
         // The write must come before the permissions are dropped, or the open would fail. 9123 is
         // a well-formed port, so only the denied read can cause the warning.
         std::ofstream(file) << "9123";
         std::filesystem::permissions(file, std::filesystem::perms::none);
       },
       "WARN torvi::app::network: Could not read a data file", "Permission denied"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (std::string_view(c.reason) == "Permission denied" && ::geteuid() == 0) continue;  // root reads it
    // A fresh folder for each case, since `create_directory` would fail on a file left at the same
    // path by the case before.
    TempDir dir;
    c.make(dir.path() / "network-port.json");
    auto stop = run_program(torvi_binary(), {"--stop", "--data-dir", dir.path().string()},
                            {{"PORT", std::nullopt}, {"SPDLOG_LEVEL", std::nullopt}});
    EXPECT_NE(stop.err.find(c.warning), std::string::npos) << stop.err;
    EXPECT_NE(stop.err.find((dir.path() / "network-port.json").string()), std::string::npos) << stop.err;
    EXPECT_NE(stop.err.find(c.reason), std::string::npos) << stop.err;
    // The program's own errors start with this prefix. The search is case-sensitive, so the
    // `torvi::app::network: ` in the expected warning does not match it.
    EXPECT_EQ(stop.err.find("Torvi: "), std::string::npos) << stop.err;
  }
}

TEST(Cli, LogFilterVariable) {
  TempDir dir;
  // This content is not JSON, so each run below has the same warning to log, and the filter
  // decides whether it appears.
  std::ofstream(dir.path() / "network-port.json") << "garbage";
  const std::vector<std::string> args = {"--stop", "--data-dir", dir.path().string()};
  // An unused port keeps --stop quiet apart from the warning about the file.
  auto logged = run_program(torvi_binary(), args, {{"PORT", std::nullopt}, {"SPDLOG_LEVEL", std::nullopt}});
  EXPECT_NE(logged.err.find("WARN torvi::app::network: Ignoring invalid network-port.json"),
            std::string::npos)
      << logged.err;
  EXPECT_EQ(logged.err.find("\x1b["), std::string::npos);  // not a terminal: no colour
  auto silent = run_program(torvi_binary(), args, {{"PORT", std::nullopt}, {"SPDLOG_LEVEL", ""}});
  EXPECT_EQ(silent.err, "");
  // Were the `error` part applied on its own, the warning would be hidden. It still appears, so
  // one malformed part makes the program drop the whole filter.
  auto fallback = run_program(torvi_binary(), args, {{"PORT", std::nullopt}, {"SPDLOG_LEVEL", "error,=x"}});
  EXPECT_NE(fallback.err.find("Ignoring invalid network-port.json"), std::string::npos);
}

}  // namespace
}  // namespace torvi
