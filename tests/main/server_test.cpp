// The local server as the browser and the command line meet it.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/app/features.hpp"
#include "app/app/http/api_error.hpp"
#include "app/http_client/http_client.hpp"
#include "tests/support/close_range_refused.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/held_drain.hpp"
#include "tests/support/parked_ride.hpp"
#include "tests/support/server_process.hpp"
#include "tests/support/temp_dir.hpp"

namespace torvi {
namespace {

using namespace std::chrono_literals;
using http_client::HttpReply;
using http_client::HttpRequest;
using torvi::read_file;

const http_client::HttpClient client({.use_system_proxy = false, .total_timeout = 5000ms});

HttpReply send(const ServerProcess& server, HttpRequest request) {
  request.url = server.origin() + request.url;
  auto reply = client.send(request);
  EXPECT_TRUE(reply) << (reply ? "" : reply.error().message);
  return reply.value_or(HttpReply{});
}

std::optional<std::string> header(const HttpReply& reply, std::string_view name) {
  auto value = http::header_value_str(reply.headers, name);
  return value ? std::optional<std::string>(*value) : std::nullopt;
}

void expect_fixed_headers(const HttpReply& reply) {
  EXPECT_EQ(header(reply, "cache-control"), "no-store");
  EXPECT_EQ(header(reply, "x-torvi-instance"), "1");
  EXPECT_EQ(header(reply, "x-torvi-runtime"), "trvl");
  EXPECT_EQ(header(reply, "cross-origin-resource-policy"), "same-origin");
  EXPECT_EQ(header(reply, "referrer-policy"), "no-referrer");
  EXPECT_TRUE(
      header(reply, "content-security-policy")
          ->starts_with("default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data: blob: "));
  EXPECT_EQ(header(reply, "x-content-type-options"), "nosniff");
  EXPECT_EQ(header(reply, "x-torvi-edition"), "commercial");
  EXPECT_EQ(header(reply, "x-torvi-version"), "0.1.2");
}

class Server : public ::testing::Test {
 protected:
  TempDir dir;
  ServerProcess server{dir.path().string()};
};

TEST_F(Server, AnnouncesItsAddressAndAnswersTheHealthProbe) {
  EXPECT_EQ(server.out(), "Local:   " + server.origin() + "/\n");
  const auto health = run_program(torvi_binary(), {"--health", "--port", std::to_string(server.port())});
  EXPECT_EQ(health.status, 0) << health.err;
  const auto second = run_program(torvi_binary(), {"--serve", "--port", std::to_string(server.port()),
                                                   "--data-dir", dir.path().string()});
  EXPECT_EQ(second.status, 1);
  EXPECT_EQ(second.err, "Torvi: Address already in use\n");
}

TEST_F(Server, ASecondStartOpensTheBrowserOnTheRunningInstance) {
  // A stand-in URL opener that records its arguments.
  TempDir bin;
  const auto opener = bin.path() / "xdg-open";
  std::ofstream(opener) << "#!/bin/sh\necho \"$@\" > \"$(dirname \"$0\")/opened\"\n";
  std::filesystem::permissions(opener, std::filesystem::perms::owner_all);
  const auto second = run_program(
      torvi_binary(), {"--port", std::to_string(server.port()), "--data-dir", dir.path().string()},
      {{"PATH", bin.path().string() + ":/usr/bin:/bin"}});
  EXPECT_EQ(second.status, 0) << second.err;
  EXPECT_EQ(second.out, "Local:   " + server.origin() + "/\n");
  // It ends without waiting for the opener.
  EXPECT_TRUE(
      eventually([&] { return read_file(bin.path() / "opened").value_or("") == server.origin() + "\n"; }));
}

// The program under test never reports telemetry, checks for updates or
// reaches the test's loopback services through a proxy.
TEST_F(Server, RunsInTheOfflineEnvironment) {
  const auto variables = [](std::string text, char separator) {
    std::vector<std::string> entries;
    for (std::size_t at = 0, end = 0; at < text.size(); at = end + 1) {
      end = std::min(text.find(separator, at), text.size());
      entries.push_back(text.substr(at, end - at));
    }
    return entries;
  };
  const auto server_env = variables(
      read_file(std::filesystem::path("/proc") / std::to_string(server.pid()) / "environ").value_or(""),
      '\0');
  for (const char* entry :
       {"TORVI_DISABLE_TELEMETRY=1", "TORVI_DISABLE_UPDATES=1", "no_proxy=*", "NO_PROXY=*"}) {
    EXPECT_EQ(std::count(server_env.begin(), server_env.end(), entry), 1) << entry;
  }
  // A test may still override or remove each of them.
  const auto env = variables(
      run_program("/usr/bin/env", {}, {{"NO_PROXY", "example.org"}, {"no_proxy", std::nullopt}}).out, '\n');
  EXPECT_EQ(std::count(env.begin(), env.end(), "TORVI_DISABLE_UPDATES=1"), 1);
  EXPECT_EQ(std::count(env.begin(), env.end(), "NO_PROXY=example.org"), 1);
  EXPECT_EQ(std::count_if(env.begin(), env.end(), [](const auto& e) { return e.starts_with("no_proxy="); }),
            0);
}

TEST_F(Server, ServesTheInterfaceWithTheFixedHeaders) {
  const auto index = send(server, {.url = "/"});
  EXPECT_EQ(index.status, 200);
  EXPECT_EQ(header(index, "content-type"), "text/html");
  expect_fixed_headers(index);
  EXPECT_EQ(send(server, {.url = "/index.html?strava=connected"}).body, index.body);
  EXPECT_EQ(header(send(server, {.url = "/assets/index.js"}), "content-type"),
            "text/javascript; charset=utf-8");
  EXPECT_EQ(header(send(server, {.url = "/manifest.webmanifest"}), "content-type"),
            "application/manifest+json");
  EXPECT_EQ(header(send(server, {.url = "/icon-512.png"}), "content-type"), "image/png");

  struct Case {
    const char* method;
    const char* path;
    std::uint16_t status;
  };
  // The fan's route exists only with the fan switch on; then it refuses DELETE.
  const std::uint16_t delete_fan_status = program_features().fan ? 405 : 404;
  const Case cases[] = {
      {"GET", "/index.htm", 404},   {"GET", "/favicon.ico", 404},
      {"GET", "/assets/", 404},     {"GET", "/pair", 404},
      {"GET", "/api/nothing", 404}, {"HEAD", "/", 405},
      {"PUT", "/api/sensors", 405}, {"DELETE", "/api/fan", delete_fan_status},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    const auto reply = send(server, {.method = c.method, .url = c.path});
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.body, "");
    expect_fixed_headers(reply);
  }
}

TEST_F(Server, RouteAndProfileViews) {
  const auto list = nlohmann::json::parse(send(server, {.url = "/api/routes"}).body);
  EXPECT_EQ(list["activeRouteId"], "jietaisi");
  ASSERT_EQ(list["routes"].size(), 20u);
  EXPECT_EQ(list["routes"][0]["id"], "jietaisi");
  const auto detail = send(server, {.url = "/api/routes/sheshan"});
  EXPECT_EQ(detail.status, 200);
  EXPECT_TRUE(detail.body.starts_with(R"({"id":"sheshan","name":)")) << detail.body.substr(0, 60);
  EXPECT_EQ(send(server, {.url = "/api/routes/"}).status, 404);
  const auto profile = nlohmann::json::parse(send(server, {.url = "/api/profile"}).body);
  EXPECT_EQ(profile["ftp"], 200);
  EXPECT_EQ(profile["title"], "砾溪");
}

TEST_F(Server, LiveStateDocument) {
  const auto reply = send(server, {.url = "/api/sensors"});
  EXPECT_EQ(reply.status, 200);
  const auto state = nlohmann::ordered_json::parse(reply.body);
  std::vector<std::string> keys;
  for (const auto& [key, value] : state.items()) keys.push_back(key);
  EXPECT_EQ(keys,
            (std::vector<std::string>{"canManageBle", "desktopUpdate", "features", "interruptedRide",
                                      "interruptedRides", "live", "nativeBle", "recording", "rememberedSlots",
                                      "selectedWorkoutId", "sensors", "time", "workout"}));
  EXPECT_EQ(state["interruptedRide"], nullptr);
  EXPECT_EQ(state["interruptedRides"], nlohmann::ordered_json::array());
  EXPECT_EQ(state["rememberedSlots"], nlohmann::ordered_json::array());
  EXPECT_TRUE(state["time"].is_number_integer());
  EXPECT_EQ(state["sensors"], nlohmann::ordered_json::object());
  EXPECT_EQ(state["selectedWorkoutId"], "recovery-30");
  EXPECT_EQ(state["nativeBle"], true);
  EXPECT_EQ(state["workout"]["state"], "idle");
  EXPECT_EQ(state["recording"]["state"], "idle");
  EXPECT_EQ(state["features"].dump(), app::features_json(program_features()).dump());
  EXPECT_EQ(state["features"]["lanShare"], true);
}

TEST_F(Server, GpxRouteImportProfileSaveAndRecordingNames) {
  const std::string gpx =
      R"(<?xml version="1.0"?><gpx version="1.1" creator="t" xmlns="http://www.topografix.com/GPX/1/1"><trk>)"
      R"(<name>Test &amp;amp; Loop</name><trkseg><trkpt lat="31.0" lon="121.0"><ele>10</ele></trkpt>)"
      R"(<trkpt lat="31.01" lon="121.0"><ele>12</ele></trkpt><trkpt lat="31.02" lon="121.0"><ele>15</ele></trkpt>)"
      R"(</trkseg></trk></gpx>)";
  const auto imported = send(server, {.method = "POST", .url = "/api/routes/import-gpx", .body = gpx});
  ASSERT_EQ(imported.status, 200) << imported.body;
  const auto document = nlohmann::json::parse(imported.body);
  const std::string id = document["routeId"];
  EXPECT_TRUE(id.starts_with("gpx-")) << id;
  EXPECT_EQ(document["route"]["name"], "Test &amp; Loop");  // entities are decoded once
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "gpx-routes" / (id + ".json")));
  const auto list = nlohmann::json::parse(send(server, {.url = "/api/routes"}).body);
  EXPECT_EQ(list["routes"][0]["id"], "jietaisi");
  EXPECT_EQ(list["routes"].size(), 21u);

  const HttpRequest foreign_delete{.method = "POST",
                                   .url = "/api/routes/delete",
                                   .headers = {{"content-type", "application/json"}},
                                   .body = R"({"routeId":"gpx-a/b"})"};
  const auto refused = send(server, foreign_delete);
  EXPECT_EQ(refused.status, 404);
  EXPECT_EQ(refused.body, R"({"message":"仅支持删除已导入的本地 GPX 路线。"})");
  const auto deleted = send(server, {.method = "POST",
                                     .url = "/api/routes/delete",
                                     .headers = {{"content-type", "application/json"}},
                                     .body = R"({"routeId":")" + id + R"("})"});
  EXPECT_EQ(deleted.status, 200) << deleted.body;
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "gpx-routes" / (id + ".json")));

  const auto saved = send(server, {.method = "POST",
                                   .url = "/api/profile",
                                   .headers = {{"content-type", "application/json"}},
                                   .body = R"({"ftp":" 250 ","weight":70.25})"});
  EXPECT_EQ(saved.status, 200);
  const auto file = read_file(dir.path() / "profile.json").value_or("");
  EXPECT_TRUE(file.starts_with("{\n  \"autoDetectTraining\": true,\n  \"ftp\": 250.0,")) << file;
  EXPECT_TRUE(file.ends_with("\"weight\": 70.3,\n  \"wheelCircumferenceMm\": 2100\n}")) << file;

  for (const char* name : {"../profile.json", "profile.json"}) {
    EXPECT_EQ(send(server, {.url = std::string("/api/recordings/download?file=") + name}).status, 400)
        << name;
  }
  EXPECT_EQ(send(server, {.url = "/api/recordings"}).body, R"({"files":[]})");
  for (const char* path : {"/api/recordings/", "/api/recordings/files"}) {
    const auto other = send(server, {.url = path});
    EXPECT_EQ(other.status, 404) << path;
    EXPECT_TRUE(other.body.empty()) << path;
  }
}

