/*
 * Opens the system's Bluetooth adapter on demand and runs scans, connects and disconnects on top
 * of it. Scanning and connecting both begin by obtaining a powered-on adapter; connecting then
 * starts a slot task and records its handle and channels in the bridge's connection map, from
 * which disconnecting takes them back to stop the task. The map is touched only under its async
 * lock, and an entry can outlive its task, so the code asks whether the task has finished instead
 * of relying on the entry's presence.
 */
#include "app/native_ble/bluetooth_bridge.hpp"

#include <set>

#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include "app/native_ble/slot_logic.hpp"
#include "app/support/log.hpp"

namespace torvi::native_ble {

namespace {

constexpr std::string_view log_target = "torvi::native_ble";

std::string access_error(std::string_view library_text) {
  return std::string(error_bluetooth_access_prefix) + std::string(library_text);
}

}  // namespace

// ---- adapter -----------------------------------------------------------------

std::shared_ptr<Adapter> BleCentral::cell() const {
  // Held just long enough to copy the pointer, so this plain mutex never spans an await.
  std::lock_guard lock(mutex_);
  return adapter_;
}

awaitable<BleResult<std::shared_ptr<Adapter>>> BleCentral::open_ble_adapter() {
  // The one deadline covers waiting for the permit, creating the manager, listing adapters and
  // reading the state. The result has two layers: an empty outer one means time ran out, while the
  // inner one carries the adapter or its own error text.
  auto opened = co_await with_deadline(open_within_deadline(), adapter_deadline);
  if (!opened) co_return std::unexpected(std::string(error_adapter_timeout));
  co_return std::move(*opened);
}

awaitable<BleResult<std::shared_ptr<Adapter>>> BleCentral::open_within_deadline() {
  // Once an adapter is stored, callers skip the permit and go straight to the state check below.
  std::shared_ptr<Adapter> adapter = cell();
  if (!adapter) {
    support::AsyncLockGuard permit = co_await permit_.lock();
    // Looked up again because another caller may have stored the adapter while this one waited for
    // the permit. Without this, both would go through the initialisation.
    adapter = cell();
    if (!adapter) {
      // The manager is used only under the permit. It is kept even if listing adapters then fails,
      // so the next attempt does not call the factory again.
      if (!manager_) {
        auto made = factory_();
        if (!made) co_return std::unexpected(access_error(made.error()));
        manager_ = std::move(*made);
      }
      auto listed = co_await manager_->adapters();
      if (!listed) co_return std::unexpected(access_error(listed.error()));
      if (listed->empty()) co_return std::unexpected(std::string(error_no_adapter));
      adapter = listed->front();
      // Stored before the power state is known, so an adapter that is switched off is still
      // remembered. The state is read afresh on each call, which lets a later attempt succeed once
      // the rider has turned Bluetooth on.
      std::lock_guard lock(mutex_);
      adapter_ = adapter;
    }
  }
  auto state = co_await adapter->state();
  if (!state) co_return std::unexpected(access_error(state.error()));
  switch (*state) {
    case AdapterState::powered_on:
      co_return adapter;
    case AdapterState::powered_off:
      co_return std::unexpected(std::string(error_adapter_off));
    case AdapterState::unknown:
      break;
  }
  co_return std::unexpected(std::string(error_adapter_not_ready));
}

// ---- bridge ------------------------------------------------------------------

std::shared_ptr<BluetoothBridge> make_bluetooth_bridge(boost::asio::any_io_executor executor,
                                                       boost::asio::any_io_executor disk, BleEventSink sink,
                                                       const std::filesystem::path& data_dir,
                                                       BleManagerFactory factory) {
  // Loaded while this function still holds the sole reference, so no task can see a partly filled
  // record.
  auto remembered = std::make_shared<RememberedDevices>();
  remembered->path = data_dir / remembered_devices_file_name;
  load_remembered_devices(*remembered);
  auto central = std::make_shared<BleCentral>(executor, std::move(factory));
  auto bridge =
      std::make_shared<BluetoothBridge>(executor, std::move(sink), std::move(remembered), std::move(central));
  // The devices' saves wait for each other on the file's lock: one at a
  // time, they never hold a thread of the disk's while another writes.
  bridge->disk = boost::asio::make_strand(disk);
  // The bridge's constructor set placeholders for the disk executor and the hold; both are
  // replaced before the bridge is returned. The executor is moved here, so the strand above has to
  // be made first.
  bridge->trainer_hold = std::make_shared<TrainerHold>(data_dir / trainer_hold_marker_name, std::move(disk));
  return bridge;
}

// ---- scan --------------------------------------------------------------------

namespace {

// The identifiers heard before the deadline or the end of the stream.
awaitable<std::set<std::string>> listen(AdapterEventStream& events, BleClock::duration window) {
  auto executor = co_await boost::asio::this_coro::executor;
  auto wakeup = std::make_shared<support::Wakeup>(executor);
  // Attached before the queue is first read; otherwise an event arriving between an empty read and
  // the attachment could go unsignalled.
  events.attach(wakeup);
  BleTimer timer(executor);
  const BleClock::time_point deadline = BleClock::now() + window;
  std::set<std::string> heard;
  // The time is checked again after each event, so a steady stream of advertisements cannot
  // stretch the scan beyond its window. Repeats from one device collapse in the set.
  while (BleClock::now() < deadline) {
    if (auto event = events.try_pop()) {
      if (event->kind == AdapterEvent::Kind::peripheral_heard) heard.insert(event->peripheral_id);
      continue;
    }
    // Checked only once the queue is empty, so events queued before the stream ended still count.
    if (events.ended()) break;
    co_await wait_for_wakeup(*wakeup, timer, deadline);
  }
  co_return heard;
}

}  // namespace

awaitable<BleResult<ScanResult>> run_ble_scan(std::shared_ptr<BluetoothBridge> bridge) {
  // A second scan is refused at once instead of queued. The guard lives until the coroutine
  // returns, so it also covers building the result.
  std::optional<support::AsyncLockGuard> scanning = bridge->scan_lock.try_lock();
  if (!scanning) co_return std::unexpected(std::string(error_scan_running));

  auto adapter = co_await bridge->central->open_ble_adapter();
  if (!adapter) co_return std::unexpected(adapter.error());

  // The stream is opened before scanning starts, so the first advertisements are not missed.
  auto events = (*adapter)->events();
  if (!events) co_return std::unexpected(events.error());
  auto started = co_await (*adapter)->start_scan();
  if (!started) co_return std::unexpected(started.error());
  TORVI_LOG(debug, log_target, "Bluetooth scan started", {"duration_ms", std::uint32_t{3000}});

  std::set<std::string> heard = co_await listen(**events, scan_window);
  events->reset();

  auto stopped = co_await (*adapter)->stop_scan();
  if (!stopped) co_return std::unexpected(stopped.error());
  auto peripherals = co_await (*adapter)->peripherals();
  if (!peripherals) co_return std::unexpected(peripherals.error());

  ScanResult result;
  for (const std::shared_ptr<Peripheral>& peripheral : *peripherals) {
    const std::string id = peripheral->id();
    // Keeps only devices heard during this window, whatever else the adapter lists.
    if (!heard.contains(id)) continue;
    auto properties = co_await peripheral->properties();
    // A failed read and absent properties both skip just this device; the scan goes on with the
    // rest.
    if (!properties || !*properties) continue;
    result.devices.push_back(ScannedDevice{
        .id = id,
        .name = device_display_name(*properties, id),
        .rssi = (*properties)->rssi,
        .slots = classify_ble_services((*properties)->services),
    });
  }

  // A copy of the running connections, taken so that the async lock is released before the
  // remembered-devices mutex is locked. Entries whose task has ended are left out.
  std::map<sensors::Slot, std::string> connected;
  {
    support::AsyncLockGuard lock = co_await bridge->connections_lock.lock();
    for (const auto& [slot, connection] : bridge->connections) {
      if (!connection.task.finished()) connected[slot] = connection.id;
    }
  }
  {
    std::lock_guard lock(bridge->remembered->mutex);
    recommend_devices(result, connected, bridge->remembered->map);
    sort_scanned_devices(result.devices);
    TORVI_LOG(debug, log_target, "Bluetooth scan completed", {"devices", result.devices.size()},
              {"recommended", result.recommended.size()});
  }
  co_return result;
}

// ---- connect and disconnect ----------------------------------------------------

awaitable<BleResult<void>> connect_ble_slot(std::shared_ptr<BluetoothBridge> bridge, sensors::Slot slot,
                                            std::string id) {
  // The adapter and the device are looked up before the connections lock is taken, so a slow
  // adapter does not hold up other users of the map.
  auto adapter = co_await bridge->central->open_ble_adapter();
  if (!adapter) co_return std::unexpected(adapter.error());
  auto peripherals = co_await (*adapter)->peripherals();
  if (!peripherals) co_return std::unexpected(peripherals.error());
  std::shared_ptr<Peripheral> peripheral;
  for (const auto& candidate : *peripherals) {
    if (candidate->id() == id) {
      peripheral = candidate;
      break;
    }
  }
  // Releases the other devices now; the coroutine frame would otherwise keep them alive through
  // the awaits below.
  peripherals->clear();
  if (!peripheral) co_return std::unexpected(std::string(error_device_unknown));

  // Held from the checks until the new entry is stored. If it were released in between, two
  // requests could both find the slot or the device free and start two tasks.
  support::AsyncLockGuard lock = co_await bridge->connections_lock.lock();
  for (const auto& [other_slot, connection] : bridge->connections) {
    if (connection.id == id && !connection.task.finished())
      co_return std::unexpected(std::string(error_device_in_use));
  }
  if (auto own = bridge->connections.find(slot);
      own != bridge->connections.end() && !own->second.task.finished()) {
    co_return std::unexpected(std::string(error_slot_in_use));
  }
  auto properties = co_await peripheral->properties();
  if (!properties) co_return std::unexpected(properties.error());
  std::string name = device_display_name(*properties, id);

  NewSlotChannels channels = make_slot_channels(bridge->executor);
  // Sent before the task is spawned, so the sink receives "connecting" ahead of anything the task
  // reports.
  emit_ble_status_event(bridge->sink, slot, name, sensors::SlotState::connecting, detail_connecting, false);
  TORVI_LOG(debug, log_target, "Bluetooth connection started", {"slot", sensors::slot_log_name(slot)});
  // The task gets the receiving ends of the channels and the map entry keeps the sending ends. The
  // id is copied here because it is moved into the entry afterwards.
  support::TaskHandle task = spawn_slot_connection(
      bridge->executor, SlotTaskInputs{
                            .device_id = id,
                            .device_name = name,
                            .peripheral = peripheral,
                            .sink = bridge->sink,
                            .can_control = channels.can_control,
                            .commands = std::move(channels.command_receiver),
                            .stop = std::move(channels.stop_receiver),
                            .remembered = bridge->remembered,
                            .disk = bridge->disk,
                            .slot = slot,
                            .hold = slot == sensors::Slot::trainer ? bridge->trainer_hold : nullptr,
                        });
  // This may overwrite an entry left by a finished task; the check above rules out replacing a
  // running one.
  bridge->connections.insert_or_assign(slot, SlotConnection{
                                                 .id = std::move(id),
                                                 .stop = std::move(channels.stop_sender),
                                                 .commands = std::move(channels.command_sender),
                                                 .can_control = channels.can_control,
                                                 .task = std::move(task),
                                             });
  co_return BleResult<void>{};
}

awaitable<void> disconnect_ble_slot(std::shared_ptr<BluetoothBridge> bridge, sensors::Slot slot) {
  // The entry is moved out of the map so that the lock can be released before waiting for the task
  // to end.
  std::optional<SlotConnection> entry;
  {
    support::AsyncLockGuard lock = co_await bridge->connections_lock.lock();
    auto it = bridge->connections.find(slot);
    if (it == bridge->connections.end()) co_return;
    entry.emplace(std::move(it->second));
    bridge->connections.erase(it);
  }
  TORVI_LOG(debug, log_target, "Bluetooth disconnect requested", {"slot", sensors::slot_log_name(slot)});
  // Must be read before the stop is sent: after the wait the task has finished in either case, and
  // the difference would be lost.
  const bool already_finished = entry->task.finished();
  entry->stop.send_stop();
  co_await entry->task.wait();
  // If the task had ended earlier, the idle status is sent from here; for a task that was still
  // running, this function sends none.
  if (already_finished)
    emit_ble_status_event(bridge->sink, slot, "", sensors::SlotState::idle, detail_idle, false);
  entry.reset();
}

}  // namespace torvi::native_ble
