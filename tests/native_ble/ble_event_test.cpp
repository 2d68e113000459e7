/*
 * Checks the table that ties each sensor slot to its GATT service and characteristic pairs, and
 * the builders that turn packets and slot states into BleEvents. The table tests look pairs up in
 * several spellings. The event tests hand a Collector's sink to a builder, then unpack the stored
 * variant and compare its fields. Nothing here needs a Bluetooth adapter or an event loop.
 */
#include "app/native_ble/ble_event.hpp"

#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "app/sensors/fec.hpp"
#include "app/support/time_text.hpp"

namespace torvi::native_ble {
namespace {

// Collects what the builders hand over; the builders are synchronous, so the
// events are there as soon as they return.
struct Collector {
  std::vector<sensors::BleEvent> events;
  // The sink holds a pointer to this Collector, which must therefore outlive it and must not be
  // moved while the sink is in use.
  BleEventSink sink() {
    return BleEventSink([this](sensors::BleEvent e) { events.push_back(std::move(e)); });
  }
};

TEST(SlotCharacteristicTable, RowsAndMatchingByShortForm) {
  // Vendor UUIDs are kept in full, the standard ones in their 16-bit short form.
  EXPECT_EQ(slot_characteristics(sensors::Slot::trainer).primary,
            (GattPair{"6e40fec1-b5a3-f393-e0a9-e50e24dcca9e", "6e40fec2-b5a3-f393-e0a9-e50e24dcca9e"}));
  EXPECT_TRUE(slot_characteristics(sensors::Slot::trainer).extras.empty());
  const auto power = slot_characteristics(sensors::Slot::power);
  EXPECT_EQ(power.primary, (GattPair{"1818", "2a63"}));
  // ASSERT stops the test here, before the indexing below could run past the end.
  ASSERT_EQ(power.extras.size(), 3U);
  EXPECT_EQ(power.extras[0], (GattPair{"1816", "2a5b"}));
  EXPECT_EQ(power.extras[1], (GattPair{"1818", "2a64"}));
  EXPECT_EQ(power.extras[2], (GattPair{"180f", "2a19"}));
  EXPECT_EQ(slot_characteristics(sensors::Slot::cadence).primary, (GattPair{"1816", "2a5b"}));

  struct Case {
    const char* name;
    sensors::Slot slot;
    std::string_view service;
    std::string_view characteristic;
    std::optional<GattPair> expected;
  };
  // The lookup ignores case and reduces UUIDs on the Bluetooth base to the short form, so
  // 0000180D-0000-1000-8000-00805F9B34FB matches "180d". Service and characteristic must match as
  // a pair within the slot's own rows: 2a37 under 1818 finds nothing.
  const Case cases[] = {
      {"short upper case", sensors::Slot::heart, "180D", "2A37", GattPair{"180d", "2a37"}},
      {"base form upper case", sensors::Slot::heart, "0000180D-0000-1000-8000-00805F9B34FB",
       "00002A37-0000-1000-8000-00805F9B34FB", GattPair{"180d", "2a37"}},
      {"battery extra", sensors::Slot::heart, "0000180f-0000-1000-8000-00805f9b34fb", "2a19",
       GattPair{"180f", "2a19"}},
      {"vendor UUID in upper case", sensors::Slot::trainer, "6E40FEC1-B5A3-F393-E0A9-E50E24DCCA9E",
       "6E40FEC2-B5A3-F393-E0A9-E50E24DCCA9E", slot_characteristics(sensors::Slot::trainer).primary},
      {"right characteristic, wrong service", sensors::Slot::heart, "1818", "2a37", std::nullopt},
      {"power's vector is not the cadence slot's", sensors::Slot::cadence, "1818", "2a64", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The result carries the table's lower-case spelling, not the caller's.
    EXPECT_EQ(find_slot_pair(c.slot, c.service, c.characteristic), c.expected);
  }
}

TEST(PacketEvent, CarriesTheBytesTheTableTextsAndTheReceiveTime) {
  Collector got;
  const auto sink = got.sink();
  // The receive time comes from the real clock, so the test can only bracket it between this
  // reading and a later one.
  const std::int64_t before = now_unix_ms();
  const sensors::FecFrame frame = sensors::encode_fec_command(sensors::TargetPower{250});
  emit_ble_packet_event(sink, sensors::Slot::trainer, slot_characteristics(sensors::Slot::trainer).primary,
                        frame, sensors::PacketOrigin::notify);
  // An empty payload is still reported as a packet; it is not dropped.
  emit_ble_packet_event(sink, sensors::Slot::power, GattPair{"1818", "2a63"}, {},
                        sensors::PacketOrigin::notify);
  // Battery level 95 is the 0x5F expected below. It is sent with origin read, to show that the
  // origin is passed on and not fixed to notify.
  const std::uint8_t battery[] = {95};
  emit_ble_packet_event(sink, sensors::Slot::heart, GattPair{"180f", "2a19"}, battery,
                        sensors::PacketOrigin::read);

  ASSERT_EQ(got.events.size(), 3U);
  // std::get throws if the event is of another type, which also fails the test.
  const auto& trainer = std::get<sensors::BlePacket>(got.events[0]);
  EXPECT_EQ(trainer.slot, sensors::Slot::trainer);
  EXPECT_EQ(trainer.service, "6e40fec1-b5a3-f393-e0a9-e50e24dcca9e");
  EXPECT_EQ(trainer.characteristic, "6e40fec2-b5a3-f393-e0a9-e50e24dcca9e");
  EXPECT_EQ(trainer.bytes, std::vector<std::uint8_t>(frame.begin(), frame.end()));
  EXPECT_EQ(trainer.origin, sensors::PacketOrigin::notify);
  EXPECT_GE(trainer.received_at_ms, before);
  EXPECT_LE(trainer.received_at_ms, now_unix_ms());

  EXPECT_TRUE(std::get<sensors::BlePacket>(got.events[1]).bytes.empty());
  const auto& read = std::get<sensors::BlePacket>(got.events[2]);
  EXPECT_EQ(read.slot, sensors::Slot::heart);
  EXPECT_EQ(read.service, "180f");
  EXPECT_EQ(read.characteristic, "2a19");
  EXPECT_EQ(read.bytes, std::vector<std::uint8_t>{0x5F});
  EXPECT_EQ(read.origin, sensors::PacketOrigin::read);
}

// can_control is true only when the slot is the trainer, its state is ready and the caller asked
// for it. The table drops one condition at a time from the first row, and also tries the other
// slots and states.
TEST(StatusEvent, ControlOnlyForAReadyTrainer) {
  struct Case {
    sensors::Slot slot;
    sensors::SlotState state;
    bool asked;
    bool expected;
  };
  const Case cases[] = {
      {sensors::Slot::trainer, sensors::SlotState::ready, true, true},
      {sensors::Slot::trainer, sensors::SlotState::ready, false, false},
      {sensors::Slot::trainer, sensors::SlotState::connecting, true, false},
      {sensors::Slot::trainer, sensors::SlotState::searching, true, false},
      {sensors::Slot::trainer, sensors::SlotState::failed, true, false},
      {sensors::Slot::trainer, sensors::SlotState::idle, true, false},
      {sensors::Slot::heart, sensors::SlotState::ready, true, false},
      {sensors::Slot::power, sensors::SlotState::ready, true, false},
      {sensors::Slot::cadence, sensors::SlotState::ready, true, false},
  };
  for (const Case& c : cases) {
    // Adds slot and state to a failure message, since all rows share the same checks.
    SCOPED_TRACE(std::string(sensors::slot_name(c.slot)) + " " + std::string(sensors::state_name(c.state)));
    Collector got;
    // The same detail text goes in for every state, ready or not, and must come out unchanged.
    emit_ble_status_event(got.sink(), c.slot, "KICKR 1234", c.state, detail_ready, c.asked);
    // One call yields exactly one event.
    ASSERT_EQ(got.events.size(), 1U);
    const auto& e = std::get<sensors::SlotStatus>(got.events[0]);
    EXPECT_EQ(e.slot, c.slot);
    EXPECT_EQ(e.device_name, "KICKR 1234");
    EXPECT_EQ(e.state, c.state);
    EXPECT_EQ(e.detail, detail_ready);
    EXPECT_EQ(e.can_control, c.expected);
  }
}

}  // namespace
}  // namespace torvi::native_ble
