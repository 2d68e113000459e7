// The four device slots, in the fixed order every subsystem walks them, and
// their names: the one vocabulary that Bluetooth, the sensor state, the
// recorder and telemetry share.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace torvi::sensors {

enum class Slot : std::uint8_t { trainer = 0, heart = 1, power = 2, cadence = 3 };

inline constexpr std::array<Slot, 4> all_slots{Slot::trainer, Slot::heart, Slot::power, Slot::cadence};

// "trainer", "heart", "power", "cadence": the form of JSON, files and the API.
std::string_view slot_name(Slot slot);

// "Trainer", "Heart", "Power", "Cadence": the form of the `slot` log field.
std::string_view slot_log_name(Slot slot);

// The slot of an exact `slot_name`; none for any other text.
std::optional<Slot> parse_slot_name(std::string_view name);

}  // namespace torvi::sensors
