#include "app/native_ble/ble_event.hpp"

#include <vector>

#include <gtest/gtest.h>

#include "app/sensors/fec.hpp"

namespace torvi::native_ble {
namespace {

// Collects what the builders hand over; the builders are synchronous, so the
// events are there as soon as they return.
struct Collector {
  std::vector<BleEvent> events;
  BleEventSink sink() {
    return BleEventSink([this](BleEvent e) { events.push_back(std::move(e)); });
  }
};

TEST(SensorSlot, NamesInFixedOrder) {
  const char* names[] = {"trainer", "heart", "power", "cadence"};
  const char* log_names[] = {"Trainer", "Heart", "Power", "Cadence"};
  for (std::size_t i = 0; i < all_slots.size(); ++i) {
    EXPECT_EQ(static_cast<std::size_t>(all_slots[i]), i);
    EXPECT_EQ(slot_name(all_slots[i]), names[i]);
    EXPECT_EQ(slot_log_name(all_slots[i]), log_names[i]);
  }
}

TEST(SlotCharacteristicTable, RowsAndMatchingByShortForm) {
  EXPECT_EQ(slot_characteristics(SensorSlot::trainer).primary,
            (GattPair{"6e40fec1-b5a3-f393-e0a9-e50e24dcca9e", "6e40fec2-b5a3-f393-e0a9-e50e24dcca9e"}));
  EXPECT_TRUE(slot_characteristics(SensorSlot::trainer).extras.empty());
  const auto power = slot_characteristics(SensorSlot::power);
  EXPECT_EQ(power.primary, (GattPair{"1818", "2a63"}));
  ASSERT_EQ(power.extras.size(), 3U);
  EXPECT_EQ(power.extras[0], (GattPair{"1816", "2a5b"}));
  EXPECT_EQ(power.extras[1], (GattPair{"1818", "2a64"}));
  EXPECT_EQ(power.extras[2], (GattPair{"180f", "2a19"}));
  EXPECT_EQ(slot_characteristics(SensorSlot::cadence).primary, (GattPair{"1816", "2a5b"}));

  struct Case {
    const char* name;
    SensorSlot slot;
    std::string_view service;
    std::string_view characteristic;
    std::optional<GattPair> expected;
  };
  const Case cases[] = {
      {"short upper case", SensorSlot::heart, "180D", "2A37", GattPair{"180d", "2a37"}},
      {"base form upper case", SensorSlot::heart, "0000180D-0000-1000-8000-00805F9B34FB",
       "00002A37-0000-1000-8000-00805F9B34FB", GattPair{"180d", "2a37"}},
      {"battery extra", SensorSlot::heart, "0000180f-0000-1000-8000-00805f9b34fb", "2a19",
       GattPair{"180f", "2a19"}},
      {"vendor UUID in upper case", SensorSlot::trainer, "6E40FEC1-B5A3-F393-E0A9-E50E24DCCA9E",
       "6E40FEC2-B5A3-F393-E0A9-E50E24DCCA9E", slot_characteristics(SensorSlot::trainer).primary},
      {"right characteristic, wrong service", SensorSlot::heart, "1818", "2a37", std::nullopt},
      {"power's vector is not the cadence slot's", SensorSlot::cadence, "1818", "2a64", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(find_slot_pair(c.slot, c.service, c.characteristic), c.expected);
  }
}

TEST(PacketEvent, CarriesUpperCaseHexAndTheTableTexts) {
  Collector got;
  const auto sink = got.sink();
  const sensors::FecFrame frame = sensors::encode_fec_command(sensors::TargetPower{250});
  emit_ble_packet_event(sink, SensorSlot::trainer, slot_characteristics(SensorSlot::trainer).primary, frame,
                        PacketOrigin::notify);
  emit_ble_packet_event(sink, SensorSlot::power, GattPair{"1818", "2a63"}, {}, PacketOrigin::notify);
  const std::uint8_t battery[] = {95};
  emit_ble_packet_event(sink, SensorSlot::heart, GattPair{"180f", "2a19"}, battery, PacketOrigin::read);

  ASSERT_EQ(got.events.size(), 3U);
  const BleEvent& trainer = got.events[0];
  EXPECT_EQ(
      trainer.dump(),
      R"({"characteristic":"6e40fec2-b5a3-f393-e0a9-e50e24dcca9e","data":"A4094F0531FFFFFFFFFFE803C2",)"
      R"("origin":"notify","sensor":"trainer","service":"6e40fec1-b5a3-f393-e0a9-e50e24dcca9e","type":"packet"})");
  EXPECT_EQ(trainer["data"].get<std::string>().size(), 26U);
  EXPECT_EQ(trainer["service"].get<std::string>().size(), 36U);
  EXPECT_EQ(trainer["characteristic"].get<std::string>().size(), 36U);

  EXPECT_EQ(got.events[1]["data"], "");
  EXPECT_EQ(got.events[2], (BleEvent{{"type", "packet"},
                                     {"sensor", "heart"},
                                     {"service", "180f"},
                                     {"characteristic", "2a19"},
                                     {"data", "5F"},
                                     {"origin", "read"}}));
}

TEST(StatusEvent, HasSixKeysAndControlOnlyForAReadyTrainer) {
  struct Case {
    SensorSlot slot;
    SlotState state;
    bool asked;
    bool expected;
  };
  const Case cases[] = {
      {SensorSlot::trainer, SlotState::ready, true, true},
      {SensorSlot::trainer, SlotState::ready, false, false},
      {SensorSlot::trainer, SlotState::connecting, true, false},
      {SensorSlot::trainer, SlotState::searching, true, false},
      {SensorSlot::trainer, SlotState::failed, true, false},
      {SensorSlot::trainer, SlotState::idle, true, false},
      {SensorSlot::heart, SlotState::ready, true, false},
      {SensorSlot::power, SlotState::ready, true, false},
      {SensorSlot::cadence, SlotState::ready, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(slot_name(c.slot)) + " " + std::string(state_name(c.state)));
    Collector got;
    emit_ble_status_event(got.sink(), c.slot, "KICKR 1234", c.state, detail_ready, c.asked);
    ASSERT_EQ(got.events.size(), 1U);
    const BleEvent& e = got.events[0];
    ASSERT_TRUE(e.is_object());
    EXPECT_EQ(e.size(), 6U);
    for (const char* key : {"type", "sensor", "name", "state", "detail", "canControl"})
      EXPECT_TRUE(e.contains(key)) << key;
    EXPECT_EQ(e["type"], "status");
    EXPECT_EQ(e["sensor"], slot_name(c.slot));
    EXPECT_EQ(e["state"], state_name(c.state));
    EXPECT_EQ(e["canControl"], c.expected);
  }
}

TEST(StatusEvent, IdleAfterAnEndedTaskHasAnEmptyName) {
  Collector got;
  emit_ble_status_event(got.sink(), SensorSlot::cadence, "", SlotState::idle, detail_idle, false);
  ASSERT_EQ(got.events.size(), 1U);
  EXPECT_EQ(
      got.events[0].dump(),
      R"({"canControl":false,"detail":"已断开","name":"","sensor":"cadence","state":"idle","type":"status"})");
}

}  // namespace
}  // namespace torvi::native_ble