TEST_F(Server, GuardRefusesForeignHostsAndCrossSiteApiCalls) {
  const auto foreign = send(server, {.url = "/", .headers = {{"Host", "example.org"}}});
  EXPECT_EQ(foreign.status, 403);
  EXPECT_FALSE(header(foreign, "x-torvi-instance"));
  EXPECT_FALSE(header(foreign, "content-type"));

  const HttpReply cross_api =
      send(server, {.url = "/api/sensors", .headers = {{"Sec-Fetch-Site", "cross-site"}}});
  EXPECT_EQ(cross_api.status, 403);
  EXPECT_FALSE(header(cross_api, "x-torvi-instance"));
  EXPECT_EQ(send(server, {.url = "/", .headers = {{"Sec-Fetch-Site", "cross-site"}}}).status, 200);

  const auto lan_name = send(server, {.url = "/", .headers = {{"Host", "192.168.1.20:8765"}}});
  EXPECT_EQ(lan_name.status, 403);  // a LAN client while LAN sharing is off
  expect_fixed_headers(lan_name);
}

TEST_F(Server, PostRulesBeforeAndWhileReadingTheBody) {
  const auto foreign_origin =
      send(server, {.method = "POST",
                    .url = "/api/profile",
                    .headers = {{"Origin", "http://evil.example"}, {"content-type", "application/json"}},
                    .body = "{}"});
  EXPECT_EQ(foreign_origin.status, 403);
  EXPECT_EQ(foreign_origin.body, "");

  const auto too_large = send(server, {.method = "POST",
                                       .url = "/api/profile",
                                       .headers = {{"content-type", "application/json"}},
                                       .body = std::string(131'073, ' ')});
  EXPECT_EQ(too_large.status, 413);
  EXPECT_EQ(too_large.body, R"({"message":"请求数据过大。"})");
  EXPECT_EQ(header(too_large, "content-type"), "application/json");
  expect_fixed_headers(too_large);

  const auto gpx =
      send(server, {.method = "POST", .url = "/api/routes/import-gpx", .body = std::string(8'388'609, ' ')});
  EXPECT_EQ(gpx.status, 413);
  EXPECT_EQ(gpx.body, R"({"message":"GPX 文件超过 8 MB 限制。"})");

  const auto stop_from_browser =
      send(server, {.method = "POST",
                    .url = "/api/stop",
                    .headers = {{"content-type", "application/json"}, {"Sec-Fetch-Site", "same-origin"}},
                    .body = "{}"});
  EXPECT_EQ(stop_from_browser.status, 403);
  const auto stop_with_charset =
      send(server, {.method = "POST",
                    .url = "/api/stop",
                    .headers = {{"content-type", "application/json; charset=utf-8"}},
                    .body = "{}"});
  EXPECT_EQ(stop_with_charset.status, 403);
}

TEST_F(Server, StopsOnRequestAndOnTermination) {
  const auto stop = run_program(torvi_binary(), {"--stop", "--port", std::to_string(server.port())});
  EXPECT_EQ(stop.status, 0) << stop.err;
  EXPECT_EQ(server.wait_for_exit(exit_limit), 0);
  EXPECT_NE(server.err().find("Shutting down local server reason=\"stop request\""), std::string::npos)
      << server.err();
  EXPECT_NE(server.err().find("Local server stopped"), std::string::npos);

  ServerProcess second(dir.path().string());
  second.signal(SIGTERM);
  EXPECT_EQ(second.wait_for_exit(exit_limit), 0);
  EXPECT_NE(second.err().find("reason=\"signal\""), std::string::npos) << second.err();
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    EXPECT_NE(entry.path().extension(), ".tmp") << entry.path();
  }
}

TEST(ServerStop, DrainingIsBoundedAndASecondInterruptEndsAtOnce) {
  TempDir dir;
  {
    ServerProcess server(dir.path().string());
    const int hanging = open_unfinished_request(server.port());
    server.signal(SIGINT);
    EXPECT_EQ(server.wait_for_exit(500ms), -1);  // still draining
    server.signal(SIGINT);
    // Well inside the 10 s a draining connection is given: the second interrupt
    // ends it at once, with the interrupt's own status.
    EXPECT_EQ(server.wait_for_exit(8000ms), 130);
    ::close(hanging);
  }
  ServerProcess server(dir.path().string());
  const int hanging = open_unfinished_request(server.port());
  server.signal(SIGTERM);
  // It gives up on the connection after 10 s; the margin is for loaded machines
  // and sanitizer builds, where start-up and exit take seconds of their own.
  EXPECT_EQ(server.wait_for_exit(25000ms), 0);
  EXPECT_NE(server.err().find("Local server stopped"), std::string::npos);
  ::close(hanging);
}

// The regular files under `dir` and their bytes.
std::map<std::filesystem::path, std::string> folder_contents(const std::filesystem::path& dir) {
  std::map<std::filesystem::path, std::string> contents;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
    if (entry.is_regular_file()) contents[entry.path()] = read_file(entry.path()).value_or("unreadable");
  }
  return contents;
}

// A start held for good (by the test build's seam, as a data file that never
// ends would hold it) has nothing to save yet: a signal ends it at once, with
// status 0, and leaves the data folder as it was: the next start finds the
// parked ride again.
TEST(ServerStop, ASignalEndsAStartThatNeverFinishes) {
  TempDir dir;
  seed_parked_ride(dir.path(), true);
  const auto before = folder_contents(dir.path());
  {
    ServerProcess server(dir.path().string(), {}, {"TORVI_TEST_HANG_SECTION=loading data"},
                         torvi_test_build_binary(), {}, StartWait::none);
    ASSERT_TRUE(
        eventually([&] { return server.err().find(R"(section="loading data")") != std::string::npos; }));
    const auto signalled = std::chrono::steady_clock::now();
    server.signal(SIGTERM);
    EXPECT_EQ(server.wait_for_exit(exit_limit), 0) << server.err();
    RecordProperty("exit_ms", static_cast<int>((std::chrono::steady_clock::now() - signalled) / 1ms));
    EXPECT_EQ(server.out(), "");
    EXPECT_EQ(server.err().find("Shutdown did not finish in time"), std::string::npos) << server.err();
  }
  EXPECT_EQ(folder_contents(dir.path()), before);
  ServerProcess restarted(dir.path().string());
  const auto ride = nlohmann::json::parse(send(restarted, {.url = "/api/sensors"}).body)["interruptedRide"];
  EXPECT_EQ(ride["sessionId"], parked_session);
  EXPECT_EQ(ride["parked"], true);
}

// A signal sent as the process begins, before it could take it (held back
// meanwhile, as the test starts it with the signal blocked), ends the start
// with status 0 and changes nothing: there is no moment of the start at which
// a signal ends the program by its default action.
TEST(ServerStop, ASignalFromTheFirstInstantEndsTheStart) {
  TempDir dir;
  seed_parked_ride(dir.path(), true);
  const auto before = folder_contents(dir.path());
  sigset_t terminate;
  sigemptyset(&terminate);
  sigaddset(&terminate, SIGTERM);
  sigset_t previous;
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &terminate, &previous), 0);  // inherited by the program
  ServerProcess server(dir.path().string(), {}, {}, torvi_binary(), {}, StartWait::none);
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  server.signal(SIGTERM);
  EXPECT_EQ(server.wait_for_exit(exit_limit), 0) << server.err();
  EXPECT_EQ(server.out(), "");
  EXPECT_EQ(folder_contents(dir.path()), before);
}

