// The remembered devices: which device each slot used last, so the next scan
// can recommend it. The map lives in the Bluetooth bridge behind an ordinary
// lock together with the path of "bluetooth-devices.json"; the slot
// connection task updates it each time a device becomes ready, and the file is
// only ever replaced whole through the atomic writer. The file is written
// outside the map's lock, so that a reader of the map (the live state, a
// scan) never waits for the disk; its writes go one at a time, each bringing
// the file to the map's latest state, so an older map never lands after a
// newer one. A file that changed on disk (restored, edited) is read again
// before a write, and only the devices remembered since the file last took
// them are laid over what it holds.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "app/native_ble/ble_event.hpp"
#include "app/support/files.hpp"

namespace torvi::native_ble {

// The slot of an exact slot name; anything else is an error text that names
// the four accepted names.
std::expected<sensors::Slot, std::string> slot_from_name(std::string_view name);

using RememberedMap = std::map<sensors::Slot, std::string>;

// The file's content: one JSON object of slot name → device id text. A later
// duplicate key replaces an earlier one. None when the text is not exactly
// such an object.
std::optional<RememberedMap> parse_remembered_devices(std::string_view text);

// The compact JSON object written to the file.
std::string remembered_devices_json(const RememberedMap& map);

// Makes `id` the slot's device: every other slot that held the same id loses
// it. False when the map already held exactly this entry (nothing to write).
bool remember_device(RememberedMap& map, sensors::Slot slot, const std::string& id);

// True for the six two-digit hexadecimal groups of a Bluetooth address
// ("F0:00:00:00:00:01"), the devices' id on this system.
bool is_bluetooth_address(std::string_view id);

// The file's name in the data directory.
inline constexpr std::string_view remembered_devices_file_name = "bluetooth-devices.json";

// A device remembered, and the map's version it made.
struct RememberedChange {
  std::uint64_t version = 0;
  sensors::Slot slot{};
  std::string id;
};

struct RememberedDevices {
  std::mutex mutex;  // guards map, version and unsaved; never held across a file write
  RememberedMap map;
  std::uint64_t version = 0;  // counts the changes of the map
  // The devices remembered that the file may not hold yet, oldest first: the
  // change laid over what the file holds when it is read again.
  std::vector<RememberedChange> unsaved;
  std::filesystem::path path;                          // the data directory's "bluetooth-devices.json"
  const FileCalls* file_calls = &system_file_calls();  // a test's calls may hold a write
  std::mutex file_mutex;                               // one file write at a time; guards version_written
  std::uint64_t version_written = 0;                   // the version the file holds
};

// A devices file holds four short entries; anything this large is damaged.
inline constexpr std::uint64_t max_remembered_devices_bytes = std::uint64_t{64} * 1024;

// Start-up: the file's map, or an empty map when it is missing or cannot be
// read for now. A file that is too large or is not such a map is set aside as
// damaged; so is one with ids that are not Bluetooth addresses, whose other
// entries are kept.
void load_remembered_devices(RememberedDevices& remembered);

// The data files' timer: a file that could not be read is read again when
// `when` allows, and one that changed on disk, so that what the rider put
// there counts without a restart; the devices remembered since the file last
// took them are laid over what it holds, and the file is written when it
// lacks them. Never waits for a write under way, which reads
// it itself. Blocking: never on the Bluetooth thread nor on a live poll.
void read_remembered_devices_again(RememberedDevices& remembered, ReadAgain when);

// Remembers the device and writes the whole map to the file when it does not
// hold it yet, the lock released; a file that could not be read, or changed
// on disk, is read again first, and the devices remembered since it last
// took them laid over it, so no write replaces it unseen (a file still
// unreadable refuses the write). A failed write is logged as a warning; the
// map keeps the new entry, and the next write takes it to the file.
void remember_and_save(RememberedDevices& remembered, sensors::Slot slot, const std::string& id);

}  // namespace torvi::native_ble
