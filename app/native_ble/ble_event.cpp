/*
 * Ties each device slot to the GATT pairs it uses, and turns what the connection code observes
 * into events for the sink. A lookup goes from the slot to its table row and tries the primary
 * pair before the extras. The emit functions build an event, stamp it with the current time and
 * call the sink directly, so the receiver runs inside the caller and a slow one holds that caller
 * up.
 */
#include "app/native_ble/ble_event.hpp"

#include "app/sensors/gatt.hpp"
#include "app/support/log.hpp"
#include "app/support/time_text.hpp"

namespace torvi::native_ble {
namespace {

constexpr std::string_view fec_service = "6e40fec1-b5a3-f393-e0a9-e50e24dcca9e";
constexpr std::string_view battery_service = "180f";
constexpr std::string_view battery_level = "2a19";

// The table rows keep spans over these arrays, so the arrays need static storage; a span over a
// temporary list would dangle.
constexpr std::array<GattPair, 1> heart_extras{{{battery_service, battery_level}}};
constexpr std::array<GattPair, 3> power_extras{
    {{"1816", "2a5b"}, {"1818", "2a64"}, {battery_service, battery_level}}};
constexpr std::array<GattPair, 1> cadence_extras{{{battery_service, battery_level}}};

// Rows are found by the numeric value of the slot, so their order must follow the enum. Moving a
// row would give a slot another device's characteristics without any compile error.
const std::array<SlotCharacteristics, 4> slot_table{{
    {{fec_service, "6e40fec2-b5a3-f393-e0a9-e50e24dcca9e"}, {}},
    {{"180d", "2a37"}, heart_extras},
    {{"1818", "2a63"}, power_extras},
    {{"1816", "2a5b"}, cadence_extras},
}};

// The mask keeps the index inside the four rows: a value of 5 gives 5 & 3 = 1. A fifth slot would
// therefore share row 0 instead of reading past the end, so the table and mask must grow together.
std::size_t table_row(sensors::Slot slot) { return static_cast<std::size_t>(slot) & 3U; }

}  // namespace

const SlotCharacteristics& slot_characteristics(sensors::Slot slot) { return slot_table[table_row(slot)]; }

bool gatt_pair_matches(const GattPair& pair, std::string_view service, std::string_view characteristic) {
  return sensors::short_gatt_uuid(service) == sensors::short_gatt_uuid(pair.service) &&
         sensors::short_gatt_uuid(characteristic) == sensors::short_gatt_uuid(pair.characteristic);
}

std::optional<GattPair> find_slot_pair(sensors::Slot slot, std::string_view service,
                                       std::string_view characteristic) {
  const SlotCharacteristics& row = slot_characteristics(slot);
  // The result is the table's own pair, not the caller's text, so its views point at static
  // strings whatever the spelling or lifetime of the arguments. In the third row, 1816/2a5b misses
  // the primary 1818/2a63 and matches the first extra.
  if (gatt_pair_matches(row.primary, service, characteristic)) return row.primary;
  for (const GattPair& extra : row.extras) {
    if (gatt_pair_matches(extra, service, characteristic)) return extra;
  }
  return std::nullopt;
}

sensors::SlotStatus make_slot_status(sensors::Slot slot, std::string_view device_name,
                                     sensors::SlotState state, std::string_view detail, bool can_control) {
  // Only a ready trainer can take commands, whatever the caller passed.
  const bool controllable =
      can_control && state == sensors::SlotState::ready && slot == sensors::Slot::trainer;
  return sensors::SlotStatus{.slot = slot,
                             .device_name = std::string(device_name),
                             .state = state,
                             .detail = std::string(detail),
                             .can_control = controllable,
                             .received_at_ms = now_unix_ms()};
}

void emit_ble_packet_event(const BleEventSink& sink, sensors::Slot slot, const GattPair& pair,
                           std::span<const std::uint8_t> value, sensors::PacketOrigin origin) {
  TORVI_LOG(trace, "torvi::native_ble", "Received Bluetooth packet", {"slot", sensors::slot_log_name(slot)},
            {"characteristic", pair.characteristic}, {"origin", sensors::origin_name(origin)},
            {"bytes", value.size()});
  sink(sensors::BlePacket{.slot = slot,
                          .service = pair.service,
                          .characteristic = pair.characteristic,
                          .bytes = {value.begin(), value.end()},
                          .origin = origin,
                          .received_at_ms = now_unix_ms()});
}

void emit_ble_status_event(const BleEventSink& sink, sensors::Slot slot, std::string_view device_name,
                           sensors::SlotState state, std::string_view detail, bool can_control) {
  sink(make_slot_status(slot, device_name, state, detail, can_control));
}

}  // namespace torvi::native_ble
