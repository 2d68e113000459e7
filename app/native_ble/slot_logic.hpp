// The decisions of a slot connection task, without any I/O: matching
// characteristics against the slot's table, the trainer's write mode, which
// notifications are forwarded (with the 400 ms thinning of trainer power
// pages), and the connection's state machine. The task in slot_connection.cpp
// performs what these functions decide.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/native_ble/ble_central.hpp"
#include "app/native_ble/ble_event.hpp"

namespace torvi::native_ble {

// Both texts name the same UUID once reduced to their short forms.
bool uuid_matches(std::string_view a, std::string_view b);

// The first characteristic of the list that belongs to the pair.
std::optional<Characteristic> find_slot_characteristic(const std::vector<Characteristic>& characteristics,
                                                       const GattPair& pair);

// How trainer commands are written: with response when the characteristic has
// the write property, without when it has only write-without-response; none
// when it cannot be written at all.
std::optional<WriteMode> control_write_mode(const CharacteristicProperties& properties);

inline constexpr std::chrono::milliseconds trainer_power_spacing{400};

// Chooses what the event loop forwards. One filter lives for one pass through
// the ready state, so the page 0x19 instant starts cleared each time.
class NotificationFilter {
 public:
  explicit NotificationFilter(sensors::Slot slot) : slot_(slot) {}

  // The table pair to forward the value under, or none when it is dropped.
  std::optional<GattPair> accept(std::string_view service, std::string_view characteristic,
                                 std::span<const std::uint8_t> value, BleClock::time_point now);

 private:
  sensors::Slot slot_;
  std::optional<BleClock::time_point> last_power_page_;
};

// States of one slot's connection.
enum class SlotPhase : std::uint8_t {
  attempting,  // connecting and subscribing under the attempt deadline
  ready,       // in the event loop
  waiting,     // 3 s before the next attempt
  stopping,    // disconnecting on request
  ended,       // task over
};

// What the task does after an event: the status event to emit (if any), and
// the phase it goes to.
struct SlotStep {
  SlotPhase next = SlotPhase::ended;
  std::optional<sensors::SlotState> status;
  std::string detail;
  bool disconnect = false;      // disconnect with a 2-s deadline, result ignored
  bool drain_commands = false;  // answer every queued command "骑行台连接已断开"
};

// The connection's state machine. `reconnecting` becomes true with the first
// successful attempt and stays true.
class SlotMachine {
 public:
  SlotPhase phase() const { return phase_; }
  bool reconnecting() const { return reconnecting_; }

  // An attempt connected and subscribed; `reconnected` of the ready log is the
  // value of reconnecting before this call.
  SlotStep attempt_succeeded();
  SlotStep attempt_failed(std::string_view error);
  // The event loop was left; `stop_requested` when the stop channel holds true.
  SlotStep loop_left(bool stop_requested);
  // The stop channel changed or closed while attempting or waiting.
  SlotStep stop_seen();
  // The 3-s wait ended with no stop.
  SlotStep wait_over();
  // The stop has been carried out.
  SlotStep stopped();

 private:
  SlotStep go(SlotStep step) {
    phase_ = step.next;
    return step;
  }
  SlotPhase phase_ = SlotPhase::attempting;
  bool reconnecting_ = false;
};

inline constexpr std::string_view error_no_control = "设备不支持骑行台控制";
inline constexpr std::string_view error_write_deadline = "deadline has elapsed";
inline constexpr std::string_view error_trainer_disconnected = "骑行台连接已断开";
// A target or grade while the trainer's hold marker is not on the disk.
inline constexpr std::string_view error_hold_marker_not_on_disk = "骑行台安全标记尚未写入磁盘";

}  // namespace torvi::native_ble
