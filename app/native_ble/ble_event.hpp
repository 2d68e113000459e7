// The vocabulary of the Bluetooth code: the GATT services and characteristics
// each device slot uses, and the typed events (`sensors::BleEvent`) through
// which every notification, battery read and connection-state change leaves
// the connection tasks.
//
// Nothing here talks to a device. The two emitters stamp what a task saw with
// its receive time and hand it synchronously to the one `BleEventSink`;
// nothing is queued, filtered or dropped on the way.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "app/sensors/slot_event.hpp"

namespace torvi::native_ble {

// A (service, characteristic) pair in the exact text form packet events carry:
// SIG numbers as four lower-case hex digits, the trainer's vendor service in
// its full 36-character lower-case form.
struct GattPair {
  std::string_view service;
  std::string_view characteristic;
  bool operator==(const GattPair&) const = default;
};

// What a slot uses: the primary pair must exist for a connection to succeed;
// the extra pairs are used when the device has them.
struct SlotCharacteristics {
  GattPair primary;
  std::span<const GattPair> extras;
};

const SlotCharacteristics& slot_characteristics(sensors::Slot slot);

// The trainer's write characteristic for FE-C commands.
inline constexpr GattPair trainer_control_pair{"6e40fec1-b5a3-f393-e0a9-e50e24dcca9e",
                                               "6e40fec3-b5a3-f393-e0a9-e50e24dcca9e"};

// Whether a discovered or notifying characteristic is this table entry: both
// UUIDs compared in their short forms, so "180D", "180d" and the 36-character
// base form in either case all match "180d".
bool gatt_pair_matches(const GattPair& pair, std::string_view service, std::string_view characteristic);

// The first pair of the slot's row (primary, then extras in order) that matches.
std::optional<GattPair> find_slot_pair(sensors::Slot slot, std::string_view service,
                                       std::string_view characteristic);

// The one shared receiver of every event. Copies share the same callable; the
// callable itself must be safe to enter from several threads at once.
class BleEventSink {
 public:
  using Receiver = std::function<void(sensors::BleEvent)>;
  explicit BleEventSink(Receiver receiver)
      : receiver_(std::make_shared<const Receiver>(std::move(receiver))) {}

  void operator()(sensors::BleEvent event) const { (*receiver_)(std::move(event)); }

 private:
  std::shared_ptr<const Receiver> receiver_;
};

// Details shown to the rider with a status event.
inline constexpr std::string_view detail_connecting = "正在连接蓝牙设备";
inline constexpr std::string_view detail_ready = "系统蓝牙已连接";
inline constexpr std::string_view detail_connection_lost = "连接中断，正在重连";
inline constexpr std::string_view detail_idle = "已断开";
// Error texts of a failed connection attempt (besides the Bluetooth library's own).
inline constexpr std::string_view error_connect_timeout = "设备连接超时";
inline constexpr std::string_view error_missing_characteristic = "设备没有该类型的蓝牙测量特征";

// The status as the sink receives it, stamped now. `can_control` is honoured
// only for a "ready" status of the trainer slot.
sensors::SlotStatus make_slot_status(sensors::Slot slot, std::string_view device_name,
                                     sensors::SlotState state, std::string_view detail, bool can_control);

// Logs the packet at trace level, stamps it with the receive time and hands
// its bytes to the sink.
void emit_ble_packet_event(const BleEventSink& sink, sensors::Slot slot, const GattPair& pair,
                           std::span<const std::uint8_t> value, sensors::PacketOrigin origin);

// Builds the status (`make_slot_status`) and hands it to the sink; logs nothing.
void emit_ble_status_event(const BleEventSink& sink, sensors::Slot slot, std::string_view device_name,
                           sensors::SlotState state, std::string_view detail, bool can_control);

}  // namespace torvi::native_ble
