// The fan API through the real program, against a fake fan on a loopback
// address of its own. A fan that does not answer in time makes the program
// look for it by broadcast, so each test runs in a network namespace of its
// own. Built with the fan switch off, the program offers no fan routes and
// these tests are skipped.
#include <cstdlib>
#include <optional>

#include <gtest/gtest.h>

#include <boost/asio/ip/address_v4.hpp>
#include <nlohmann/json.hpp>

#include "app/app/features.hpp"
#include "app/http_client/http_client.hpp"
#include "app/support/files.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/fake_bluez_bus.hpp"
#include "tests/support/network_namespace.hpp"
#include "tests/support/read_refused.hpp"
#include "tests/support/server_process.hpp"
#include "tests/support/temp_dir.hpp"
#include "tools/fake_miio_fan/fake_fan.hpp"

namespace torvi {
namespace {

using namespace std::chrono_literals;
using http_client::HttpReply;
using http_client::HttpRequest;

const http_client::HttpClient fan_client({.use_system_proxy = false, .total_timeout = 10000ms});

constexpr miio::Token test_token{0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                                 0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};

HttpReply post_fan(const ServerProcess& server, std::string body,
                   std::string content_type = "application/json") {
  HttpRequest request{.method = "POST", .url = server.origin() + "/api/fan", .body = std::move(body)};
  request.headers = {{"content-type", std::move(content_type)}};
  auto reply = fan_client.send(request);
  EXPECT_TRUE(reply) << (reply ? "" : reply.error().message);
  return reply.value_or(HttpReply{});
}

HttpReply get_fan(const ServerProcess& server) {
  auto reply = fan_client.send({.url = server.origin() + "/api/fan"});
  EXPECT_TRUE(reply);
  return reply.value_or(HttpReply{});
}

nlohmann::json message(const std::string& text) { return {{"message", text}}; }

class FanApi : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!program_features().fan) GTEST_SKIP() << "built with the fan switch off (TORVI_FEATURE_FAN)";
    network.emplace();
    if (!network->ok()) {
      GTEST_SKIP() << "no network namespace of its own (needs root or unprivileged user namespaces): "
                      "the program's fan discovery must not broadcast on this machine";
    }
  }

  // Starts a fake fan and writes its "miio-fan.json".
  void configure_fan(tools::FakeFanScript script) {
    script.token = test_token;
    std::string address;
    for (int attempt = 0; attempt < 20 && !fan; ++attempt) {
      address = tools::random_loopback_address();
      if (auto started = tools::FakeFan::start(address, script)) fan = std::move(*started);
    }
    ASSERT_TRUE(fan);
    const nlohmann::json config = {
        {"ip", address}, {"did", script.did}, {"token", "00112233445566778899aabbccddeeff"}};
    ASSERT_TRUE(write_file_atomic(dir.path() / "miio-fan.json", config.dump()));
  }

  std::size_t count(const std::string& event) const {
    const auto events = fan->events();
    return static_cast<std::size_t>(std::count(events.begin(), events.end(), event));
  }

  std::optional<PrivateNetwork> network;  // entered first, left last
  TempDir dir;
  std::unique_ptr<tools::FakeFan> fan;
};

TEST_F(FanApi, SpeedCommandDrivesTheFanWithOneHelloPerExchange) {
  configure_fan({.percent = 40});
  ServerProcess server(dir.path().string());
  // The automatic task's first tick reads the fan at once; wait for it.
  eventually([&] { return count("get") > 0; }, 10ms);
  ASSERT_EQ(count("get"), 1u);
  const std::size_t before = fan->events().size();

  const HttpReply reply = post_fan(server, R"({"action":"speed","percent":60})");
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(
      reply.body,
      R"({"automatic":false,"configError":false,"configUnreadable":null,"configured":true,"cycling":false,"state":{"on":true,"percent":60}})");
  const auto events = fan->events();
  EXPECT_EQ(std::vector<std::string>(events.begin() + static_cast<std::ptrdiff_t>(before), events.end()),
            (std::vector<std::string>{"hello", "get", "hello", "set 5=60", "hello", "get"}));
  EXPECT_EQ(count("miIO.info"), 1u) << "the model is checked once per process";
  EXPECT_EQ(fan->percent(), 60);
}

