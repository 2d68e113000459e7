/*
 * Gives packet origins and connection states their fixed texts, which are literals and so outlive
 * the call.
 */
#include "app/sensors/slot_event.hpp"

namespace torvi::sensors {

std::string_view origin_name(PacketOrigin origin) { return origin == PacketOrigin::read ? "read" : "notify"; }

std::string_view state_name(SlotState state) {
  switch (state) {
    case SlotState::connecting:
      return "connecting";
    case SlotState::ready:
      return "ready";
    case SlotState::searching:
      return "searching";
    case SlotState::failed:
      return "failed";
    case SlotState::idle:
      return "idle";
  }
  // Reached only by a value that is none of the enumerators.
  return "idle";
}

}  // namespace torvi::sensors
