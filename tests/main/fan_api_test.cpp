// The fan API through the real program, against a fake fan on a loopback
// address of its own. Built with the fan switch off, the program offers no
// fan routes and these tests are skipped.
#include <gtest/gtest.h>

#include <boost/asio/ip/address_v4.hpp>
#include <nlohmann/json.hpp>

#include "app/app/features.hpp"
#include "app/http_client/http_client.hpp"
#include "app/support/files.hpp"
#include "tests/support/fake_bluez_bus.hpp"
#include "tests/support/server_process.hpp"
#include "tests/support/temp_dir.hpp"
#include "tools/fake_miio_fan/fake_fan.hpp"

namespace torvi {
namespace {

using namespace std::chrono_literals;
using http_client::HttpReply;
using http_client::HttpRequest;

const http_client::HttpClient client({.use_system_proxy = false, .total_timeout = 10000ms});

constexpr miio::Token test_token{0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                                 0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};

HttpReply post_fan(const ServerProcess& server, std::string body,
                   std::string content_type = "application/json") {
  HttpRequest request{.method = "POST", .url = server.origin() + "/api/fan", .body = std::move(body)};
  request.headers = {{"content-type", std::move(content_type)}};
  auto reply = client.send(request);
  EXPECT_TRUE(reply) << (reply ? "" : reply.error().message);
  return reply.value_or(HttpReply{});
}

HttpReply get_fan(const ServerProcess& server) {
  auto reply = client.send({.url = server.origin() + "/api/fan"});
  EXPECT_TRUE(reply);
  return reply.value_or(HttpReply{});
}

nlohmann::json message(const std::string& text) { return {{"message", text}}; }

class FanApi : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!app::shipped_features.fan) GTEST_SKIP() << "built with the fan switch off (TORVI_FEATURE_FAN)";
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

  TempDir dir;
  std::unique_ptr<tools::FakeFan> fan;
};

TEST_F(FanApi, SpeedCommandDrivesTheFanWithOneHelloPerExchange) {
  configure_fan({.percent = 40});
  ServerProcess server(dir.path().string());
  // The automatic task's first tick reads the fan at once; wait for it.
  for (int i = 0; i < 300 && count("get") == 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(count("get"), 1u);
  const std::size_t before = fan->events().size();

  const HttpReply reply = post_fan(server, R"({"action":"speed","percent":60})");
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(
      reply.body,
      R"({"automatic":false,"configError":false,"configured":true,"cycling":false,"state":{"on":true,"percent":60}})");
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
  EXPECT_EQ(get_fan(server).body,
            R"({"automatic":false,"configError":false,"configured":false,"cycling":false,"state":null})");
  const HttpReply reply = post_fan(server, R"({"action":"speed","percent":60})");
  EXPECT_EQ(reply.status, 409);
  EXPECT_EQ(nlohmann::json::parse(reply.body, nullptr, false), message("请先授权米家风扇。"));
  EXPECT_EQ(post_fan(server, R"({"action":"automatic","enabled":false})").status, 200);
}

TEST_F(FanApi, AnUnusableConfigurationIsReported) {
  ASSERT_TRUE(write_file_atomic(dir.path() / "miio-fan.json", R"({"ip":"fan.local","did":1,"token":"00"})"));
  ServerProcess server(dir.path().string());
  EXPECT_EQ(get_fan(server).body,
            R"({"automatic":false,"configError":true,"configured":false,"cycling":false,"state":null})");
  EXPECT_EQ(server.err().find("00\""), std::string::npos) << "the file's content stays out of the log";
}

// The fake power meter sends 200 W; at the default FTP of 200 the automatic
// rule asks for 80 %. SIGTERM gives the rider's 30 % back, once.
TEST_F(FanApi, AutomaticFollowsThePowerAndShutdownGivesTheLevelBackOnce) {
  if (!FakeBluezBus::available()) GTEST_SKIP() << "dbus-daemon or python3-dbus missing";
  configure_fan({.percent = 30});
  TempDir bus_dir;
  FakeBluezBus bus(bus_dir.path());
  ASSERT_FALSE(bus.address().empty()) << bus.error();
  ServerProcess server(dir.path().string(), {}, {"DBUS_SYSTEM_BUS_ADDRESS=" + bus.address()});
  ASSERT_EQ(post_fan(server, R"({"action":"automatic","enabled":true})").status, 200);

  HttpRequest scan{.method = "POST", .url = server.origin() + "/api/ble/scan", .body = "{}"};
  scan.headers = {{"content-type", "application/json"}};
  auto scanned = client.send(scan);
  ASSERT_TRUE(scanned && scanned->status == 200) << (scanned ? scanned->body : "no reply");
  HttpRequest connect{.method = "POST",
                      .url = server.origin() + "/api/ble/connect",
                      .body = R"({"slot":"power","id":"F0:00:00:00:00:02"})"};
  connect.headers = {{"content-type", "application/json"}};
  auto connected = client.send(connect);
  ASSERT_TRUE(connected && connected->status == 202) << (connected ? connected->body : "no reply");
  for (int i = 0; i < 300 && fan->percent() != 80; ++i) std::this_thread::sleep_for(100ms);
  ASSERT_EQ(fan->percent(), 80);
  EXPECT_EQ(nlohmann::json::parse(get_fan(server).body)["cycling"], true);

  server.signal(SIGTERM);
  EXPECT_EQ(server.wait_for_exit(15s), 0) << server.err();
  EXPECT_EQ(fan->percent(), 30);
  EXPECT_EQ(count("set 5=30"), 1u);
}

}  // namespace
}  // namespace torvi