TEST_F(FanApi, CommandsAreCheckedBeforeTheFanIsAsked) {
  configure_fan({});
  ServerProcess server(dir.path().string());
  struct Case {
    const char* body;
    const char* message;
  };
  for (const Case& c :
       {Case{R"({"action":"speed","percent":0})", "风速必须在 1–100% 之间。"},
        Case{R"({"action":"speed","percent":101})", "风速必须在 1–100% 之间。"},
        Case{R"({"action":"speed","percent":50.0})", "风扇指令无效。"},
        Case{R"({"action":"speed","percent":300})", "风扇指令无效。"},
        Case{R"({"action":"speed","percent":"50"})", "风扇指令无效。"},
        Case{R"({"action":"Power","on":true})", "风扇指令无效。"}, Case{"", "风扇指令无效。"}}) {
    const HttpReply reply = post_fan(server, c.body);
    EXPECT_EQ(reply.status, 400) << c.body;
    EXPECT_EQ(nlohmann::json::parse(reply.body, nullptr, false), message(c.message)) << c.body;
  }
  const HttpReply plain = post_fan(server, R"({"action":"speed","percent":60})", "text/plain");
  EXPECT_EQ(plain.status, 405);
  EXPECT_EQ(plain.body, "");
  EXPECT_EQ(count("set 5=60"), 0u);
}

TEST_F(FanApi, WithoutAConfigurationTheRiderIsAskedToAuthorise) {
  ServerProcess server(dir.path().string());
  EXPECT_EQ(
      get_fan(server).body,
      R"({"automatic":false,"configError":false,"configUnreadable":null,"configured":false,"cycling":false,"state":null})");
  const HttpReply reply = post_fan(server, R"({"action":"speed","percent":60})");
  EXPECT_EQ(reply.status, 409);
  EXPECT_EQ(nlohmann::json::parse(reply.body, nullptr, false), message("请先授权米家风扇。"));
  EXPECT_EQ(post_fan(server, R"({"action":"automatic","enabled":false})").status, 200);
}

TEST_F(FanApi, AnUnusableConfigurationIsReported) {
  ASSERT_TRUE(write_file_atomic(dir.path() / "miio-fan.json",
                                R"({"ip":"fan.local","did":1,"token":"short-secret"})"));
  ServerProcess server(dir.path().string());
  EXPECT_EQ(
      get_fan(server).body,
      R"({"automatic":false,"configError":true,"configUnreadable":null,"configured":false,"cycling":false,"state":null})");
  EXPECT_EQ(server.err().find("short-secret"), std::string::npos)
      << "the file's content stays out of the log";
}

