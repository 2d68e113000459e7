// What a scan makes of the devices it heard: the slots each one fits, the
// display name, the one device proposed per slot, and the listing order. Pure
// functions; the scan in bluetooth_bridge.cpp gathers their inputs.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/native_ble/ble_central.hpp"
#include "app/native_ble/ble_event.hpp"
#include "app/native_ble/remembered_devices.hpp"

namespace torvi::native_ble {

struct ScannedDevice {
  std::string id;
  std::string name;
  std::optional<std::int16_t> rssi;
  std::vector<sensors::Slot> slots;
};

struct ScanResult {
  std::vector<ScannedDevice> devices;
  std::map<sensors::Slot, std::string> recommended;
};

// The slots that the advertised services give, in slot order.
std::vector<sensors::Slot> classify_ble_services(std::span<const std::string> services);

// The advertisement name, else the local name; "未命名设备 " and the id when
// the chosen name is absent or blank. A usable name is kept as reported.
std::string device_display_name(const std::optional<PeripheralProperties>& properties, std::string_view id);

// From `position` on, the index of the next device that passes the candidate
// test for the slot, or none.
std::optional<std::size_t> next_recommendable_device(std::span<const ScannedDevice> devices,
                                                     std::size_t position, sensors::Slot slot,
                                                     std::span<const std::string> used_ids,
                                                     const RememberedMap& remembered);

// Appends each device's remembered slot, then picks at most one device per
// slot; slots with a running connection (`connected`: slot → device id) get
// none, and their devices are proposed for no other slot.
void recommend_devices(ScanResult& result, const std::map<sensors::Slot, std::string>& connected,
                       const RememberedMap& remembered);

// Strongest signal first, devices without RSSI last, ties by id.
void sort_scanned_devices(std::vector<ScannedDevice>& devices);

}  // namespace torvi::native_ble