// The names of the program's threads that take any of the exit signals.
std::multiset<std::string> threads_taking_exit_signals(pid_t pid) {
  std::multiset<std::string> names;
  std::error_code error;
  const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
  for (const auto& task : std::filesystem::directory_iterator(tasks, error)) {
    std::ifstream status(task.path() / "status");
    std::string name;
    for (std::string line; std::getline(status, line);) {
      if (line.starts_with("Name:\t")) name = line.substr(6);
      if (!line.starts_with("SigBlk:\t")) continue;
      std::uint64_t blocked = 0;
      std::from_chars(line.data() + 8, line.data() + line.size(), blocked, 16);
      for (const int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
        if (((blocked >> (signal_number - 1)) & 1U) == 0) {
          names.insert(name);
          break;
        }
      }
    }
  }
  return names;
}

// The exit signals go to the exit watch's thread alone, whatever threads the
// program has started for its loops, pools and jobs.
TEST(ServerStop, OnlyTheExitWatchTakesTheExitSignals) {
  TempDir dir;
  ServerProcess server(dir.path().string());
  ASSERT_NE(server.out().find("Local:"), std::string::npos) << server.err();
  for (const char* url : {"/api/sensors", "/api/recordings", "/api/analytics/summary"})
    send(server, {.url = url});
  EXPECT_EQ(threads_taking_exit_signals(server.pid()), (std::multiset<std::string>{"torvi-exit"}));
  server.signal(SIGTERM);
  EXPECT_EQ(server.wait_for_exit(exit_limit), 0) << server.err();
}