// A configuration that could not be read at the start is told as such, with
// the file, why and what to do, and counts once it can be read, without a
// restart.
TEST_F(FanApi, AConfigurationMadeReadableCountsWithoutARestart) {
  configure_fan({.percent = 40});
  const std::filesystem::path config = dir.path() / "miio-fan.json";
  std::filesystem::permissions(config, std::filesystem::perms::none);
  ServerProcess server(dir.path().string(), {}, {}, torvi_binary(), without_permission_override());
  const auto shown = [&] { return nlohmann::json::parse(get_fan(server).body, nullptr, false); };
  const nlohmann::json unreadable = shown();
  EXPECT_EQ(unreadable.value("configError", false), true);
  const nlohmann::json told = unreadable.value("configUnreadable", nlohmann::json());
  ASSERT_TRUE(told.is_object()) << unreadable;
  EXPECT_EQ(told.value("file", ""), config.string());
  EXPECT_EQ(told.value("reason", ""), "没有读取权限");
  EXPECT_NE(told.value("remedy", "").find("可以读取它"), std::string::npos);
  std::filesystem::permissions(config,
                               std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  // Read again by its view at most every few seconds.
  EXPECT_TRUE(eventually([&] { return shown().value("configured", false); }, 200ms));
  EXPECT_EQ(shown().value("configUnreadable", nlohmann::json("absent")), nullptr);
  const HttpReply reply = post_fan(server, R"({"action":"speed","percent":60})");
  EXPECT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(fan->percent(), 60);
}

// A configuration the rider puts in place while the program runs is read by
// the data files' timer: its view shows the fan without a restart, and a
// command drives it.
TEST_F(FanApi, AConfigurationPutInPlaceLaterCountsWithoutARestart) {
  ServerProcess server(dir.path().string());
  const auto shown = [&] { return nlohmann::json::parse(get_fan(server).body, nullptr, false); };
  EXPECT_EQ(shown().value("configured", true), false);
  configure_fan({.percent = 40});
  EXPECT_TRUE(eventually([&] { return shown().value("configured", false); }, 200ms)) << shown();
  const HttpReply reply = post_fan(server, R"({"action":"speed","percent":60})");
  EXPECT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(fan->percent(), 60);
}

// A silent fan: the command waits for the hello, looks for the fan by
// broadcast (inside this test's own network) and reports it unconfirmed, a
// command the fan may have followed all the same.
TEST_F(FanApi, ASilentFanIsReportedUnconfirmed) {
  configure_fan({.silent = true});
  ServerProcess server(dir.path().string());
  const HttpReply reply = post_fan(server, R"({"action":"speed","percent":60})");
  EXPECT_EQ(reply.status, 503);
  nlohmann::json unconfirmed = message("风扇未确认指令，请检查电源和 Wi-Fi。");
  unconfirmed["fate"] = "may-have-acted";
  EXPECT_EQ(nlohmann::json::parse(reply.body, nullptr, false), unconfirmed);
  EXPECT_EQ(nlohmann::json::parse(get_fan(server).body)["state"], nullptr);
}

// The program riding with the fake power meter of the fake BlueZ, whose watts
// the test sets, and the automatic rule switched on over the API.
class FanAutomatic : public FanApi {
 protected:
  void SetUp() override {
    FanApi::SetUp();
    if (IsSkipped()) return;
    if (!FakeBluezBus::available()) GTEST_SKIP() << "dbus-daemon or python3-dbus missing";
    bus.emplace(bus_dir.path());
    ASSERT_FALSE(bus->address().empty()) << bus->error();
  }

  void set_meter_power(int watts) {
    const auto sent = run_program("/usr/bin/dbus-send",
                                  {"--bus=" + bus->address(), "--print-reply", "--dest=org.bluez", "/",
                                   "org.torvi.FakeBluez.SetMeterPower", "uint16:" + std::to_string(watts)});
    ASSERT_EQ(sent.status, 0) << sent.err;
  }

  // Starts the program, turns the automatic rule on and connects the meter.
  std::unique_ptr<ServerProcess> start_riding() {
    auto server = std::make_unique<ServerProcess>(
        dir.path().string(), std::vector<std::string>{},
        std::vector<std::string>{"DBUS_SYSTEM_BUS_ADDRESS=" + bus->address()});
    EXPECT_EQ(post_fan(*server, R"({"action":"automatic","enabled":true})").status, 200);
    EXPECT_EQ(post(*server, "/api/ble/scan", "{}").status, 200);
    EXPECT_EQ(post(*server, "/api/ble/connect", R"({"slot":"power","id":"F0:00:00:00:00:02"})").status, 202);
    return server;
  }

  // Waits up to `limit` for the fan to reach `percent`.
  bool fan_reaches(int percent, std::chrono::seconds limit) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (fan->percent() != percent && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(100ms);
    return fan->percent() == percent;
  }

  static HttpReply post(const ServerProcess& server, const std::string& path, std::string body) {
    HttpRequest request{.method = "POST", .url = server.origin() + path, .body = std::move(body)};
    request.headers = {{"content-type", "application/json"}};
    auto reply = fan_client.send(request);
    EXPECT_TRUE(reply) << path;
    return reply.value_or(HttpReply{});
  }

  TempDir bus_dir;
  std::optional<FakeBluezBus> bus;
};

// At the default FTP of 200: 150 W asks for 65 %, 160 W for 70 % (the rider's
// 30 % is saved first); SIGTERM gives the 30 % back, once.
TEST_F(FanAutomatic, FollowsThePowerAndShutdownGivesTheLevelBackOnce) {
  configure_fan({.percent = 30});
  set_meter_power(150);
  const auto server = start_riding();
  ASSERT_TRUE(fan_reaches(65, 30s)) << fan->percent();
  // The state document follows once the automatic step that moved the fan ends.
  EXPECT_TRUE(eventually([&] { return nlohmann::json::parse(get_fan(*server).body)["cycling"] == true; }));
  set_meter_power(160);
  ASSERT_TRUE(fan_reaches(70, 30s)) << fan->percent();  // once the 10 s mean has moved

  server->signal(SIGTERM);
  EXPECT_EQ(server->wait_for_exit(15s), 0) << server->err();
  EXPECT_EQ(fan->percent(), 30);
  EXPECT_EQ(count("set 5=30"), 1u);
}

// The rider switches the automatic rule off while the fan is off the network:
// the command succeeds and forgets the rider's 30 %, and once the fan answers
// again the program leaves its speed alone.
TEST_F(FanAutomatic, AutomaticOffWhileTheFanIsSilentLeavesItsSpeedAlone) {
  configure_fan({.percent = 30});
  set_meter_power(150);
  const auto server = start_riding();
  ASSERT_TRUE(fan_reaches(65, 30s)) << fan->percent();
  EXPECT_TRUE(eventually([&] { return nlohmann::json::parse(get_fan(*server).body)["cycling"] == true; }));

  fan->set_silent(true);
  const HttpReply reply = post_fan(*server, R"({"action":"automatic","enabled":false})");
  ASSERT_EQ(reply.status, 200) << reply.body;
  const auto document = nlohmann::json::parse(reply.body);
  EXPECT_EQ(document["automatic"], false);
  EXPECT_EQ(document["cycling"], false);

  fan->set_silent(false);
  // Two automatic ticks read the fan again: the first has ended, whatever it wrote.
  const std::size_t reads = count("get");
  EXPECT_TRUE(eventually([&] { return count("get") >= reads + 2; }));
  EXPECT_EQ(fan->percent(), 65);
  EXPECT_EQ(count("set 5=30"), 0u);
}

// About 90 s after the rider stops, the rider's own level comes back. This
// waits for real, so it runs only with TORVI_SLOW_TESTS=1 (make test-slow).
TEST_F(FanAutomatic, SlowAfterNinetySecondsIdleTheSavedLevelComesBack) {
  if (std::getenv("TORVI_SLOW_TESTS") == nullptr) GTEST_SKIP() << "a 90 s wait: run with TORVI_SLOW_TESTS=1";
  configure_fan({.percent = 30});
  set_meter_power(150);
  const auto server = start_riding();
  ASSERT_TRUE(fan_reaches(65, 30s)) << fan->percent();
  set_meter_power(0);
  // The last riding tick came at most 5 s before the power dropped: nothing
  // changes for the next 80 s, then the 30 % comes back within a few ticks.
  std::this_thread::sleep_for(80s);
  EXPECT_EQ(fan->percent(), 65);
  ASSERT_TRUE(fan_reaches(30, 40s)) << fan->percent();
  EXPECT_EQ(count("set 5=30"), 1u);
}

}  // namespace
}  // namespace torvi
