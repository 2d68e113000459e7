// What a device slot reports, as typed records from the Bluetooth side to the
// sensor state: a `BlePacket` carries a characteristic's value as the bytes
// the device sent, a `SlotStatus` a change of the slot's connection. Both are
// stamped with the Unix time at which they were received. Hex text and JSON
// are written from them only at the edges (the raw log, the API).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "app/sensors/slot.hpp"

namespace torvi::sensors {

enum class PacketOrigin : std::uint8_t { notify, read };
// "notify" or "read".
std::string_view origin_name(PacketOrigin origin);

struct BlePacket {
  Slot slot = Slot::trainer;
  // The (service, characteristic) texts of the slot's characteristic table;
  // they name static storage, so a packet may outlive its sender.
  std::string_view service;
  std::string_view characteristic;
  std::vector<std::uint8_t> bytes;
  PacketOrigin origin = PacketOrigin::notify;
  std::int64_t received_at_ms = 0;  // Unix ms
};

enum class SlotState : std::uint8_t { connecting, ready, searching, failed, idle };
// "connecting", "ready", "searching", "failed" or "idle".
std::string_view state_name(SlotState state);

struct SlotStatus {
  Slot slot = Slot::trainer;
  std::string device_name;
  SlotState state = SlotState::idle;
  std::string detail;               // shown to the rider
  bool can_control = false;         // true only for a ready trainer that takes commands
  std::int64_t received_at_ms = 0;  // Unix ms
};

using BleEvent = std::variant<BlePacket, SlotStatus>;

}  // namespace torvi::sensors
