// The BLE central interface of this program: the few operations the scan, the
// device API and the slot connection tasks need of the platform's Bluetooth
// stack. A backend chosen at build time implements it (BlueZ over D-Bus on
// Linux); a simulated backend with a canned GATT table serves the timing tests.
//
// Every operation may fail with the library's own error text, which callers
// pass on unchanged. UUIDs are 36-character lower-case hyphenated texts.
// Asynchronous operations honour per-operation cancellation, so a deadline or
// a stop request can abandon them.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "app/native_ble/ble_clock.hpp"
#include "app/support/async_event.hpp"

namespace torvi::native_ble {

template <class T>
using BleResult = std::expected<T, std::string>;

enum class AdapterState : std::uint8_t { powered_on, powered_off, unknown };

struct PeripheralProperties {
  std::optional<std::string> advertisement_name;
  std::optional<std::string> local_name;
  std::optional<std::int16_t> rssi;
  std::vector<std::string> services;  // advertised service UUIDs
};

struct CharacteristicProperties {
  bool read = false;
  bool write_without_response = false;
  bool write = false;
  bool notify = false;
  bool indicate = false;
};

struct Characteristic {
  std::string service;  // UUID of the service it belongs to
  std::string uuid;
  CharacteristicProperties properties;
  std::string handle;  // the backend's own reference to it (BlueZ: its object path)
};

struct Notification {
  std::string service;
  std::string characteristic;
  std::vector<std::uint8_t> value;
};

enum class WriteMode : std::uint8_t { with_response, without_response };

using NotificationStream = support::EventQueue<Notification>;

class Peripheral {
 public:
  virtual ~Peripheral() = default;
  // Stable for the life of the process; the form scans list and connects compare.
  virtual std::string id() const = 0;
  // Nothing when the platform holds no properties for it.
  virtual awaitable<BleResult<std::optional<PeripheralProperties>>> properties() = 0;
  virtual awaitable<BleResult<void>> connect() = 0;
  virtual awaitable<BleResult<void>> discover_services() = 0;
  // The characteristics of every discovered service.
  virtual BleResult<std::vector<Characteristic>> characteristics() = 0;
  // A fresh stream of every value notification from now on; it ends when the
  // link goes down.
  virtual BleResult<std::shared_ptr<NotificationStream>> notifications() = 0;
  virtual awaitable<BleResult<void>> subscribe(const Characteristic& characteristic) = 0;
  virtual awaitable<BleResult<std::vector<std::uint8_t>>> read(const Characteristic& characteristic) = 0;
  virtual awaitable<BleResult<void>> write(const Characteristic& characteristic,
                                           std::vector<std::uint8_t> value, WriteMode mode) = 0;
  virtual awaitable<BleResult<bool>> is_connected() = 0;
  virtual awaitable<BleResult<void>> disconnect() = 0;
};

// What a scan listens to: a peripheral was heard (discovered, updated,
// connected, advertised data, new signal strength) or something that names no
// heard peripheral (a disconnection, changed services, the adapter's state).
struct AdapterEvent {
  enum class Kind : std::uint8_t { peripheral_heard, other };
  Kind kind = Kind::other;
  std::string peripheral_id;
};

using AdapterEventStream = support::EventQueue<AdapterEvent>;

class Adapter {
 public:
  virtual ~Adapter() = default;
  virtual awaitable<BleResult<AdapterState>> state() = 0;
  virtual BleResult<std::shared_ptr<AdapterEventStream>> events() = 0;
  // Scanning with an empty service filter.
  virtual awaitable<BleResult<void>> start_scan() = 0;
  virtual awaitable<BleResult<void>> stop_scan() = 0;
  virtual awaitable<BleResult<std::vector<std::shared_ptr<Peripheral>>>> peripherals() = 0;
};

class BleManager {
 public:
  virtual ~BleManager() = default;
  virtual awaitable<BleResult<std::vector<std::shared_ptr<Adapter>>>> adapters() = 0;
};

}  // namespace torvi::native_ble
