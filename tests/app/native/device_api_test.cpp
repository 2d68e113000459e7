/*
 * Drives handle_ble_request against simulated Bluetooth devices and compares statuses and reply
 * texts for scan, connect and disconnect. Requests mostly go through call, which parses the body,
 * runs the handler to its end on the rig's loop and flattens reply or error into an Answer. The
 * fixture's devices and bridge state last for one test, so requests within a test build on each
 * other. The last test checks the ordering and length of the slot list directly, without a rig.
 */
#include "app/app/native/device_api.hpp"

#include <gtest/gtest.h>

#include "app/native_ble/device_request.hpp"
#include "app/support/strict_json.hpp"
#include "tests/native_ble/sim_rig.hpp"

namespace torvi::native_ble {
namespace {

using namespace std::chrono_literals;
using app::native::BleOperation;
using app::native::handle_ble_request;
using testing::full_uuid;
using testing::SimRig;

struct Answer {
  int status;
  std::string body;
};

Answer call(SimRig& rig, BleOperation operation, std::string_view body_text) {
  // Text that the strict parser refuses reaches the handler as JSON null, so an empty body and the
  // body "null" are the same case.
  nlohmann::ordered_json body = parse_json_strict(body_text).value_or(nullptr);
  auto reply = rig.run(handle_ble_request(rig.bridge, std::nullopt, operation, std::move(body)));
  if (!reply) return {reply.error().status, std::string(reply.error().message)};
  // The text is copied into the Answer because reply ends with this function.
  return {reply->status, std::string(reply->body.view())};
}

class DeviceApi : public ::testing::Test {
 protected:
  // The devices differ where scan results depend on it: strap advertises the heart service as a
  // full UUID, strap2 as the short "180D" with no signal strength, and lamp has a blank name and
  // no services.
  void SetUp() override {
    strap = rig.add_device(
        "strap",
        PeripheralProperties{.advertisement_name = "HRM", .rssi = -70, .services = {full_uuid("180d")}},
        sim::heart_strap_characteristics(false));
    strap2 = rig.add_device("strap2", PeripheralProperties{.local_name = "Polar", .services = {"180D"}},
                            sim::heart_strap_characteristics(false));
    rig.add_device(
        "kickr",
        PeripheralProperties{
            .advertisement_name = "KICKR", .rssi = -40, .services = {"6e40fec1-b5a3-f393-e0a9-e50e24dcca9e"}},
        sim::trainer_characteristics({.write = true}));
    rig.add_device("lamp", PeripheralProperties{.advertisement_name = " ", .rssi = -90}, {});
  }
  SimRig rig;
  std::shared_ptr<sim::SimPeripheral> strap;
  std::shared_ptr<sim::SimPeripheral> strap2;
};

TEST_F(DeviceApi, ScanListsDevicesWithRecommendations) {
  Answer a = call(rig, BleOperation::scan, "{}");
  EXPECT_EQ(a.status, 200);
  // Devices come by falling signal, -40, -70, -90, and the one without a reading last. Two devices
  // fit the heart slot, yet only the trainer slot gets a recommendation.
  EXPECT_EQ(a.body, R"({"devices":[{"id":"kickr","name":"KICKR","rssi":-40,"slot":["trainer"]},)"
                    R"({"id":"strap","name":"HRM","rssi":-70,"slot":["heart"]},)"
                    R"({"id":"lamp","name":"未命名设备 lamp","rssi":-90,"slot":[]},)"
                    R"({"id":"strap2","name":"Polar","rssi":null,"slot":["heart"]}],)"
                    R"("recommended":{"trainer":"kickr"}})");
}

TEST_F(DeviceApi, ScanForOneSlotListsCompatibleDevicesFirst) {
  Answer a = call(rig, BleOperation::scan, R"({"slot":"heart","id":7.5e3})");
  EXPECT_EQ(a.status, 400);  // a non-text id is unreadable even for a scan
  a = call(rig, BleOperation::scan, R"({"slot":"heart","other":1})");
  EXPECT_EQ(a.status, 200);
  // Compatibility outranks signal here: strap2 with no reading still precedes kickr at -40. Within
  // each group the stronger signal comes first.
  EXPECT_EQ(a.body, R"({"devices":[{"compatible":true,"id":"strap","name":"HRM","rssi":-70},)"
                    R"({"compatible":true,"id":"strap2","name":"Polar","rssi":null},)"
                    R"({"compatible":false,"id":"kickr","name":"KICKR","rssi":-40},)"
                    R"({"compatible":false,"id":"lamp","name":"未命名设备 lamp","rssi":-90}]})");
}

TEST_F(DeviceApi, UnreadableBodiesAreRefused) {
  for (const char* body : {"", "null", R"({"slot":"Heart"})", "[1]", R"(["a","heart","x"])", "5",
                           R"({"slot":{"heart":1}})", R"({"slot":"heart","slot":"power"})"}) {
    Answer a = call(rig, BleOperation::scan, body);
    EXPECT_EQ(a.status, 400) << body;
    EXPECT_EQ(a.body, "请选择有效的蓝牙设备类型。") << body;
  }
  EXPECT_EQ(call(rig, BleOperation::connect, R"({"id":"strap"})").status, 400);
  EXPECT_EQ(call(rig, BleOperation::other, "{}").status, 400);
  // With a readable slot the unknown operation gets 404, while the "{}" above got 400, so the body
  // is judged before the operation.
  Answer pair = call(rig, BleOperation::other, R"({"slot":"heart"})");
  EXPECT_EQ(pair.status, 404);
  EXPECT_EQ(pair.body, "");
}

TEST_F(DeviceApi, SecondConcurrentScanGetsA502) {
  // The optional tells whether the first scan has finished, the expected inside it whether it
  // succeeded.
  std::optional<std::expected<http::HttpResponse, http::ApiError>> first;
  // Spawned by hand because call would run the scan to its end, leaving nothing for the second one
  // to collide with.
  boost::asio::co_spawn(
      rig.io,
      handle_ble_request(rig.bridge, std::nullopt, BleOperation::scan, nlohmann::ordered_json::object()),
      [&](std::exception_ptr, auto reply) { first = std::move(reply); });
  rig.run_for(500ms);
  Answer second = call(rig, BleOperation::scan, "{}");
  EXPECT_EQ(second.status, 502);
  EXPECT_EQ(second.body, R"({"message":"蓝牙正在扫描，请稍后重试"})");
  // Lets the first scan run out; the refused second one must not have spoilt its result.
  rig.run_for(3s);
  ASSERT_TRUE(first && first->has_value());
  EXPECT_EQ((*first)->status, 200);
}

TEST_F(DeviceApi, ConnectThenDisconnect) {
  // A body may also be an array in the order id, slot, and a slot may be an object whose one key
  // holds null. The same object with 1 instead of null is refused in UnreadableBodiesAreRefused.
  Answer a = call(rig, BleOperation::connect, R"(["strap", {"heart": null}])");
  EXPECT_EQ(a.status, 202);
  EXPECT_EQ(a.body, "");
  // The 202 only says that the connect was accepted; the loop has to run on before "ready" can be
  // expected.
  rig.run_for(100ms);
  EXPECT_EQ(rig.statuses(),
            (std::vector<std::string>{"connecting:正在连接蓝牙设备", "ready:系统蓝牙已连接"}));

  // The device check comes before the slot check.
  Answer again = call(rig, BleOperation::connect, R"({"id":"strap","slot":"heart"})");
  EXPECT_EQ(again.body, R"({"message":"这台设备已经连接，请先断开原连接"})");
  Answer other = call(rig, BleOperation::connect, R"({"id":"strap2","slot":"heart"})");
  EXPECT_EQ(other.status, 502);
  EXPECT_EQ(other.body, R"({"message":"请先断开该设备类型当前的连接"})");

  // The running strap is recommended for no slot.
  Answer scan = call(rig, BleOperation::scan, "{}");
  EXPECT_NE(scan.body.find(R"("recommended":{"trainer":"kickr"})"), std::string::npos) << scan.body;

  Answer d = call(rig, BleOperation::disconnect, R"({"slot":"heart","id":"ignored"})");
  EXPECT_EQ(d.status, 204);
  EXPECT_EQ(rig.statuses().back(), "idle:已断开");
  // Disconnecting a slot that is already idle succeeds as well, so a repeated request does no
  // harm.
  EXPECT_EQ(call(rig, BleOperation::disconnect, R"({"slot":"heart"})").status, 204);
}

TEST_F(DeviceApi, ConnectRefusals) {
  EXPECT_EQ(call(rig, BleOperation::connect, R"({"slot":"power"})").body, "请选择扫描到的蓝牙设备。");
  EXPECT_EQ(call(rig, BleOperation::connect, R"({"slot":"power","id":""})").status, 400);
  std::string long_id(257, 'a');
  EXPECT_EQ(call(rig, BleOperation::connect, R"({"slot":"power","id":")" + long_id + R"("})").status, 400);
  // An id that is well formed but unknown passes the body check and fails in the device lookup,
  // hence the JSON message instead of plain text.
  EXPECT_EQ(call(rig, BleOperation::connect, R"({"slot":"power","id":"nowhere"})").body,
            R"({"message":"找不到这台设备，请重新扫描"})");

  rig.bridge->trainer_gate.workout_holds_trainer = true;
  Answer busy = call(rig, BleOperation::connect, R"({"slot":"trainer"})");  // before the id is looked at
  EXPECT_EQ(busy.status, 409);
  EXPECT_EQ(busy.body, "请先退出训练并确认已释放阻力，再更换骑行台连接。");
  // The workout's hold blocks the trainer slot alone; a heart strap can still be connected during
  // it.
  EXPECT_EQ(call(rig, BleOperation::connect, R"({"slot":"heart","id":"strap"})").status, 202);

  rig.bridge->trainer_gate.shutting_down = true;
  Answer late = call(rig, BleOperation::disconnect, R"({"slot":"heart"})");
  EXPECT_EQ(late.status, 503);
  EXPECT_EQ(late.body, "Torvi 正在退出。");
  // Shutting down refuses the disconnect above, but a scan is still answered.
  EXPECT_EQ(call(rig, BleOperation::scan, "{}").status, 200);
}

TEST_F(DeviceApi, NoAdapterAnswersWithTheAdapterError) {
  // SetUp has already added the devices, so the missing adapter is what makes this connect fail.
  rig.manager->adapter_list.clear();
  Answer a = call(rig, BleOperation::connect, R"({"slot":"heart","id":"strap"})");
  EXPECT_EQ(a.status, 502);
  EXPECT_EQ(a.body, R"({"message":"系统没有找到可用的蓝牙适配器"})");
}

TEST(DeviceRequestJson, SlotListIsCutAtFifty) {
  std::vector<ScannedDevice> devices;
  for (int i = 0; i < 60; ++i) {
    devices.push_back(ScannedDevice{.id = std::to_string(i), .name = "d", .slots = {}});
  }
  // The only matching device is placed beyond the cut at 50, so it survives only if sorting comes
  // before cutting.
  devices[59].slots = {sensors::Slot::cadence};
  auto list = slot_device_list(devices, sensors::Slot::cadence);
  ASSERT_EQ(list.size(), 50u);
  EXPECT_EQ(list[0]["id"], "59");
  EXPECT_EQ(list[0]["compatible"], true);
  // Device 59 takes index 0 and devices 0 to 48 follow in their given order at 1 to 49, so the
  // last entry is 48.
  EXPECT_EQ(list[49]["id"], "48");
}

}  // namespace
}  // namespace torvi::native_ble
