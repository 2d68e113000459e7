// The vocabulary every piece of Bluetooth code shares: the four device slots,
// the GATT services and characteristics each slot uses, and the JSON events
// through which every notification, battery read and connection-state change
// leaves the connection tasks.
//
// Nothing here talks to a device. The two builders turn what a task saw into a
// `BleEvent` and hand it synchronously to the one `BleEventSink`; nothing is
// queued, filtered or dropped on the way.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace torvi::native_ble {

// Device roles, in the fixed order every subsystem walks them.
enum class SensorSlot : std::uint8_t { trainer = 0, heart = 1, power = 2, cadence = 3 };

inline constexpr std::array<SensorSlot, 4> all_slots{SensorSlot::trainer, SensorSlot::heart,
                                                     SensorSlot::power, SensorSlot::cadence};

// "trainer", "heart", "power", "cadence": the form of JSON, files and the API.
std::string_view slot_name(SensorSlot slot);
// "Trainer", "Heart", "Power", "Cadence": the form of the `slot` log field.
std::string_view slot_log_name(SensorSlot slot);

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

const SlotCharacteristics& slot_characteristics(SensorSlot slot);

// The trainer's write characteristic for FE-C commands.
inline constexpr GattPair trainer_control_pair{"6e40fec1-b5a3-f393-e0a9-e50e24dcca9e",
                                               "6e40fec3-b5a3-f393-e0a9-e50e24dcca9e"};

// Whether a discovered or notifying characteristic is this table entry: both
// UUIDs compared in their short forms, so "180D", "180d" and the 36-character
// base form in either case all match "180d".
bool gatt_pair_matches(const GattPair& pair, std::string_view service, std::string_view characteristic);

// The first pair of the slot's row (primary, then extras in order) that matches.
std::optional<GattPair> find_slot_pair(SensorSlot slot, std::string_view service,
                                       std::string_view characteristic);

// One JSON event object; written out, its keys are in ascending order.
using BleEvent = nlohmann::json;

// The one shared receiver of every event. Copies share the same callable; the
// callable itself must be safe to enter from several threads at once.
class BleEventSink {
 public:
  explicit BleEventSink(std::function<void(BleEvent)> receiver)
      : receiver_(std::make_shared<const std::function<void(BleEvent)>>(std::move(receiver))) {}

  void operator()(BleEvent event) const { (*receiver_)(std::move(event)); }

 private:
  std::shared_ptr<const std::function<void(BleEvent)>> receiver_;
};

enum class PacketOrigin : std::uint8_t { notify, read };
std::string_view origin_name(PacketOrigin origin);

enum class SlotState : std::uint8_t { connecting, ready, searching, failed, idle };
std::string_view state_name(SlotState state);

// Details shown to the rider with a status event.
inline constexpr std::string_view detail_connecting = "正在连接蓝牙设备";
inline constexpr std::string_view detail_ready = "系统蓝牙已连接";
inline constexpr std::string_view detail_connection_lost = "连接中断，正在重连";
inline constexpr std::string_view detail_idle = "已断开";
// Error texts of a failed connection attempt (besides the Bluetooth library's own).
inline constexpr std::string_view error_connect_timeout = "设备连接超时";
inline constexpr std::string_view error_missing_characteristic = "设备没有该类型的蓝牙测量特征";

BleEvent make_packet_event(SensorSlot slot, const GattPair& pair, std::span<const std::uint8_t> value,
                           PacketOrigin origin);
BleEvent make_status_event(SensorSlot slot, std::string_view device_name, SlotState state,
                           std::string_view detail, bool can_control);

// Logs the packet at trace level, builds its event and hands it to the sink.
void emit_ble_packet_event(const BleEventSink& sink, SensorSlot slot, const GattPair& pair,
                           std::span<const std::uint8_t> value, PacketOrigin origin);

// Builds the status event and hands it to the sink; logs nothing. `can_control`
// is honoured only for a "ready" event of the trainer slot.
void emit_ble_status_event(const BleEventSink& sink, SensorSlot slot, std::string_view device_name,
                           SlotState state, std::string_view detail, bool can_control);

}  // namespace torvi::native_ble
