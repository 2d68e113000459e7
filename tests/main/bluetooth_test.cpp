// Bluetooth through the real program: the real BlueZ backend against the fake
// org.bluez, driven over the device API, with the strap's readings showing up
// in the live state the interface polls.
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/http_client/http_client.hpp"
#include "tests/support/fake_bluez_bus.hpp"
#include "tests/support/server_process.hpp"
#include "tests/support/temp_dir.hpp"

namespace torvi {
namespace {

using namespace std::chrono_literals;

const http_client::HttpClient bluetooth_client({.use_system_proxy = false, .total_timeout = 15000ms});

http_client::HttpReply post(const ServerProcess& server, const std::string& path, const std::string& body) {
  auto reply = bluetooth_client.send({.method = "POST",
                                      .url = server.origin() + path,
                                      .headers = {{"content-type", "application/json"}},
                                      .body = body});
  EXPECT_TRUE(reply) << path;
  return reply.value_or(http_client::HttpReply{});
}

nlohmann::json live_state(const ServerProcess& server) {
  auto reply = bluetooth_client.send({.url = server.origin() + "/api/sensors"});
  return reply ? nlohmann::json::parse(reply->body, nullptr, false) : nlohmann::json();
}

TEST(Bluetooth, StrapConnectsAndItsHeartRateReachesTheLiveState) {
  if (!FakeBluezBus::available()) GTEST_SKIP() << "dbus-daemon or python3-dbus missing";
  TempDir dir;
  FakeBluezBus bus(dir.path());
  ASSERT_FALSE(bus.address().empty()) << bus.error();
  ServerProcess server((dir.path() / "data").string(), {},
                       {"TORVI_DISABLE_TELEMETRY=1", "DBUS_SYSTEM_BUS_ADDRESS=" + bus.address()});

  const auto scan = post(server, "/api/ble/scan", "{}");
  ASSERT_EQ(scan.status, 200) << scan.body;
  EXPECT_EQ(nlohmann::json::parse(scan.body)["recommended"]["heart"], "F0:00:00:00:00:01");
  EXPECT_EQ(post(server, "/api/ble/connect", R"({"slot":"heart","id":"F0:00:00:00:00:01"})").status, 202);
  EXPECT_EQ(post(server, "/api/ble/connect", R"({"slot":"Heart"})").body,
            R"({"message":"请选择有效的蓝牙设备类型。"})");

  nlohmann::json state;
  for (int i = 0; i < 100; ++i) {
    state = live_state(server);
    if (state["live"]["heartRate"].is_number()) break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(state["live"]["heartRate"].is_number()) << state.dump();
  EXPECT_EQ(state["sensors"]["heart"]["status"]["state"], "ready") << state["sensors"].dump();

  EXPECT_EQ(post(server, "/api/ble/disconnect", R"({"slot":"heart"})").status, 204);
  EXPECT_EQ(read_file(dir.path() / "data" / "bluetooth-devices.json").value_or(""),
            R"({"heart":"F0:00:00:00:00:01"})");
}

// A remembered-devices file that cannot be read is kept beside the first save
// over it.
TEST(Bluetooth, ADamagedDevicesFileIsKeptBesideTheFirstSave) {
  if (!FakeBluezBus::available()) GTEST_SKIP() << "dbus-daemon or python3-dbus missing";
  TempDir dir;
  FakeBluezBus bus(dir.path());
  ASSERT_FALSE(bus.address().empty()) << bus.error();
  const auto data = dir.path() / "data";
  const auto devices = data / "bluetooth-devices.json";
  std::filesystem::create_directories(data);
  ASSERT_TRUE(write_file_atomic(devices, R"({"heart":)"));
  ServerProcess server(data.string(), {}, {"DBUS_SYSTEM_BUS_ADDRESS=" + bus.address()});

  ASSERT_EQ(post(server, "/api/ble/scan", "{}").status, 200);
  EXPECT_EQ(post(server, "/api/ble/connect", R"({"slot":"heart","id":"F0:00:00:00:00:01"})").status, 202);
  const std::string remembered = R"({"heart":"F0:00:00:00:00:01"})";
  for (int i = 0; i < 100 && read_file(devices).value_or("") != remembered; ++i)
    std::this_thread::sleep_for(100ms);
  EXPECT_EQ(read_file(devices).value_or(""), remembered);
  EXPECT_EQ(read_file(damaged_copy_path(devices)).value_or(""), R"({"heart":)");
  EXPECT_NE(server.err().find("Damaged Bluetooth devices file"), std::string::npos) << server.err();
}

}  // namespace
}  // namespace torvi
