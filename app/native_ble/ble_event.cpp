#include "app/native_ble/ble_event.hpp"

#include "app/sensors/gatt.hpp"
#include "app/support/ascii.hpp"
#include "app/support/log.hpp"

namespace torvi::native_ble {
namespace {

constexpr std::string_view fec_service = "6e40fec1-b5a3-f393-e0a9-e50e24dcca9e";
constexpr std::string_view battery_service = "180f";
constexpr std::string_view battery_level = "2a19";

constexpr std::array<GattPair, 1> heart_extras{{{battery_service, battery_level}}};
constexpr std::array<GattPair, 3> power_extras{
    {{"1816", "2a5b"}, {"1818", "2a64"}, {battery_service, battery_level}}};
constexpr std::array<GattPair, 1> cadence_extras{{{battery_service, battery_level}}};

const std::array<SlotCharacteristics, 4> slot_table{{
    {{fec_service, "6e40fec2-b5a3-f393-e0a9-e50e24dcca9e"}, {}},
    {{"180d", "2a37"}, heart_extras},
    {{"1818", "2a63"}, power_extras},
    {{"1816", "2a5b"}, cadence_extras},
}};

std::size_t index_of(SensorSlot slot) { return static_cast<std::size_t>(slot) & 3U; }

}  // namespace

std::string_view slot_name(SensorSlot slot) {
  constexpr std::array<std::string_view, 4> names{"trainer", "heart", "power", "cadence"};
  return names[index_of(slot)];
}

std::string_view slot_log_name(SensorSlot slot) {
  constexpr std::array<std::string_view, 4> names{"Trainer", "Heart", "Power", "Cadence"};
  return names[index_of(slot)];
}

const SlotCharacteristics& slot_characteristics(SensorSlot slot) { return slot_table[index_of(slot)]; }

bool gatt_pair_matches(const GattPair& pair, std::string_view service, std::string_view characteristic) {
  return sensors::short_gatt_uuid(service) == sensors::short_gatt_uuid(pair.service) &&
         sensors::short_gatt_uuid(characteristic) == sensors::short_gatt_uuid(pair.characteristic);
}

std::optional<GattPair> find_slot_pair(SensorSlot slot, std::string_view service,
                                       std::string_view characteristic) {
  const SlotCharacteristics& row = slot_characteristics(slot);
  if (gatt_pair_matches(row.primary, service, characteristic)) return row.primary;
  for (const GattPair& extra : row.extras) {
    if (gatt_pair_matches(extra, service, characteristic)) return extra;
  }
  return std::nullopt;
}

std::string_view origin_name(PacketOrigin origin) { return origin == PacketOrigin::read ? "read" : "notify"; }

std::string_view state_name(SlotState state) {
  switch (state) {
    case SlotState::connecting:
      return "connecting";
    case SlotState::ready:
      return "ready";
    case SlotState::searching:
      return "searching";
    case SlotState::failed:
      return "failed";
    case SlotState::idle:
      return "idle";
  }
  return "idle";
}

BleEvent make_packet_event(SensorSlot slot, const GattPair& pair, std::span<const std::uint8_t> value,
                           PacketOrigin origin) {
  BleEvent event = BleEvent::object();
  event["type"] = "packet";
  event["sensor"] = slot_name(slot);
  event["service"] = pair.service;
  event["characteristic"] = pair.characteristic;
  event["data"] = upper_hex(value);
  event["origin"] = origin_name(origin);
  return event;
}

BleEvent make_status_event(SensorSlot slot, std::string_view device_name, SlotState state,
                           std::string_view detail, bool can_control) {
  BleEvent event = BleEvent::object();
  event["type"] = "status";
  event["sensor"] = slot_name(slot);
  event["name"] = device_name;
  event["state"] = state_name(state);
  event["detail"] = detail;
  // Only a ready trainer can take commands, whatever the caller passed.
  event["canControl"] = can_control && state == SlotState::ready && slot == SensorSlot::trainer;
  return event;
}

void emit_ble_packet_event(const BleEventSink& sink, SensorSlot slot, const GattPair& pair,
                           std::span<const std::uint8_t> value, PacketOrigin origin) {
  TORVI_LOG(trace, "torvi::native_ble", "Received Bluetooth packet", {"slot", slot_log_name(slot)},
            {"characteristic", pair.characteristic}, {"origin", origin_name(origin)},
            {"bytes", value.size()});
  sink(make_packet_event(slot, pair, value, origin));
}

void emit_ble_status_event(const BleEventSink& sink, SensorSlot slot, std::string_view device_name,
                           SlotState state, std::string_view detail, bool can_control) {
  sink(make_status_event(slot, device_name, state, detail, can_control));
}

}  // namespace torvi::native_ble
