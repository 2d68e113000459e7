// The JSON side of the device API: reading a request body into a
// `DeviceRequest`, and writing scan results for the device dialog. Pure.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/native_ble/ble_event.hpp"
#include "app/native_ble/scan_ranking.hpp"

namespace torvi::native_ble {

struct DeviceRequest {
  std::optional<std::string> id;
  std::optional<sensors::Slot> slot;
};

// An object {"id", "slot"} or a two-element array [id, slot]; other keys are
// ignored. None for any other body, a non-text id, an unknown slot, or a key
// given twice.
std::optional<DeviceRequest> read_device_request(const nlohmann::ordered_json& body);

// {"devices": [{"id","name","rssi","slot"}...], "recommended": {slot: id}}.
nlohmann::json ble_devices_json(const ScanResult& result);

// {"compatible","id","name","rssi"} for one device in a list for `slot`.
nlohmann::json slot_device_json(const ScannedDevice& device, sensors::Slot slot);

// The devices fitting the slot, then the others, each in scan order; at most 50.
std::vector<nlohmann::json> slot_device_list(std::span<const ScannedDevice> devices, sensors::Slot slot);

}  // namespace torvi::native_ble
