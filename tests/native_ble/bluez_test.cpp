// The BlueZ backend against a fake org.bluez on a private bus: the real
// backend, the real slot tasks and the device API, with real time.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <variant>

#include <gtest/gtest.h>
#include <sdbus-c++/sdbus-c++.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "app/app/native/device_api.hpp"
#include "app/native_ble/bluetooth_bridge.hpp"
#include "app/support/files.hpp"
#include "app/support/strict_json.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/fake_bluez_bus.hpp"
#include "tests/support/temp_dir.hpp"

namespace torvi::native_ble {
namespace {

using namespace std::chrono_literals;
using app::native::BleOperation;
using app::native::handle_ble_request;
using Clock = std::chrono::steady_clock;

// These ids have to match the devices the fake announces; the JSON bodies below repeat them
// literally.
const std::string strap_id = "F0:00:00:00:00:01";
const std::string power_id = "F0:00:00:00:00:02";
const std::string trainer_id = "F0:00:00:00:00:03";

// The time is taken when the sink is called, so that tests can measure the gap between two events.
struct SeenEvent {
  Clock::time_point at;
  sensors::BleEvent event;
};

// Gives each test its own bus, event loop and bridge. Backend and slot tasks advance only while
// the test turns io through run_until, so events is filled on the test's own thread and needs no
// lock. The control proxy steers the fake from outside the backend.
class FakeBluez : public ::testing::Test {
 protected:
  void SetUp() override {
    // After a skip the test body does not run but TearDown does, so TearDown has to cope with
    // members that were never filled.
    if (!FakeBluezBus::available()) GTEST_SKIP() << "dbus-daemon or python3-dbus missing";
    // The bus comes first: its address goes into the environment variable that is read when a
    // system bus connection is opened, so both the backend and the control connection land on the
    // private bus.
    bus.emplace(dir.path());
    ASSERT_FALSE(bus->address().empty()) << bus->error();
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", bus->address().c_str(), 1);

    auto executor = io.get_executor();
    // One executor serves both roles, so disk work also waits for the loop to be turned.
    bridge = make_bluetooth_bridge(executor, executor, BleEventSink([this](sensors::BleEvent e) {
                                     events.push_back({Clock::now(), std::move(e)});
                                   }),
                                   dir.path(), [executor] { return make_platform_ble_manager(executor); });
    // The control calls have their own connection and block until the fake has answered, without
    // running the backend's loop.
    control_bus = sdbus::createSystemBusConnection();
    control = sdbus::createProxy(*control_bus, "org.bluez", "/");
  }

  void TearDown() override {
    // The bridge goes first, while the loop and the bus it uses still exist. The proxy refers to
    // control_bus and must go before it; the bus itself goes last.
    bridge.reset();
    control.reset();
    control_bus.reset();
    io.stop();
    bus.reset();
  }

  // Runs the loop until `done` holds; false only past the hang limit.
  template <class Pred>
  bool run_until(Pred done) {
    const auto end = Clock::now() + hang_limit;
    // The predicate is looked at only between slices of up to 20 ms, so a state that comes and
    // goes within one slice can be missed.
    while (!done() && Clock::now() < end) {
      // A context that ran out of work stays stopped, and run_for would return at once without
      // this.
      io.restart();
      io.run_for(20ms);
    }
    // Asks once more, since the last slice may have brought the result just as the time ran out.
    return done();
  }

  struct Answer {
    int status = 0;
    std::string body;
  };
  // Runs one device API request to its end and folds both outcomes into one shape: a response
  // gives its status and body, an ApiError its status and message. A body that does not parse is
  // passed on as JSON null.
  Answer call(BleOperation operation, std::string_view body) {
    std::optional<Answer> answer;
    auto request =
        handle_ble_request(bridge, std::nullopt, operation, parse_json_strict(body).value_or(nullptr));
    boost::asio::co_spawn(io, std::move(request), [&](std::exception_ptr, auto reply) {
      answer = reply ? Answer{reply->status, std::string(reply->body.view())}
                     : Answer{reply.error().status, std::string(reply.error().message)};
    });
    // The completion handler writes to the local answer, so the loop has to be turned before this
    // function returns.
    EXPECT_TRUE(run_until([&] { return answer.has_value(); }));
    // Without an answer the status stays 0, which equals none of the codes the tests expect.
    return answer.value_or(Answer{});
  }

