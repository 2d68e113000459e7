// A bridge over the simulated backend, driven by hand: the Bluetooth clock is
// manual, the io_context is only polled, and `run_for` moves time forward in
// small steps, so a 12-second deadline costs no real time.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "app/native_ble/ble_central_sim.hpp"
#include "app/native_ble/bluetooth_bridge.hpp"
#include "tests/support/temp_dir.hpp"

namespace torvi::native_ble::testing {

using namespace std::chrono_literals;

inline std::string full_uuid(std::string_view short_uuid) {
  return "0000" + std::string(short_uuid) + "-0000-1000-8000-00805f9b34fb";
}

class SimRig {
 public:
  // The trainer's marker is written on `disk`; by default on the rig's own
  // loop, so that it lands within the step that asked for it.
  explicit SimRig(std::optional<boost::asio::any_io_executor> disk = std::nullopt) {
    BleClock::use_manual_time();
    manager->adapter_list.push_back(adapter);
    bridge =
        make_bluetooth_bridge(io.get_executor(), disk.value_or(io.get_executor()),
                              BleEventSink([this](sensors::BleEvent e) { events.push_back(e); }), dir.path(),
                              [m = manager]() -> BleResult<std::shared_ptr<BleManager>> { return m; });
  }
  ~SimRig() {
    bridge.reset();
    settle();
    BleClock::use_real_time();
  }

  std::shared_ptr<sim::SimPeripheral> add_device(std::string id,
                                                 std::optional<PeripheralProperties> properties,
                                                 std::vector<Characteristic> characteristics) {
    auto device = std::make_shared<sim::SimPeripheral>(id, std::move(properties), std::move(characteristics));
    adapter->known.push_back(device);
    adapter->advertising.push_back(id);
    return device;
  }

  // Asks for the trainer's hold marker as a workout under way does, and lets
  // the rig's disk put it there: targets may go out from then on.
  void put_hold_marker_on_disk() {
    bridge->trainer_hold->ask_for_marker(true);
    settle();
  }

  // Runs every ready handler without moving the clock.
  void settle() {
    while (true) {
      io.restart();
      if (io.poll() == 0) break;
    }
  }
  void run_for(BleClock::duration period, BleClock::duration step = 10ms) {
    settle();
    for (BleClock::duration elapsed{0}; elapsed < period; elapsed += step) {
      BleClock::advance(step);
      settle();
    }
  }

  // Runs the coroutine to its end, moving time on while it waits.
  template <class T>
  T run(awaitable<T> task, BleClock::duration limit = 60s) {
    std::optional<T> result;
    boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr failure, T value) {
      if (failure) std::rethrow_exception(failure);
      result = std::move(value);
    });
    settle();
    for (BleClock::duration elapsed{0}; !result && elapsed < limit; elapsed += 10ms) {
      BleClock::advance(10ms);
      settle();
    }
    if (!result) throw std::runtime_error("task did not finish");
    return std::move(*result);
  }
  void run(awaitable<void> task, BleClock::duration limit = 60s) {
    bool done = false;
    boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr failure) {
      if (failure) std::rethrow_exception(failure);
      done = true;
    });
    settle();
    for (BleClock::duration elapsed{0}; !done && elapsed < limit; elapsed += 10ms) {
      BleClock::advance(10ms);
      settle();
    }
    if (!done) throw std::runtime_error("task did not finish");
  }

  // The status events so far as "state:detail" texts.
  std::vector<std::string> statuses() const {
    std::vector<std::string> out;
    for (const sensors::SlotStatus& e : status_events())
      out.push_back(std::string(sensors::state_name(e.state)) + ":" + e.detail);
    return out;
  }
  std::vector<sensors::SlotStatus> status_events() const { return events_of<sensors::SlotStatus>(); }
  std::vector<sensors::BlePacket> packets() const { return events_of<sensors::BlePacket>(); }

  template <typename Kind>
  std::vector<Kind> events_of() const {
    std::vector<Kind> out;
    for (const sensors::BleEvent& e : events) {
      if (const auto* kind = std::get_if<Kind>(&e)) out.push_back(*kind);
    }
    return out;
  }

  TempDir dir;
  boost::asio::io_context io;
  std::vector<sensors::BleEvent> events;
  std::shared_ptr<sim::SimManager> manager = std::make_shared<sim::SimManager>();
  std::shared_ptr<sim::SimAdapter> adapter = std::make_shared<sim::SimAdapter>();
  std::shared_ptr<BluetoothBridge> bridge;
};

}  // namespace torvi::native_ble::testing