// Fills the pipe whose write end is `fd` through a file description of its
// own, so that the program's end of it still blocks.
void fill_pipe(int fd) {
  const int filler =
      ::open(("/proc/self/fd/" + std::to_string(fd)).c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(filler, 0);
  const std::string block(4096, 'x');
  while (::write(filler, block.data(), block.size()) > 0) {
  }
  ::close(filler);
}

// What the pipe whose read end is `fd` holds now, `fd` made non-blocking.
std::string read_pipe(int fd) {
  ::fcntl(fd, F_SETFL, O_NONBLOCK);
  std::string text;
  char piece[4096];
  for (ssize_t n; (n = ::read(fd, piece, sizeof piece)) > 0;) text.append(piece, static_cast<std::size_t>(n));
  return text;
}

// Nobody reads the program's standard error (a terminal paused with Ctrl-S, a
// pager not scrolled): it goes on serving, each request logged, and once the
// log's queue is full the lines dropped meanwhile are counted when the log is
// read again.
TEST(ServerLog, KeepsServingWhileNobodyReadsItsLog) {
  TempDir dir;
  int log_pipe[2] = {-1, -1};
  ASSERT_EQ(::pipe2(log_pipe, O_CLOEXEC), 0);
  ServerProcess server(dir.path().string(), {}, {}, torvi_binary(), {}, StartWait::serving, log_pipe[1]);
  ASSERT_NE(server.out().find("Local:"), std::string::npos);
  fill_pipe(log_pipe[1]);
  // New connections, so that every connection loop takes some; their lines,
  // over 100 bytes each, are more than the 64 KiB queue holds.
  constexpr int requests = 1000;
  for (int i = 0; i < requests; ++i) ASSERT_EQ(send(server, {.url = "/api/profile"}).status, 200) << i;

  // Read again: the filler first, then the lines the queue held, then, before
  // the next line, how many were dropped.
  std::string log = read_pipe(log_pipe[0]);
  const std::size_t filler = log.find(std::string(4096, 'x'));
  ASSERT_NE(filler, std::string::npos);
  const std::string next_line = R"(route="/api/workouts")";
  ASSERT_TRUE(eventually([&] {
    EXPECT_EQ(send(server, {.url = "/api/workouts"}).status, 200);
    log += read_pipe(log_pipe[0]);
    return log.find(next_line, filler) != std::string::npos;
  }));
  const std::size_t filler_end = log.find_first_not_of('x', filler);
  const std::size_t note = log.find(" log lines were dropped while standard error was not read\n", filler);
  ASSERT_NE(note, std::string::npos) << log.substr(filler_end);
  EXPECT_GE(note, filler_end);
  EXPECT_LT(note, log.find(next_line)) << log.substr(filler_end);
  const std::size_t note_start = log.rfind('\n', note) + 1;
  const std::size_t count_start = log.rfind(' ', note - 1) + 1;
  int dropped = 0;
  std::from_chars(log.data() + count_start, log.data() + note, dropped);
  int kept = 0;
  for (std::size_t at = filler_end; (at = log.find(R"(route="/api/profile")", at)) < note_start; ++at) ++kept;
  EXPECT_GT(kept, 0);
  EXPECT_GT(dropped, 0) << log.substr(note_start, 200);
  ::close(log_pipe[0]);
  ::close(log_pipe[1]);
}

// With its standard error unread, a signal stops the program as ever: the
// first in order, the second at once (here while an unfinished request holds
// the shutdown).
TEST(ServerStop, ASignalEndsTheProgramWhileNobodyReadsItsLog) {
  struct Case {
    const char* name;
    int signals;
    int status;
  };
  const Case cases[] = {
      {"one signal", 1, 0},
      {"a second signal", 2, 128 + SIGTERM},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    int log_pipe[2] = {-1, -1};
    ASSERT_EQ(::pipe2(log_pipe, O_CLOEXEC), 0);
    ServerProcess server(dir.path().string(), {}, {}, torvi_binary(), {}, StartWait::serving, log_pipe[1]);
    ASSERT_NE(server.out().find("Local:"), std::string::npos);
    const int hanging = c.signals == 2 ? open_unfinished_request(server.port()) : -1;
    fill_pipe(log_pipe[1]);
    const auto signalled = std::chrono::steady_clock::now();
    server.signal(SIGTERM);
    if (c.signals == 2) {
      // Sent before the first was taken, the second would merge into it.
      ASSERT_TRUE(eventually([&] { return !signal_pending(server.pid(), SIGTERM); }, 10ms));
      server.signal(SIGTERM);
    }
    EXPECT_EQ(server.wait_for_exit(exit_limit), c.status);
    RecordProperty(c.signals == 1 ? "one_signal_exit_ms" : "second_signal_exit_ms",
                   static_cast<int>((std::chrono::steady_clock::now() - signalled) / 1ms));
    if (hanging >= 0) ::close(hanging);
    ::close(log_pipe[0]);
    ::close(log_pipe[1]);
  }
}

// Reads what the pipe whose read end `fd` (non-blocking) holds: true once
// every writer has gone and it is read to its end.
bool read_to_end(int fd) {
  char piece[4096];
  for (;;) {
    const ssize_t n = ::read(fd, piece, sizeof piece);
    if (n <= 0) return n == 0;
  }
}

// `torvi 2>&1 | tee log`: whoever reads what the program's standard error
// was sees its end once the program has ended, also when the log's relay was
// stopped, or when the kernel refuses close_range, which the relay must not
// take for having nothing else of the program's to close.
TEST(ServerLog, TheLogsReaderSeesItsEndWithTheProgramsEnd) {
  struct Case {
    const char* name;
    std::vector<std::string> launcher;
    bool stop_relay;
  };
  const Case cases[] = {
      {"a relay stopped", {}, true},
      {"close_range refused with ENOSYS", close_range_refused("ENOSYS"), false},
      {"close_range refused with EPERM", close_range_refused("EPERM"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    int log_pipe[2] = {-1, -1};
    ASSERT_EQ(::pipe2(log_pipe, O_CLOEXEC), 0);
    ::fcntl(log_pipe[0], F_SETFL, O_NONBLOCK);
    std::optional<pid_t> relay;
    {
      ServerProcess server(dir.path().string(), {}, {}, torvi_binary(), c.launcher, StartWait::serving,
                           log_pipe[1]);
      ::close(log_pipe[1]);
      ASSERT_NE(server.out().find("Local:"), std::string::npos);
      ASSERT_TRUE(eventually([&] { return (relay = find_log_relay(server.pid())).has_value(); }));
      if (c.stop_relay) {
        ::kill(*relay, SIGSTOP);
        ASSERT_TRUE(eventually([&] { return proc_line(*relay, "stat").find(") T ") != std::string::npos; }));
      }
      server.signal(SIGTERM);
      EXPECT_EQ(server.wait_for_exit(exit_limit), 0);
      EXPECT_TRUE(eventually([&] { return read_to_end(log_pipe[0]); }));
    }
    // A relay the program left behind.
    if (relay && proc_line(*relay, "comm") == "torvi-log") ::kill(*relay, SIGKILL);
    ::close(log_pipe[0]);
  }
}

// A relay killed while the program runs, here `--health` waiting for an
// answer: the program's last words cannot end it by SIGPIPE, and it ends
// with its own status.
TEST(ServerLog, AKilledRelayLeavesTheProgramItsOwnExitStatus) {
  TempDir dir;
  // Takes the health check's connection and answers nothing until closed.
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  socklen_t length = sizeof address;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  ASSERT_EQ(::listen(listener, 1), 0);
  ServerProcess health(dir.path().string(), {"--health", "--port", std::to_string(ntohs(address.sin_port))},
                       {}, torvi_binary(), {}, StartWait::none);
  std::optional<pid_t> relay;
  ASSERT_TRUE(eventually([&] { return (relay = find_log_relay(health.pid())).has_value(); }));
  pollfd connecting{.fd = listener, .events = POLLIN, .revents = 0};
  ASSERT_TRUE(eventually([&] { return ::poll(&connecting, 1, 0) == 1; }));
  const int connection = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  ::kill(*relay, SIGKILL);
  ASSERT_TRUE(eventually([&] { return process_ended(*relay); }));
  ::close(connection);
  EXPECT_EQ(health.wait_for_exit(exit_limit), 1);
  ::close(listener);
}

// What a killed save left is removed at the next start: the temporary files of
// the program's own data files, and nothing that only looks like one.
TEST(ServerStart, RemovesTheLeftoversOfUnfinishedSaves) {
  namespace fs = std::filesystem;
  TempDir dir;
  const std::string hex = ".0123456789abcdef.tmp";
  const std::vector<std::string> removed = {
      "profile.json" + hex,
      "pending-ride.json" + hex,
      "bluetooth-devices.json" + hex,
      "strava-connection.json" + hex,
      ".ride-in-progress" + hex,
      "session-2026-12-01_08-00-00.gpx" + hex,
      "gpx-routes/gpx-1a2b_c.json" + hex,
      "strava-routes/strava-3001.json" + hex,
  };
  const std::vector<std::string> kept = {
      "notes.txt" + hex,                    // the rider's
      "profile.json.0123456789ABCDEF.tmp",  // not as the program names them
      "profile.json.0123456789abcde.tmp",
      "profile.json.tmp",
      "profile.json" + hex + ".tmp",
      "gpx-routes/notes.json" + hex,  // no route's name
      "gpx-routes/gpx-.json" + hex,
      "gpx-routes/strava-3001.json" + hex,  // the other folder's kind
      "strava-routes/strava-3001.gpx" + hex,
  };
  for (const auto& names : {removed, kept}) {
    for (const auto& name : names) fs::create_directories((dir.path() / name).parent_path());
  }
  for (const auto& name : removed) ASSERT_TRUE(write_file_atomic(dir.path() / name, "half"));
  for (const auto& name : kept) ASSERT_TRUE(write_file_atomic(dir.path() / name, "rider"));
  fs::create_directory(dir.path() / ("network-port.json" + hex));  // a folder is never the program's
  ServerProcess server(dir.path().string());
  ASSERT_NE(server.out().find("Local:"), std::string::npos) << server.err();
  for (const auto& name : removed) {
    EXPECT_FALSE(fs::exists(dir.path() / name)) << name;
    EXPECT_NE(server.err().find("Removed an unfinished save path=\"" + (dir.path() / name).string()),
              std::string::npos)
        << name;
  }
  for (const auto& name : kept) EXPECT_EQ(read_file(dir.path() / name), "rider") << name;
  EXPECT_TRUE(fs::is_directory(dir.path() / ("network-port.json" + hex)));
}

// One data folder serves one program: a second one, on another port, refuses
// to start with a message that names the folder, before it touches the first
// one's unfinished saves; the client modes still reach the first, and once it
// has ended the folder serves again.
TEST(ServerStart, ASecondProgramOnTheSameDataDirectoryRefusesToStart) {
  namespace fs = std::filesystem;
  TempDir dir;
  ServerProcess first(dir.path().string());
  ASSERT_NE(first.out().find("Local:"), std::string::npos) << first.err();
  const fs::path saving = dir.path() / "profile.json.0123456789abcdef.tmp";
  ASSERT_TRUE(write_file_atomic(saving, "the first program's save under way"));

  ServerProcess second(dir.path().string());
  EXPECT_EQ(second.wait_for_exit(exit_limit), 1);
  EXPECT_TRUE(second.err().ends_with("Torvi: the data directory " + dir.path().string() +
                                     " is in use by another Torvi: stop that one first, or give this one "
                                     "another --data-dir\n"))
      << second.err();
  EXPECT_EQ(second.out(), "");
  EXPECT_TRUE(fs::exists(saving));

  EXPECT_EQ(send(first, {.url = "/api/sensors"}).status, 200);
  const auto health = run_program(torvi_binary(), {"--health", "--port", std::to_string(first.port()),
                                                   "--data-dir", dir.path().string()});
  EXPECT_EQ(health.status, 0) << health.err;
  first.signal(SIGTERM);
  EXPECT_EQ(first.wait_for_exit(exit_limit), 0) << first.err();
  ServerProcess next(dir.path().string());
  EXPECT_NE(next.out().find("Local:"), std::string::npos) << next.err();
}

// A data directory the start cannot use ends it with a message that names it.
TEST(ServerStart, AnUnusableDataDirectoryIsNamed) {
  namespace fs = std::filesystem;
  TempDir dir;
  ASSERT_TRUE(write_file_atomic(dir.path() / "a-file", ""));
  fs::create_symlink("loop-b", dir.path() / "loop-a");
  fs::create_symlink("loop-a", dir.path() / "loop-b");
  struct Case {
    fs::path data_dir;
    std::string reason;
  };
  const Case cases[] = {
      {dir.path() / "a-file", "Not a directory"},
      {dir.path() / "a-file" / "rides", "Not a directory"},
      {dir.path() / "loop-a", "Too many levels of symbolic links"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.data_dir.string());
    ServerProcess server(c.data_dir.string());
    EXPECT_EQ(server.wait_for_exit(exit_limit), 1);
    EXPECT_TRUE(server.err().ends_with("Torvi: cannot use the data directory " + c.data_dir.string() + ": " +
                                       c.reason + "\n"))
        << server.err();
  }
}

TEST(ServerStart, ReplayDirectoryRules) {
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path&)> prepare;
    std::string error;  // empty: the server starts
  };
  namespace fs = std::filesystem;
  const Case cases[] = {
      {"missing folder is created", [](const fs::path& d) { fs::remove(d); }, ""},
      {"route seed only", [](const fs::path& d) { fs::create_directory(d / "strava-routes"); }, ""},
      {"a file", [](const fs::path& d) { std::ofstream(d / "profile.json") << "{}"; },
       "replay requires an empty data directory or a route seed"},
      {"a look-alike folder", [](const fs::path& d) { fs::create_directory(d / "strava-routes-old"); },
       "replay requires an empty data directory or a route seed"},
      {"a link named like the seed",
       [](const fs::path& d) { fs::create_directory_symlink("/tmp", d / "strava-routes"); },
       "replay requires an empty data directory or a route seed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    c.prepare(dir.path());
    ServerProcess server(dir.path().string(), {"--replay-mode"});
    if (c.error.empty()) {
      EXPECT_EQ(server.out(), "Local:   " + server.origin() + "/\n") << server.err();
    } else {
      EXPECT_EQ(server.wait_for_exit(exit_limit), 1);
      EXPECT_TRUE(server.err().ends_with("Torvi: " + c.error + "\n")) << server.err();
    }
  }
  const auto no_dir = run_program(torvi_binary(), {"--replay-mode"}, {{"TORVI_DATA_DIR", std::nullopt}});
  EXPECT_EQ(no_dir.status, 1);
  EXPECT_EQ(no_dir.err, "Torvi: replay requires an explicit empty --data-dir\n");
}

}  // namespace
}  // namespace torvi
