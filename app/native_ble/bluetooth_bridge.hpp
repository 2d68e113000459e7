// The Bluetooth bridge: the shared record of the Bluetooth side, built once at
// start-up outside replay mode. It holds the event sink, the remembered
// devices, the scan lock, the `connections` map of running slot tasks, the
// trainer gate shared with the workout engine, the trainer's hold, and the
// process's adapter.
//
// Lock order when nested: `trainer_gate.lock`, then `connections_lock`, then
// whatever the event sink takes. The remembered-devices lock is an ordinary
// mutex never held across an await.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "app/native_ble/ble_central.hpp"
#include "app/native_ble/ble_event.hpp"
#include "app/native_ble/remembered_devices.hpp"
#include "app/native_ble/scan_ranking.hpp"
#include "app/native_ble/slot_connection.hpp"
#include "app/native_ble/trainer_hold.hpp"
#include "app/support/async_mutex.hpp"

namespace torvi::native_ble {

// Texts of the adapter failures, in their Linux meaning (BlueZ over D-Bus).
inline constexpr std::string_view error_adapter_timeout =
    "等待系统蓝牙超时。请确认蓝牙服务（bluetoothd）正在运行，再重试。";
inline constexpr std::string_view error_bluetooth_access_prefix = "无法访问系统蓝牙（BlueZ）· ";
inline constexpr std::string_view error_no_adapter = "系统没有找到可用的蓝牙适配器";
inline constexpr std::string_view error_adapter_off =
    "请先在系统设置中开启蓝牙（或运行 bluetoothctl power on）";
inline constexpr std::string_view error_adapter_not_ready =
    "系统蓝牙尚未就绪。请确认当前用户有权使用蓝牙（bluetooth 用户组或 D-Bus 策略），再重试。";
inline constexpr std::string_view error_scan_running = "蓝牙正在扫描，请稍后重试";
inline constexpr std::string_view error_device_unknown = "找不到这台设备，请重新扫描";
inline constexpr std::string_view error_device_in_use = "这台设备已经连接，请先断开原连接";
inline constexpr std::string_view error_slot_in_use = "请先断开该设备类型当前的连接";

inline constexpr std::chrono::seconds adapter_deadline{5};
inline constexpr std::chrono::seconds scan_window{3};

using BleManagerFactory = std::function<BleResult<std::shared_ptr<BleManager>>()>;

// The process's one adapter: empty until the first initialisation succeeds,
// then never replaced. Failures are not remembered.
class BleCentral {
 public:
  BleCentral(const boost::asio::any_io_executor& executor, BleManagerFactory factory)
      : permit_(executor), factory_(std::move(factory)) {}

  // The adapter, ready for use (powered on), or the error text for the rider.
  awaitable<BleResult<std::shared_ptr<Adapter>>> open_ble_adapter();

 private:
  awaitable<BleResult<std::shared_ptr<Adapter>>> open_within_deadline();
  std::shared_ptr<Adapter> cell() const;

  mutable std::mutex mutex_;
  std::shared_ptr<Adapter> adapter_;
  std::shared_ptr<BleManager> manager_;
  support::AsyncMutex permit_;
  BleManagerFactory factory_;
};

// What the workout engine shares with the device API, which must pass this
// gate before it changes the trainer's connection. Every field is read and
// written under `lock`.
struct TrainerGate {
  explicit TrainerGate(const boost::asio::any_io_executor& executor) : lock(executor) {}
  support::AsyncMutex lock;
  bool shutting_down = false;
  // True while the current engine is busy (pedaling, arming, running,
  // releasing or paused) or its release is unconfirmed: the trainer must not
  // change then, or the release it owes would go to no one.
  bool workout_holds_trainer = false;
};

struct BluetoothBridge {
  BluetoothBridge(boost::asio::any_io_executor executor_, BleEventSink sink_,
                  std::shared_ptr<RememberedDevices> remembered_, std::shared_ptr<BleCentral> central_)
      : executor(executor_),
        disk(executor_),
        trainer_hold(std::make_shared<TrainerHold>(std::filesystem::path(), executor_)),
        sink(std::move(sink_)),
        remembered(std::move(remembered_)),
        scan_lock(executor_),
        connections_lock(executor_),
        trainer_gate(executor_),
        central(std::move(central_)) {}

  boost::asio::any_io_executor executor;  // where scans and slot tasks run
  boost::asio::any_io_executor disk;      // where the device files are written, off the Bluetooth thread
  // Whether the trainer owes a release; given to the trainer slot's task.
  std::shared_ptr<TrainerHold> trainer_hold;
  BleEventSink sink;
  std::shared_ptr<RememberedDevices> remembered;
  support::AsyncMutex scan_lock;
  support::AsyncMutex connections_lock;
  std::map<sensors::Slot, SlotConnection> connections;  // under connections_lock
  TrainerGate trainer_gate;
  std::shared_ptr<BleCentral> central;
};

// Start-up: reads "bluetooth-devices.json" in the data directory (any failure
// gives no remembered devices), finds the trainer control marker an unclean
// exit left there, and builds the bridge. The marker and the remembered
// devices are written on `disk` (threads that do disk work only), the
// devices one at a time.
std::shared_ptr<BluetoothBridge> make_bluetooth_bridge(boost::asio::any_io_executor executor,
                                                       boost::asio::any_io_executor disk, BleEventSink sink,
                                                       const std::filesystem::path& data_dir,
                                                       BleManagerFactory factory);

// The platform backend chosen at build time.
BleResult<std::shared_ptr<BleManager>> make_platform_ble_manager(boost::asio::any_io_executor executor);

// The 3-second scan behind the device dialog.
awaitable<BleResult<ScanResult>> run_ble_scan(std::shared_ptr<BluetoothBridge> bridge);

// Starts the slot's connection task for a scanned device (the caller holds
// the trainer gate's lock when the slot is the trainer).
awaitable<BleResult<void>> connect_ble_slot(std::shared_ptr<BluetoothBridge> bridge, sensors::Slot slot,
                                            std::string id);

// Stops the slot's task, if any, and returns once it has ended.
awaitable<void> disconnect_ble_slot(std::shared_ptr<BluetoothBridge> bridge, sensors::Slot slot);

}  // namespace torvi::native_ble
