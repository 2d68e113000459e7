// A simulated BLE central: one adapter, peripherals with a canned GATT table,
// and knobs for what a real device does wrong (no answer, a dropped link, slow
// writes). Every operation waits on the Bluetooth clock, so the timing tests
// run the connection task against it with a manual clock.
//
// The objects are driven from the thread that runs their executor; tests call
// the knobs between polls of the io_context.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/native_ble/ble_central.hpp"

namespace torvi::native_ble::sim {

struct WrittenValue {
  std::string characteristic;
  std::vector<std::uint8_t> value;
  WriteMode mode;
};

class SimPeripheral : public Peripheral {
 public:
  SimPeripheral(std::string id, std::optional<PeripheralProperties> properties,
                std::vector<Characteristic> characteristics)
      : id_(std::move(id)),
        properties_(std::move(properties)),
        characteristics_(std::move(characteristics)) {}

  // ---- knobs
  // False: connect never completes (the attempt deadline ends it).
  bool answering = true;
  std::optional<std::string> connect_error;
  BleClock::duration latency{0};        // of every operation
  BleClock::duration write_latency{0};  // added to writes
  int refused_writes = 0;               // so many next writes fail (and are not recorded)
  std::map<std::string, std::vector<std::uint8_t>> read_values;  // by characteristic UUID

  // The link goes down: streams end and the liveness check answers false.
  void drop();
  // The link goes down before the stack tells: streams stay open, writes fail
  // and the liveness check answers false.
  void drop_unannounced() { connected_ = false; }
  // A value notification, delivered to every open stream when connected.
  void notify(const std::string& service, const std::string& characteristic, std::vector<std::uint8_t> value);

  // ---- what happened
  bool connected() const { return connected_; }
  const std::vector<WrittenValue>& writes() const { return writes_; }
  const std::vector<std::string>& subscriptions() const { return subscriptions_; }
  int connect_calls() const { return connect_calls_; }
  int disconnect_calls() const { return disconnect_calls_; }

  // ---- Peripheral
  std::string id() const override { return id_; }
  awaitable<BleResult<std::optional<PeripheralProperties>>> properties() override;
  awaitable<BleResult<void>> connect() override;
  awaitable<BleResult<void>> discover_services() override;
  BleResult<std::vector<Characteristic>> characteristics() override;
  BleResult<std::shared_ptr<NotificationStream>> notifications() override;
  awaitable<BleResult<void>> subscribe(const Characteristic& characteristic) override;
  awaitable<BleResult<std::vector<std::uint8_t>>> read(const Characteristic& characteristic) override;
  awaitable<BleResult<void>> write(const Characteristic& characteristic, std::vector<std::uint8_t> value,
                                   WriteMode mode) override;
  awaitable<BleResult<bool>> is_connected() override;
  awaitable<BleResult<void>> disconnect() override;

 private:
  void end_streams();
  std::string id_;
  std::optional<PeripheralProperties> properties_;
  std::vector<Characteristic> characteristics_;
  bool connected_ = false;
  std::vector<std::weak_ptr<NotificationStream>> streams_;
  std::vector<WrittenValue> writes_;
  std::vector<std::string> subscriptions_;
  int connect_calls_ = 0;
  int disconnect_calls_ = 0;
};

class SimAdapter : public Adapter {
 public:
  // ---- knobs
  AdapterState power = AdapterState::powered_on;
  std::optional<std::string> state_error;
  std::optional<std::string> start_scan_error;
  std::vector<std::shared_ptr<SimPeripheral>> known;  // what "list peripherals" returns
  std::vector<std::string> advertising;               // ids heard once scanning starts

  awaitable<BleResult<AdapterState>> state() override;
  BleResult<std::shared_ptr<AdapterEventStream>> events() override;
  awaitable<BleResult<void>> start_scan() override;
  awaitable<BleResult<void>> stop_scan() override;
  awaitable<BleResult<std::vector<std::shared_ptr<Peripheral>>>> peripherals() override;

 private:
  std::vector<std::weak_ptr<AdapterEventStream>> streams_;
};

class SimManager : public BleManager {
 public:
  std::vector<std::shared_ptr<SimAdapter>> adapter_list;
  std::optional<std::string> list_error;
  BleClock::duration list_delay{0};  // how long listing the adapters takes
  int list_calls = 0;

  awaitable<BleResult<std::vector<std::shared_ptr<Adapter>>>> adapters() override;
};

// Characteristic tables of typical devices.
std::vector<Characteristic> heart_strap_characteristics(bool with_battery);
std::vector<Characteristic> trainer_characteristics(CharacteristicProperties control);

}  // namespace torvi::native_ble::sim
