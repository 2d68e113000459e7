// The update check and the verified download through the test build of the
// program, against the fake release service and file host of tools/fake_release.
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <future>

#include <nlohmann/json.hpp>

#include "app/build_target/build_target.hpp"
#include "app/http_client/http_client.hpp"
#include "app/release/release_artifact.hpp"
#include "app/support/files.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/fake_release.hpp"
#include "tests/support/server_process.hpp"
#include "tests/support/temp_dir.hpp"

namespace torvi {
namespace {

using namespace std::chrono_literals;
using http_client::HttpReply;

const http_client::HttpClient client({.use_system_proxy = false, .total_timeout = 60s});
const std::string own_release_target(build_target::build_target_name(build_target::this_build));
const std::string own_file(release::artifact_file_name(build_target::this_build));
const std::string other_target = own_release_target == "linux-x64" ? "linux-arm64" : "linux-x64";
const std::string file_text = "torvi release bytes\n";

HttpReply get(const ServerProcess& server, const std::string& path) {
  auto reply = client.send({.url = server.origin() + path});
  EXPECT_TRUE(reply) << (reply ? "" : reply.error().message);
  return reply.value_or(HttpReply{});
}

nlohmann::json desktop_update(const ServerProcess& server) {
  return nlohmann::json::parse(get(server, "/api/sensors").body).at("desktopUpdate");
}

std::string header(const HttpReply& reply, std::string_view name) {
  return std::string(http::header_value_str(reply.headers, name).value_or(""));
}

// Waits until the server's log holds `text` `count` times.
bool await_log(const ServerProcess& server, std::string_view text, int count = 1) {
  return eventually([&] {
    const std::string log = server.err() + server.out();
    int seen = 0;
    for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++seen;
    return seen >= count;
  });
}

// Waits until the fake's log counts at least `count` under `key`.
bool await_fake(const FakeRelease& fake, const char* key, int count) {
  return eventually([&] { return fake.log().value(key, 0) >= count; });
}

// Waits until a telemetry body holding `text` has reached the fake.
bool await_telemetry(const FakeRelease& fake, std::string_view text) {
  return eventually([&] { return fake.log()["telemetry"].dump().find(text) != std::string::npos; });
}

// A connection of our own to the program, as a browser's.
int connect_to(const ServerProcess& server) {
  const int socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(server.port());
  EXPECT_EQ(::connect(socket, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  return socket;
}

class Updates : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(fake.ready()); }

  // The test build with updates on, its requests going to the fake.
  std::unique_ptr<ServerProcess> start(std::vector<std::string> env = {}) {
    auto entries =
        fake_service_environment(fake.ca_file(), fake.port(), {"service.torvi.app", "downloads.torvi.app"});
    entries.push_back("TORVI_DISABLE_UPDATES=0");
    entries.insert(entries.end(), env.begin(), env.end());
    return std::make_unique<ServerProcess>(data.path().string(), std::vector<std::string>{}, entries,
                                           torvi_test_build_binary());
  }

  FakeRelease fake;
  TempDir data;
};

TEST_F(Updates, OnlyAProvenOfferReachesTheInterface) {
  struct Case {
    const char* name;
    nlohmann::json check;
    bool offered;
  };
  const std::string path = "/releases/v0.1.3/" + own_release_target + "/" + own_file;
  const Case cases[] = {
      {"valid", {{"status", 200}}, true},
      {"explicit port 443", {{"status", 200}, {"url", "https://downloads.torvi.app:443" + path}}, true},
      {"other target", {{"status", 200}, {"target", other_target}}, false},
      {"bad signature", {{"status", 200}, {"bad_proof", true}}, false},
      {"pre-release", {{"status", 200}, {"version", "0.1.3-beta.1"}}, false},
      {"port", {{"status", 200}, {"url", "https://downloads.torvi.app:8443" + path}}, false},
      {"fragment", {{"status", 200}, {"url", "https://downloads.torvi.app" + path + "#"}}, false},
      {"fourth member", {{"status", 200}, {"body", R"({"artifact":{},"proof":"","url":"","x":1})"}}, false},
      {"redirect", {{"status", 302}}, false},
      {"longer than 64 KiB", {{"status", 200}, {"body", std::string(64 * 1024, ' ') + "{}"}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake.script("check", c.check);
    auto server = start();
    ASSERT_TRUE(
        await_log(*server, c.offered ? "Desktop update check completed" : "Desktop update check failed"));
    if (c.offered) {
      EXPECT_EQ(desktop_update(*server), (nlohmann::json{{"filename", own_file}, {"version", "0.1.3"}}));
    } else {
      EXPECT_TRUE(desktop_update(*server).is_null());
    }
  }
  const auto checks = fake.log()["checks"];
  ASSERT_FALSE(checks.empty());
  EXPECT_EQ(checks[0], R"({"current":"0.1.2","target":")" + own_release_target + R"("})");
}

// Between checks the checker waits for hours, holding the program's state: a
// signal then ends the program in order, and the wait lets go of that state
// while every loop and pool it touches still stands.
TEST_F(Updates, ASignalBetweenChecksEndsTheProgramCleanly) {
  fake.script("check", {{"status", 200}});
  auto server = start();
  ASSERT_TRUE(await_log(*server, "Desktop update check completed"));
  server->signal(SIGTERM);
  EXPECT_EQ(server->wait_for_exit(exit_limit), 0) << server->err();
}

TEST_F(Updates, TheDownloadSendsOnlyTheVerifiedFile) {
  fake.script("check", {{"status", 200}});
  fake.script("file", {{"text", file_text}});
  TempDir staging;
  auto server = start({"TMPDIR=" + staging.path().string()});
  ASSERT_TRUE(await_log(*server, "Desktop update check completed"));

  EXPECT_EQ(get(*server, "/api/update/download").status, 400);
  EXPECT_EQ(get(*server, "/api/update/download?version=").status, 404);
  EXPECT_EQ(get(*server, "/api/update/download?version=0.1.2").status, 404);
  const HttpReply ok = get(*server, "/api/update/download?version=0.1.3");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, file_text);
  EXPECT_EQ(header(ok, "content-type"), "application/octet-stream");
  EXPECT_EQ(header(ok, "content-disposition"), "attachment; filename=\"" + own_file + "\"");

  struct Case {
    const char* name;
    nlohmann::json file;
  };
  const Case refused[] = {
      {"one byte too many", {{"text", file_text}, {"length", "none"}, {"extra", 1}}},
      {"one byte too few", {{"text", file_text}, {"length", "none"}, {"short", 1}}},
      {"declared one byte longer", {{"text", file_text}, {"length", file_text.size() + 1}}},
      {"other bytes", {{"text", file_text}, {"corrupt", true}}},
      {"not found", {{"text", file_text}, {"status", 404}}},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    fake.script("file", c.file);
    const HttpReply reply = get(*server, "/api/update/download?version=0.1.3");
    EXPECT_EQ(reply.status, 502);
    EXPECT_EQ(nlohmann::json::parse(reply.body, nullptr, false),
              (nlohmann::json{{"message", "更新包下载或校验失败，请稍后重试。"}}));
    EXPECT_TRUE(std::filesystem::is_empty(staging.path()));
  }
  EXPECT_TRUE(await_log(*server, "Update download failed", 5));
  EXPECT_EQ(fake.log()["downloads"], 6);

  // A failed check keeps the offer the interface was told of.
  fake.script("check", {{"status", 200}, {"bad_proof", true}});
  EXPECT_EQ(get(*server, "/api/update/download?version=0.1.3").status, 502);
  EXPECT_EQ(desktop_update(*server)["version"], "0.1.3");

  // An offer withdrawn since the last check: 404, and the interface hears of it.
  fake.script("check", {{"status", 204}});
  const HttpReply gone = get(*server, "/api/update/download?version=0.1.3");
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(nlohmann::json::parse(gone.body, nullptr, false),
            (nlohmann::json{{"message", "该版本的更新已不可用，请回到驾驶舱刷新。"}}));
  EXPECT_TRUE(desktop_update(*server).is_null());
}

TEST_F(Updates, OneDownloadAtATime) {
  fake.script("check", {{"status", 200}});
  fake.script("file", {{"text", file_text}, {"delay_ms", 1500}});
  auto server = start();
  ASSERT_TRUE(await_log(*server, "Desktop update check completed"));
  auto first =
      std::async(std::launch::async, [&] { return get(*server, "/api/update/download?version=0.1.3"); });
  ASSERT_TRUE(await_log(*server, "Downloading update package"));
  const HttpReply second = get(*server, "/api/update/download?version=0.1.3");
  EXPECT_EQ(second.status, 429);
  EXPECT_EQ(nlohmann::json::parse(second.body, nullptr, false),
            (nlohmann::json{{"message", "已有更新包正在下载。"}}));
  EXPECT_EQ(first.get().status, 200);
}

// A browser that stops reading holds the download lock only until the
// server's write time-out (30 s) gives up on it. The wait allows far more, as
// a loaded machine runs the time-out late; a lock held for good still fails.
TEST_F(Updates, AStalledBrowserLetsGoOfTheDownloadLock) {
  constexpr std::size_t size = 32 * 1024 * 1024;  // far more than the socket buffers hold
  fake.script("check", {{"status", 200}});
  fake.script("file", {{"size", size}});
  auto server = start();
  ASSERT_TRUE(await_log(*server, "Desktop update check completed"));

  const int stalled = connect_to(*server);
  const std::string request = "GET /api/update/download?version=0.1.3 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  ASSERT_EQ(::send(stalled, request.data(), request.size(), 0), static_cast<ssize_t>(request.size()));
  ASSERT_TRUE(await_log(*server, "Verified update package"));
  EXPECT_EQ(get(*server, "/api/update/download?version=0.1.3").status, 429);

  std::uint16_t status = 429;
  eventually([&] { return (status = get(*server, "/api/update/download?version=0.1.3").status) != 429; }, 1s);
  EXPECT_EQ(status, 200);
  ::close(stalled);
}

// A browser that goes away while the release file is still coming drops the
// download: the fetch stops, the lock is free for the next try, nothing is
// staged, logged or reported.
TEST_F(Updates, ABrowserThatLeavesDropsTheDownload) {
  // 8 MiB at 80 KiB a second: far longer than the test waits.
  fake.script("check", {{"status", 200}});
  fake.script("file", {{"size", 8 * 1024 * 1024}, {"piece", 8192}, {"piece_delay_ms", 100}});
  TempDir staging;
  TempDir machine;
  const auto machine_id = machine.path() / "machine-id";
  ASSERT_TRUE(write_file_atomic(machine_id, "0123456789abcdef0123456789abcdef\n"));
  auto server = start({"TMPDIR=" + staging.path().string(),
                       "TORVI_DISABLE_TELEMETRY=", "TORVI_TEST_MACHINE_ID_FILE=" + machine_id.string(),
                       "TORVI_TEST_TELEMETRY_FLUSH_MS=100"});
  ASSERT_TRUE(await_log(*server, "Desktop update check completed"));

  const int browser = connect_to(*server);
  const std::string request = "GET /api/update/download?version=0.1.3 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  ASSERT_EQ(::send(browser, request.data(), request.size(), 0), static_cast<ssize_t>(request.size()));
  ASSERT_TRUE(await_fake(fake, "downloads", 1));
  ::close(browser);

  // The lock is free once the fetch has stopped (a version nobody offers
  // takes it and answers 404 instead of 429).
  std::uint16_t status = 429;
  eventually([&] { return (status = get(*server, "/api/update/download?version=0.0.9").status) != 429; });
  EXPECT_EQ(status, 404);
  EXPECT_TRUE(await_fake(fake, "abandoned", 1));
  EXPECT_TRUE(std::filesystem::is_empty(staging.path()));

  // A failed download afterwards is reported; once its report is in, any
  // report of the dropped one would be too.
  fake.script("file", {{"status", 404}});
  EXPECT_EQ(get(*server, "/api/update/download?version=0.1.3").status, 502);
  ASSERT_TRUE(await_telemetry(fake, "update_download_failed"));
  const std::string telemetry = fake.log()["telemetry"].dump();
  EXPECT_EQ(telemetry.find("update_staged"), std::string::npos);
  const std::string log = server->err() + server->out();
  EXPECT_EQ(log.find("Verified update package"), std::string::npos);
  EXPECT_EQ(log.find("route=/api/update/download client=local status=200"), std::string::npos);
  const auto failed = log.find("Update download failed");
  ASSERT_NE(failed, std::string::npos);
  EXPECT_EQ(log.find("Update download failed", failed + 1), std::string::npos);
}

// A replaying program downloads nothing: the route answers an empty 403.
TEST(UpdateDownloadRoute, IsClosedInReplayMode) {
  TempDir replay;
  ServerProcess server(replay.path().string(), {"--replay-mode"});
  const HttpReply reply = get(server, "/api/update/download?version=0.1.3");
  EXPECT_EQ(reply.status, 403);
  EXPECT_EQ(reply.body, "");
}

}  // namespace
}  // namespace torvi
