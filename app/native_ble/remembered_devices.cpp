#include "app/native_ble/remembered_devices.hpp"

#include <algorithm>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/support/ascii.hpp"
#include "app/support/files.hpp"
#include "app/support/log.hpp"
#include "app/support/strict_json.hpp"

namespace torvi::native_ble {
namespace {

constexpr std::string_view remembered_log_target = "torvi::native_ble";

}  // namespace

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

bool is_bluetooth_address(std::string_view id) {
  if (id.size() != 17) return false;
  for (std::size_t i = 0; i < id.size(); ++i) {
    if (i % 3 == 2 ? id[i] != ':' : !is_hex_digit(id[i])) return false;
  }
  return true;
}

namespace {

// The devices of the file: none while it cannot be read for now, nor when it
// is missing or damaged; one with ids that are not Bluetooth addresses keeps
// its other devices (the file set aside as damaged).
RememberedMap read_remembered_file(const std::filesystem::path& path) {
  const auto parse = [](std::string_view text) -> std::expected<RememberedMap, std::string> {
    if (auto map = parse_remembered_devices(text)) return std::move(*map);
    return std::unexpected("not an object of slot names and device ids");
  };
  auto loaded = load_data_file(path, max_remembered_devices_bytes, parse, remembered_log_target,
                               "Damaged Bluetooth devices file, no device remembered");
  RememberedMap map = std::move(loaded).value_or(std::nullopt).value_or(RememberedMap{});
  std::vector<std::string_view> unusable;
  std::erase_if(map, [&unusable](const auto& entry) {
    if (is_bluetooth_address(entry.second)) return false;
    unusable.push_back(sensors::slot_name(entry.first));
    return true;
  });
  if (!unusable.empty()) {
    set_aside_damaged_file(
        path, fmt::format("device ids that are not Bluetooth addresses: {}", fmt::join(unusable, ", ")),
        remembered_log_target, "Damaged Bluetooth devices file, keeping its other devices");
  }
  return map;
}

// With the file lock held: a file that could not be read is read again when
// `when` allows, and one that changed on disk, and the devices remembered
// since the file last took them are laid over what it holds. Whether it was
// read.
bool read_file_again(RememberedDevices& remembered, ReadAgain when) {
  const auto load = [&remembered] { return read_remembered_file(remembered.path); };
  const auto stored = read_data_file_again(remembered.path, when, load);
  if (!stored) return false;
  std::lock_guard lock(remembered.mutex);
  RememberedMap merged = *stored;
  for (const RememberedChange& change : remembered.unsaved) remember_device(merged, change.slot, change.id);
  const bool file_current = merged == *stored;
  remembered.map = std::move(merged);
  ++remembered.version;
  if (file_current) {
    remembered.version_written = remembered.version;
    remembered.unsaved.clear();
  }
  return true;
}

// With the file lock held: brings the file to the map's latest state, unless
// it holds it already. The map is copied once this write's turn has come: a
// change made meanwhile is written with it, and the change's own turn finds
// the file up to date.
void write_latest_map(RememberedDevices& remembered) {
  RememberedMap latest;
  std::uint64_t version = 0;
  {
    std::lock_guard lock(remembered.mutex);
    latest = remembered.map;
    version = remembered.version;
  }
  if (version != remembered.version_written) {
    const auto written =
        write_file_atomic(remembered.path, remembered_devices_json(latest), *remembered.file_calls);
    if (!written) {
      TORVI_LOG(warn, remembered_log_target, "Could not save Bluetooth preferences",
                {"path", remembered.path.string()}, {"error", written.error().message()});
    }
    // Only a folder that could not be flushed: the file holds them.
    if (!content_in_place(written)) return;
    remembered.version_written = version;
  }
  std::lock_guard lock(remembered.mutex);
  std::erase_if(remembered.unsaved, [&remembered](const RememberedChange& change) {
    return change.version <= remembered.version_written;
  });
}

}  // namespace

void load_remembered_devices(RememberedDevices& remembered) {
  remembered.map = read_remembered_file(remembered.path);
}

void read_remembered_devices_again(RememberedDevices& remembered, ReadAgain when) {
  // A write under way reads it itself.
  std::unique_lock writing(remembered.file_mutex, std::try_to_lock);
  if (writing.owns_lock() && read_file_again(remembered, when)) write_latest_map(remembered);
}

void remember_and_save(RememberedDevices& remembered, sensors::Slot slot, const std::string& id) {
  {
    std::lock_guard lock(remembered.mutex);
    if (remember_device(remembered.map, slot, id)) ++remembered.version;
    // Also when the map held this device already: a file that lost it on
    // disk takes it again.
    remembered.unsaved.push_back({remembered.version, slot, id});
  }
  std::lock_guard writing(remembered.file_mutex);
  read_file_again(remembered, ReadAgain::now);
  write_latest_map(remembered);
}

}  // namespace torvi::native_ble
