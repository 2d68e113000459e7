/*
 * Converts between the device API's JSON and the program's own types. Requests are read into an
 * optional id and an optional slot, where a missing or null value stays empty and a malformed one
 * rejects the whole body, so callers must check that the fields they need are present. In the
 * other direction, scan results become either one object for all slots or a list arranged for a
 * single slot.
 */
#include "app/native_ble/device_request.hpp"

#include <algorithm>

#include "app/native_ble/remembered_devices.hpp"
#include "app/support/json_null.hpp"
#include "app/support/strict_json.hpp"

namespace torvi::native_ble {

namespace {

constexpr std::size_t slot_list_limit = 50;

// The return value says whether the value is acceptable, not whether an id was given: null
// succeeds and leaves the output empty.
bool read_id(const nlohmann::ordered_json& value, std::optional<std::string>& out) {
  if (value.is_null()) return true;
  if (!value.is_string()) return false;
  out = value.get<std::string>();
  return true;
}

// Follows the same convention as the id reader, so false means a malformed or unknown slot and
// null passes as no slot.
bool read_slot(const nlohmann::ordered_json& value, std::optional<sensors::Slot>& out) {
  if (value.is_null()) return true;
  if (value.is_string()) {
    auto slot = slot_from_name(value.get_ref<const std::string&>());
    if (!slot) return false;
    out = *slot;
    return true;
  }
  // The unit-variant object form: {"heart": null}.
  if (value.is_object() && value.size() == 1 && value.begin().value().is_null()) {
    auto slot = slot_from_name(value.begin().key());
    if (!slot) return false;
    out = *slot;
    return true;
  }
  return false;
}

nlohmann::json rssi_json(const ScannedDevice& device) { return json_or_null(device.rssi); }

bool fits(const ScannedDevice& device, sensors::Slot slot) {
  return std::find(device.slots.begin(), device.slots.end(), slot) != device.slots.end();
}

}  // namespace

std::optional<DeviceRequest> read_device_request(const nlohmann::ordered_json& body) {
  DeviceRequest request;
  if (body.is_object()) {
    // Checked before either value is read, since a lookup yields a single member and would hide
    // the repeat.
    if (count_members(body, "id") > 1 || count_members(body, "slot") > 1) return std::nullopt;
    if (const auto* id = find_member(body, "id"); id && !read_id(*id, request.id)) return std::nullopt;
    if (const auto* slot = find_member(body, "slot"); slot && !read_slot(*slot, request.slot))
      return std::nullopt;
    return request;
  }
  // The array form is positional and needs both elements. [null, null] and {} each give an empty
  // request, whereas [] is refused.
  if (body.is_array() && body.size() == 2) {
    if (!read_id(body[0], request.id) || !read_slot(body[1], request.slot)) return std::nullopt;
    return request;
  }
  return std::nullopt;
}

nlohmann::json ble_devices_json(const ScanResult& result) {
  nlohmann::json devices = nlohmann::json::array();
  for (const ScannedDevice& device : result.devices) {
    nlohmann::json slots = nlohmann::json::array();
    for (sensors::Slot slot : device.slots) slots.push_back(sensors::slot_name(slot));
    devices.push_back(
        {{"id", device.id}, {"name", device.name}, {"rssi", rssi_json(device)}, {"slot", slots}});
  }
  nlohmann::json recommended = nlohmann::json::object();
  for (const auto& [slot, id] : result.recommended) recommended[std::string(sensors::slot_name(slot))] = id;
  return {{"devices", std::move(devices)}, {"recommended", std::move(recommended)}};
}

nlohmann::json slot_device_json(const ScannedDevice& device, sensors::Slot slot) {
  return {{"compatible", fits(device, slot)},
          {"id", device.id},
          {"name", device.name},
          {"rssi", rssi_json(device)}};
}

std::vector<nlohmann::json> slot_device_list(std::span<const ScannedDevice> devices, sensors::Slot slot) {
  std::vector<nlohmann::json> list;
  // Two passes put fitting devices first and keep scan order within each group. With 60 devices of
  // which 20 fit, the list holds those 20 and then the first 30 others.
  for (bool compatible : {true, false}) {
    for (const ScannedDevice& device : devices) {
      // Tested before adding, across both passes, so 50 or more fitting devices leave no room for
      // the others.
      if (list.size() == slot_list_limit) return list;
      if (fits(device, slot) == compatible) list.push_back(slot_device_json(device, slot));
    }
  }
  return list;
}

}  // namespace torvi::native_ble
