/*
 * Turns slots into their two spellings and back; parsing compares against slot_name itself, so
 * both directions share one table.
 */
#include "app/sensors/slot.hpp"

namespace torvi::sensors {
namespace {

// The mask keeps the index within 0 to 3, inside both name tables.
std::size_t slot_index(Slot slot) { return static_cast<std::size_t>(slot) & 3U; }

}  // namespace

std::string_view slot_name(Slot slot) {
  constexpr std::array<std::string_view, 4> names{"trainer", "heart", "power", "cadence"};
  return names[slot_index(slot)];
}

std::string_view slot_log_name(Slot slot) {
  constexpr std::array<std::string_view, 4> names{"Trainer", "Heart", "Power", "Cadence"};
  return names[slot_index(slot)];
}

std::optional<Slot> parse_slot_name(std::string_view name) {
  for (Slot slot : all_slots) {
    if (slot_name(slot) == name) return slot;
  }
  return std::nullopt;
}

}  // namespace torvi::sensors