  // Walks back from the newest event past any packets and joins state and detail, as in
  // "idle:已断开". Before the first status it gives an empty string.
  std::string last_status() const {
    for (auto it = events.rbegin(); it != events.rend(); ++it) {
      if (const auto* status = std::get_if<sensors::SlotStatus>(&it->event)) {
        return std::string(sensors::state_name(status->state)) + ":" + status->detail;
      }
    }
    return "";
  }
  // Counts over everything in events, so tests that need fresh packets compare with an earlier
  // count or clear the list first.
  std::size_t packets_of(std::string_view characteristic) const {
    return std::count_if(events.begin(), events.end(), [&](const SeenEvent& e) {
      const auto* packet = std::get_if<sensors::BlePacket>(&e.event);
      return packet != nullptr && packet->characteristic == characteristic;
    });
  }

  // Declared first and so destroyed last, because the bus and the bridge are both given its path.
  TempDir dir;
  std::optional<FakeBluezBus> bus;
  boost::asio::io_context io;
  std::vector<SeenEvent> events;
  std::shared_ptr<BluetoothBridge> bridge;
  std::unique_ptr<sdbus::IConnection> control_bus;
  std::unique_ptr<sdbus::IProxy> control;
};

TEST_F(FakeBluez, ScanConnectNotifyDisconnect) {
  Answer scan = call(BleOperation::scan, "{}");
  EXPECT_EQ(scan.status, 200);
  // The body is compared as text, so the order of keys and devices counts: the strongest signal,
  // -45, comes first.
  EXPECT_EQ(scan.body,
            R"({"devices":[{"id":"F0:00:00:00:00:03","name":"Fake Trainer","rssi":-45,"slot":["trainer"]},)"
            R"({"id":"F0:00:00:00:00:02","name":"Fake Power","rssi":-55,"slot":["power"]},)"
            R"({"id":"F0:00:00:00:00:01","name":"Fake HRM","rssi":-65,"slot":["heart"]}],)"
            R"("recommended":{"heart":"F0:00:00:00:00:01","power":"F0:00:00:00:00:02",)"
            R"("trainer":"F0:00:00:00:00:03"}})");

  Answer connect = call(BleOperation::connect, R"({"slot":"heart","id":"F0:00:00:00:00:01"})");
  // 202 means the request was taken on, not that the link is up. The connecting status is already
  // there when the answer arrives; ready follows while the loop runs.
  EXPECT_EQ(connect.status, 202);
  EXPECT_EQ(last_status(), "connecting:正在连接蓝牙设备");
  ASSERT_TRUE(run_until([&] { return last_status() == "ready:系统蓝牙已连接"; }));
  // The device is remembered on the disk executor, after its ready status.
  const auto devices = dir.path() / "bluetooth-devices.json";
  const std::string remembered = R"({"heart":"F0:00:00:00:00:01"})";
  EXPECT_TRUE(run_until([&] { return read_file(devices).value_or("") == remembered; }))
      << read_file(devices).value_or("");
  EXPECT_EQ(packets_of("2a19"), 1u);  // the battery level, read once
  // Three notifications show that the subscription keeps delivering, not just that one value was
  // read.
  ASSERT_TRUE(run_until([&] { return packets_of("2a37") >= 3; }));

  Answer disconnect = call(BleOperation::disconnect, R"({"slot":"heart"})");
  EXPECT_EQ(disconnect.status, 204);
  // Read without further waiting: the idle status has to be out by the time the 204 arrives.
  EXPECT_EQ(last_status(), "idle:已断开");
}

TEST_F(FakeBluez, DroppedStrapIsRetriedUntilItReturns) {
  ASSERT_EQ(call(BleOperation::scan, "{}").status, 200);
  ASSERT_EQ(call(BleOperation::connect, R"({"slot":"heart","id":"F0:00:00:00:00:01"})").status, 202);
  ASSERT_TRUE(run_until([&] { return last_status() == "ready:系统蓝牙已连接"; }));

  control->callMethod("DropDevice").onInterface("org.torvi.FakeBluez").withArguments(strap_id);
  // The loss and the failed retry are both reported as searching and differ only in the detail, so
  // the test waits for each text in turn.
  ASSERT_TRUE(run_until([&] { return last_status() == "searching:连接中断，正在重连"; }));
  const auto lost_at = Clock::now();
  ASSERT_TRUE(run_until([&] { return last_status() == "searching:le-connection-abort-by-local"; }));
  // lost_at is read only after run_until has noticed the loss, which can be a slice of 20 ms late.
  // The measured gap may thus fall short of 3 s, and 100 ms of slack covers that.
  EXPECT_GE(Clock::now() - lost_at, 2900ms);  // the first retry comes 3 s after the loss

  control->callMethod("RestoreDevice").onInterface("org.torvi.FakeBluez").withArguments(strap_id);
  ASSERT_TRUE(run_until([&] { return last_status() == "ready:系统蓝牙已连接"; }));
  // Counted after the reconnection, so packets from the first connection cannot satisfy the check
  // below.
  const std::size_t before = packets_of("2a37");
  ASSERT_TRUE(run_until([&] { return packets_of("2a37") > before; }));
}

TEST_F(FakeBluez, TrainerCommandsAndThinnedPowerPages) {
  ASSERT_EQ(call(BleOperation::scan, "{}").status, 200);
  ASSERT_EQ(call(BleOperation::connect, R"({"slot":"trainer","id":"F0:00:00:00:00:03"})").status, 202);
  ASSERT_TRUE(run_until([&] { return last_status() == "ready:系统蓝牙已连接"; }));
  // The trainer's pages may already follow its ready status.
  const auto ready = std::find_if(events.rbegin(), events.rend(), [](const SeenEvent& e) {
    return std::holds_alternative<sensors::SlotStatus>(e.event);
  });
  EXPECT_TRUE(std::get<sensors::SlotStatus>(ready->event).can_control);
  // The bridge keeps this flag beside the one in the status event, and the two must agree.
  ASSERT_TRUE(bridge->connections.at(sensors::Slot::trainer).can_control->load());

  bridge->trainer_hold->ask_for_marker(true);  // as a workout does before its first target
  // Asking does not write the file by itself; the write runs on the loop, so it must be turned
  // until the marker is there.
  ASSERT_TRUE(run_until([&] { return bridge->trainer_hold->marker_on_disk(); }));
  const std::vector<sensors::TrainerCommand> commands{
      sensors::TargetPower{250}, sensors::TrackResistance{3.5}, sensors::ReleaseResistance{}};
  for (const auto& command : commands) {
    // Each command is answered before the next is sent, so the order of the writes can be compared
    // with the order of commands.
    auto reply = bridge->connections.at(sensors::Slot::trainer).commands.try_send(command);
    ASSERT_TRUE(reply.has_value());
    // The outer optional tells whether the handler has run, the inner one whether a reply came at
    // all. The reply in turn holds success or an error, hence the two further checks below.
    std::optional<std::optional<CommandReply>> answer;
    boost::asio::co_spawn(io, reply->wait(),
                          [&](std::exception_ptr, std::optional<CommandReply> r) { answer = r; });
    ASSERT_TRUE(run_until([&] { return answer.has_value(); }));
    ASSERT_TRUE(answer->has_value() && (*answer)->has_value());
  }
  std::vector<std::vector<std::uint8_t>> written;
  control->callMethod("TrainerWrites").onInterface("org.torvi.FakeBluez").storeResultsTo(written);
  // The equal count also shows that connecting wrote nothing of its own, as no release was owed.
  ASSERT_EQ(written.size(), commands.size());
  for (std::size_t i = 0; i < commands.size(); ++i) {
    auto frame = sensors::encode_fec_command(commands[i]);
    EXPECT_EQ(written[i], std::vector<std::uint8_t>(frame.begin(), frame.end()));
  }
  std::vector<std::string> types;
  control->callMethod("TrainerWriteTypes").onInterface("org.torvi.FakeBluez").storeResultsTo(types);
  // In BlueZ "request" is a write with response, as opposed to "command".
  EXPECT_EQ(types, std::vector<std::string>(3, "request"));

  // The fake sends page 0x19 every 250 ms; at most one per 400 ms comes through.
  events.clear();
  const auto power_pages = [this] {
    std::vector<Clock::time_point> at;
    for (const SeenEvent& e : events) {
      const auto* packet = std::get_if<sensors::BlePacket>(&e.event);
      // The page number is the fifth byte; the size check keeps shorter packets from being read
      // past their end.
      if (packet != nullptr && packet->bytes.size() > 4 && packet->bytes[4] == 0x19) at.push_back(e.at);
    }
    return at;
  };
  // Four pages give three gaps to measure.
  ASSERT_TRUE(run_until([&] { return power_pages().size() >= 4; }));
  for (const SeenEvent& e : events) {
    if (const auto* packet = std::get_if<sensors::BlePacket>(&e.event)) {
      EXPECT_EQ(packet->characteristic, "6e40fec2-b5a3-f393-e0a9-e50e24dcca9e");  // never Indoor Bike Data
    }
  }
  const auto pages = power_pages();
  // With pages at 0, 250 and 500 ms, the one at 250 is held back and the one at 500 passes.
  for (std::size_t i = 1; i < pages.size(); ++i) EXPECT_GE(pages[i] - pages[i - 1], 400ms);

  EXPECT_EQ(call(BleOperation::disconnect, R"({"slot":"trainer"})").status, 204);
  EXPECT_EQ(last_status(), "idle:已断开");
}

// A trainer whose link is still up (a killed run left it so) or still coming
// up answers Connect with an error: it is a connection all the same, and the
// release owed since that run is the first thing written.
class FakeBluezConnectAnswer : public FakeBluez, public ::testing::WithParamInterface<const char*> {};

TEST_P(FakeBluezConnectAnswer, IsAConnectionThatWritesTheOwedReleaseFirst) {
  const std::filesystem::path marker = dir.path() / trainer_hold_marker_name;
  ASSERT_TRUE(write_file_atomic(marker, ""));  // as the killed run left it
  // SetUp built the bridge before the marker existed, so the hold is replaced by one made after
  // the file is in place. This must happen before the connect.
  bridge->trainer_hold = std::make_shared<TrainerHold>(marker, io.get_executor());
  ASSERT_EQ(call(BleOperation::scan, "{}").status, 200);
  // The fake is told to answer the trainer's next Connect with the error named by the parameter.
  control->callMethod("AnswerNextConnect")
      .onInterface("org.torvi.FakeBluez")
      .withArguments(trainer_id, std::string(GetParam()));

  ASSERT_EQ(call(BleOperation::connect, R"({"slot":"trainer","id":"F0:00:00:00:00:03"})").status, 202);
  // Waits for the end of connecting and not for ready, so that a wrong outcome shows its status at
  // once instead of using up the hang limit.
  ASSERT_TRUE(run_until([&] { return last_status() != "connecting:正在连接蓝牙设备"; }));
  EXPECT_EQ(last_status(), "ready:系统蓝牙已连接");
  std::vector<std::vector<std::uint8_t>> writes;
  control->callMethod("TrainerWrites").onInterface("org.torvi.FakeBluez").storeResultsTo(writes);
  const auto release = sensors::encode_fec_command(sensors::ReleaseResistance{});
  // front() on an empty list is undefined, so the test has to stop here if nothing was written.
  ASSERT_FALSE(writes.empty());
  EXPECT_EQ(writes.front(), std::vector<std::uint8_t>(release.begin(), release.end()));
  EXPECT_FALSE(bridge->trainer_hold->held());
  // The hold is already cleared in memory, while the file is removed by work on the loop, so only
  // the file is polled for.
  EXPECT_TRUE(run_until([&] { return !std::filesystem::exists(marker); }));
}

// The parameter doubles as the test name, so each value must be unique and made of letters, digits
// or underscores.
INSTANTIATE_TEST_SUITE_P(BlueZ, FakeBluezConnectAnswer, ::testing::Values("AlreadyConnected", "InProgress"),
                         [](const ::testing::TestParamInfo<const char*>& answer) { return answer.param; });

// Needs neither the fixture nor dbus-daemon: the address names a socket in a fresh directory where
// nothing listens. The variable stays set for the process, but the fixture sets it anew for each
// of its tests.
TEST(BluezWithoutBus, DeviceApiAnswersWithAClearError) {
  TempDir dir;
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + (dir.path() / "none").string()).c_str(), 1);
  boost::asio::io_context io;
  auto executor = io.get_executor();
  auto bridge = make_bluetooth_bridge(executor, executor, BleEventSink([](sensors::BleEvent) {}), dir.path(),
                                      [executor] { return make_platform_ble_manager(executor); });
  std::optional<std::expected<http::HttpResponse, http::ApiError>> reply;
  boost::asio::co_spawn(
      io, handle_ble_request(bridge, std::nullopt, BleOperation::scan, nlohmann::ordered_json::object()),
      [&](std::exception_ptr, auto r) { reply = std::move(r); });
  const auto end = Clock::now() + hang_limit;
  // The same loop as run_until, written out because this test has no fixture.
  while (!reply && Clock::now() < end) {
    io.restart();
    io.run_for(20ms);
  }
  // The failure has to arrive as an ordinary response with status 502, not as an ApiError.
  ASSERT_TRUE(reply && reply->has_value());
  EXPECT_EQ((*reply)->status, 502);
  // Only the fixed start of the message is looked for; the text after the dot is left open.
  EXPECT_NE(std::string((*reply)->body.view()).find("无法访问系统蓝牙（BlueZ）· "), std::string::npos);
}

}  // namespace
}  // namespace torvi::native_ble
