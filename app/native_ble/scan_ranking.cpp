/*
 * Turns what a scan heard into slot fits, names, proposals and a listing order. Services are
 * matched to slots first; recommend_devices then adds the remembered slots to each device and
 * picks by id, trying the remembered device before a sole unremembered candidate. The slot lists
 * must be filled before that, since both steps read them. The ids already taken grow from slot to
 * slot, so an earlier slot's pick narrows the choice of the later ones.
 */
#include "app/native_ble/scan_ranking.hpp"

#include <algorithm>

#include "app/sensors/gatt.hpp"

namespace torvi::native_ble {

namespace {

// The text is compared with what short_gatt_uuid returns, so each entry must keep that exact form,
// lower case included.
constexpr std::string_view slot_service(sensors::Slot slot) {
  switch (slot) {
    case sensors::Slot::trainer:
      return "6e40fec1-b5a3-f393-e0a9-e50e24dcca9e";
    case sensors::Slot::heart:
      return "180d";
    case sensors::Slot::power:
      return "1818";
    case sensors::Slot::cadence:
      return "1816";
  }
  return "";
}

bool contains(std::span<const sensors::Slot> slots, sensors::Slot slot) {
  return std::find(slots.begin(), slots.end(), slot) != slots.end();
}

bool contains(std::span<const std::string> ids, std::string_view id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

bool is_blank(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](unsigned char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  });
}

}  // namespace

std::vector<sensors::Slot> classify_ble_services(std::span<const std::string> services) {
  std::vector<sensors::Slot> slots;
  for (sensors::Slot slot : sensors::all_slots) {
    for (const std::string& service : services) {
      if (sensors::short_gatt_uuid(service) == slot_service(slot)) {
        slots.push_back(slot);
        // One match is enough: a second matching service would list the slot twice.
        break;
      }
    }
  }
  return slots;
}

std::string device_display_name(const std::optional<PeripheralProperties>& properties, std::string_view id) {
  if (properties) {
    const std::optional<std::string>& chosen =
        properties->advertisement_name ? properties->advertisement_name : properties->local_name;
    // A blank advertisement name goes straight to the fallback text; the local name is consulted
    // only when the advertisement name is absent.
    if (chosen && !is_blank(*chosen)) return *chosen;
  }
  return "未命名设备 " + std::string(id);
}

std::optional<std::size_t> next_recommendable_device(std::span<const ScannedDevice> devices,
                                                     std::size_t position, sensors::Slot slot,
                                                     std::span<const std::string> used_ids,
                                                     const RememberedMap& remembered) {
  for (std::size_t i = position; i < devices.size(); ++i) {
    const ScannedDevice& device = devices[i];
    if (contains(used_ids, device.id)) continue;
    if (!contains(device.slots, slot)) continue;
    // A device that also fits the trainer slot is left to that slot. Cadence is stricter still: a
    // device listing power and cadence can be proposed for power but not for cadence.
    if (slot == sensors::Slot::power && contains(device.slots, sensors::Slot::trainer)) continue;
    if (slot == sensors::Slot::cadence &&
        (contains(device.slots, sensors::Slot::power) || contains(device.slots, sensors::Slot::trainer))) {
      continue;
    }
    // A device remembered for any slot, this one included, is no candidate here; recommend_devices
    // proposes it through its remembered slot instead.
    if (std::any_of(remembered.begin(), remembered.end(),
                    [&](const auto& entry) { return entry.second == device.id; })) {
      continue;
    }
    return i;
  }
  return std::nullopt;
}

void recommend_devices(ScanResult& result, const std::map<sensors::Slot, std::string>& connected,
                       const RememberedMap& remembered) {
  for (ScannedDevice& device : result.devices) {
    for (const auto& [slot, id] : remembered) {
      if (id != device.id) continue;
      // The remembered slot counts even when this scan's services did not show it. The break takes
      // the first slot in map order if two entries hold the same id.
      if (!contains(device.slots, slot)) device.slots.push_back(slot);
      break;
    }
  }

  std::vector<std::string> used;
  used.reserve(connected.size());
  for (const auto& [slot, id] : connected) used.push_back(id);

  for (sensors::Slot slot : sensors::all_slots) {
    if (connected.contains(slot)) continue;
    std::optional<std::string> chosen;
    if (auto remembered_id = remembered.find(slot); remembered_id != remembered.end()) {
      for (const ScannedDevice& device : result.devices) {
        if (device.id == remembered_id->second && !contains(used, device.id)) {
          chosen = device.id;
          break;
        }
      }
    }
    if (!chosen) {
      auto first = next_recommendable_device(result.devices, 0, slot, used, remembered);
      // Proposes a device only when it is the sole candidate. With candidates at indexes 1 and 3,
      // the search from 2 finds 3, so the slot gets no proposal.
      if (first && !next_recommendable_device(result.devices, *first + 1, slot, used, remembered)) {
        chosen = result.devices[*first].id;
      }
    }
    if (chosen) {
      // Taken at once, so that no later slot proposes the same device.
      used.push_back(*chosen);
      result.recommended[slot] = *chosen;
    }
  }
}

void sort_scanned_devices(std::vector<ScannedDevice>& devices) {
  std::stable_sort(devices.begin(), devices.end(), [](const ScannedDevice& a, const ScannedDevice& b) {
    // Having a signal value is compared first, so the next line never reads an empty one. There
    // -60 sorts before -75.
    if (a.rssi.has_value() != b.rssi.has_value()) return a.rssi.has_value();
    if (a.rssi && *a.rssi != *b.rssi) return *a.rssi > *b.rssi;
    return a.id < b.id;
  });
}

}  // namespace torvi::native_ble
