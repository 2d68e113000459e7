/*
 * UUID matching picks characteristics, a per-slot filter thins notifications, and link events
 * drive a small state machine. Each SlotMachine method stores the next phase through `go` and
 * returns the step for the caller to carry out. None of them checks the current phase, so calling
 * them in a fitting order is up to the caller. Besides the phase, the machine remembers only
 * whether an attempt has succeeded.
 */
#include "app/native_ble/slot_logic.hpp"

#include <variant>

#include "app/sensors/fec.hpp"
#include "app/sensors/gatt.hpp"

namespace torvi::native_ble {

bool uuid_matches(std::string_view a, std::string_view b) {
  return sensors::short_gatt_uuid(a) == sensors::short_gatt_uuid(b);
}

std::optional<Characteristic> find_slot_characteristic(const std::vector<Characteristic>& characteristics,
                                                       const GattPair& pair) {
  for (const Characteristic& c : characteristics) {
    if (uuid_matches(c.service, pair.service) && uuid_matches(c.uuid, pair.characteristic)) return c;
  }
  return std::nullopt;
}

std::optional<WriteMode> control_write_mode(const CharacteristicProperties& properties) {
  if (properties.write) return WriteMode::with_response;
  if (properties.write_without_response) return WriteMode::without_response;
  return std::nullopt;
}

std::optional<GattPair> NotificationFilter::accept(std::string_view service, std::string_view characteristic,
                                                   std::span<const std::uint8_t> value,
                                                   BleClock::time_point now) {
  std::optional<GattPair> pair = find_slot_pair(slot_, service, characteristic);
  if (!pair || slot_ != sensors::Slot::trainer) return pair;
  sensors::FecMessage message = sensors::decode_fec_message(value);
  if (std::holds_alternative<sensors::fec::Invalid>(message)) return std::nullopt;
  if (std::holds_alternative<sensors::fec::PowerCadence>(message)) {
    // Only a forwarded page moves the instant, so dropped pages don't extend the gap: pages at 0,
    // 250, 400 and 650 ms give forward, drop, forward, drop. Other valid messages skip this
    // spacing.
    if (last_power_page_ && now - *last_power_page_ < trainer_power_spacing) return std::nullopt;
    last_power_page_ = now;
  }
  return pair;
}

SlotStep SlotMachine::attempt_succeeded() {
  reconnecting_ = true;
  return go(
      {.next = SlotPhase::ready, .status = sensors::SlotState::ready, .detail = std::string(detail_ready)});
}

SlotStep SlotMachine::attempt_failed(std::string_view error) {
  // A failure before the first success ends the task as failed; after one, the same failure only
  // leads to another wait.
  if (reconnecting_) {
    return go({.next = SlotPhase::waiting,
               .status = sensors::SlotState::searching,
               .detail = std::string(error),
               .disconnect = true});
  }
  return go({.next = SlotPhase::ended,
             .status = sensors::SlotState::failed,
             .detail = std::string(error),
             .disconnect = true});
}

SlotStep SlotMachine::loop_left(bool stop_requested) {
  // No status, disconnect or drain is set here: `stopped` supplies the idle status and the
  // disconnect once the stop is carried out.
  if (stop_requested) return go({.next = SlotPhase::stopping});
  return go({.next = SlotPhase::waiting,
             .status = sensors::SlotState::searching,
             .detail = std::string(detail_connection_lost),
             .disconnect = true,
             .drain_commands = true});
}

SlotStep SlotMachine::stop_seen() { return go({.next = SlotPhase::stopping}); }

SlotStep SlotMachine::wait_over() { return go({.next = SlotPhase::attempting}); }

SlotStep SlotMachine::stopped() {
  return go({.next = SlotPhase::ended,
             .status = sensors::SlotState::idle,
             .detail = std::string(detail_idle),
             .disconnect = true});
}

}  // namespace torvi::native_ble
