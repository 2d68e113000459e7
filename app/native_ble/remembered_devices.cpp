#include "app/native_ble/remembered_devices.hpp"

#include <nlohmann/json.hpp>

#include "app/support/files.hpp"
#include "app/support/log.hpp"
#include "app/support/strict_json.hpp"

namespace torvi::native_ble {

std::expected<sensors::Slot, std::string> slot_from_name(std::string_view name) {
  if (const auto slot = sensors::parse_slot_name(name)) return *slot;
  return std::unexpected("unknown device slot; expected one of trainer, heart, power, cadence");
}

std::optional<RememberedMap> parse_remembered_devices(std::string_view text) {
  auto parsed = parse_json_strict(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  RememberedMap map;
  for (const auto& [key, value] : parsed->items()) {
    auto slot = slot_from_name(key);
    if (!slot || !value.is_string()) return std::nullopt;
    map[*slot] = value.get<std::string>();
  }
  return map;
}

std::string remembered_devices_json(const RememberedMap& map) {
  nlohmann::ordered_json object = nlohmann::ordered_json::object();
  for (const auto& [slot, id] : map) object[std::string(sensors::slot_name(slot))] = id;
  return object.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

bool remember_device(RememberedMap& map, sensors::Slot slot, const std::string& id) {
  auto it = map.find(slot);
  if (it != map.end() && it->second == id) return false;
  std::erase_if(map, [&](const auto& entry) { return entry.second == id; });
  map[slot] = id;
  return true;
}

void load_remembered_devices(RememberedDevices& remembered) {
  const auto parse = [](std::string_view text) -> std::expected<RememberedMap, std::string> {
    if (auto map = parse_remembered_devices(text)) return std::move(*map);
    return std::unexpected("not an object of slot names and device ids");
  };
  remembered.map = load_data_file(remembered.path, max_remembered_devices_bytes, parse, "torvi::native_ble",
                                  "Damaged Bluetooth devices file, no device remembered")
                       .value_or(std::nullopt)
                       .value_or(RememberedMap{});
}

void remember_and_save(RememberedDevices& remembered, sensors::Slot slot, const std::string& id) {
  std::lock_guard lock(remembered.mutex);
  if (!remember_device(remembered.map, slot, id)) return;
  auto written = write_file_atomic(remembered.path, remembered_devices_json(remembered.map));
  if (!written) {
    TORVI_LOG(warn, "torvi::native_ble", "Could not save Bluetooth preferences",
              {"slot", sensors::slot_log_name(slot)}, {"path", remembered.path.string()},
              {"error", written.error().message()});
  }
}

}  // namespace torvi::native_ble
