/*
 * Simulates the Bluetooth stack in memory: a manager lists adapters, an adapter reports heard ids
 * and known peripherals, and a peripheral answers from preset values while recording what was
 * asked of it. Asynchronous operations first wait on the Bluetooth clock, then look at the knobs
 * and the link state, so a change made during the wait decides the result. Notifications and
 * adapter events travel through streams that the caller owns; the simulation keeps weak pointers
 * and skips streams already released. Failures come back as error strings in the result.
 */
#include "app/native_ble/ble_central_sim.hpp"

#include <chrono>

namespace torvi::native_ble::sim {

namespace {

// An error when the wait was cancelled: the operation then has no effect.
awaitable<boost::system::error_code> pause(BleClock::duration period) {
  BleTimer timer(co_await boost::asio::this_coro::executor);
  timer.expires_after(period);
  boost::system::error_code ec;
  // Redirecting the error makes a cancelled wait return a code here instead of throwing, so
  // callers can turn it into an ordinary failed result.
  co_await timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
  co_return ec;
}

std::string cancelled() { return "Operation was cancelled"; }

// Stands for no answer: a year on the Bluetooth clock, which in practice only cancellation ends.
constexpr auto forever = std::chrono::hours(24 * 365);

std::string full_uuid(std::string_view short_uuid) {
  // A four-character id is placed in the Bluetooth base UUID: "180d" becomes
  // "0000180d-0000-1000-8000-00805f9b34fb". Text of another length passes through unchanged.
  if (short_uuid.size() == 4) return "0000" + std::string(short_uuid) + "-0000-1000-8000-00805f9b34fb";
  return std::string(short_uuid);
}

}  // namespace

void SimPeripheral::drop() {
  connected_ = false;
  end_streams();
}

void SimPeripheral::end_streams() {
  for (auto& weak : streams_) {
    if (auto stream = weak.lock()) stream->close();
  }
  // Closed streams are forgotten, so a later connection delivers only to streams opened after it.
  streams_.clear();
}

void SimPeripheral::notify(const std::string& service, const std::string& characteristic,
                           std::vector<std::uint8_t> value) {
  if (!connected_) return;
  for (auto& weak : streams_) {
    // Each stream gets its own copy of the value, so it must not be moved from inside the loop.
    if (auto stream = weak.lock()) stream->push(Notification{service, characteristic, value});
  }
}

awaitable<BleResult<std::optional<PeripheralProperties>>> SimPeripheral::properties() {
  const boost::system::error_code waited = co_await pause(latency);
  if (waited) co_return std::unexpected(cancelled());
  co_return properties_;
}

awaitable<BleResult<void>> SimPeripheral::connect() {
  // Counted before the wait, so attempts that are cancelled, refused or never answered are
  // included.
  ++connect_calls_;
  const boost::system::error_code waited = co_await pause(latency);
  if (waited) co_return std::unexpected(cancelled());
  // Silence takes precedence over connect_error: with both set, the attempt hangs and the error is
  // not reported.
  if (!answering) {
    co_await pause(forever);
    co_return std::unexpected(cancelled());
  }
  if (connect_error) co_return std::unexpected(*connect_error);
  connected_ = true;
  co_return BleResult<void>{};
}

awaitable<BleResult<void>> SimPeripheral::discover_services() {
  const boost::system::error_code waited = co_await pause(latency);
  if (waited) co_return std::unexpected(cancelled());
  if (!connected_) co_return std::unexpected(std::string("Device not connected"));
  co_return BleResult<void>{};
}

BleResult<std::vector<Characteristic>> SimPeripheral::characteristics() { return characteristics_; }

BleResult<std::shared_ptr<NotificationStream>> SimPeripheral::notifications() {
  auto stream = std::make_shared<NotificationStream>();
  if (!connected_) {
    // Without a link the caller still gets a stream rather than an error, but one already closed
    // and not registered for delivery.
    stream->close();
  } else {
    streams_.push_back(stream);
  }
  return stream;
}

awaitable<BleResult<void>> SimPeripheral::subscribe(const Characteristic& characteristic) {
  const boost::system::error_code waited = co_await pause(latency);
  if (waited) co_return std::unexpected(cancelled());
  if (!connected_) co_return std::unexpected(std::string("Device not connected"));
  // Recorded only after the wait and the link check; subscribing twice to one UUID leaves two
  // entries.
  subscriptions_.push_back(characteristic.uuid);
  co_return BleResult<void>{};
}

awaitable<BleResult<std::vector<std::uint8_t>>> SimPeripheral::read(const Characteristic& characteristic) {
  const boost::system::error_code waited = co_await pause(latency);
  if (waited) co_return std::unexpected(cancelled());
  // Looked up after the wait by UUID alone, so characteristics with the same UUID in different
  // services share one value.
  auto it = read_values.find(characteristic.uuid);
  if (it == read_values.end()) co_return std::unexpected(std::string("Read not permitted"));
  co_return it->second;
}

awaitable<BleResult<void>> SimPeripheral::write(const Characteristic& characteristic,
                                                std::vector<std::uint8_t> value, WriteMode mode) {
  // Both delays add up: a latency of 50 ms and a write latency of 200 ms make a write take 250 ms.
  const boost::system::error_code waited = co_await pause(latency + write_latency);
  if (waited) co_return std::unexpected(cancelled());
  if (!connected_) co_return std::unexpected(std::string("Device not connected"));
  // Checked after the link, so a write on a dropped link does not use up a refusal. With
  // refused_writes at 2, two connected writes fail and the third is recorded.
  if (refused_writes > 0) {
    --refused_writes;
    co_return std::unexpected(std::string("Write refused"));
  }
  writes_.push_back(WrittenValue{characteristic.uuid, std::move(value), mode});
  co_return BleResult<void>{};
}

awaitable<BleResult<bool>> SimPeripheral::is_connected() {
  const boost::system::error_code waited = co_await pause(latency);
  if (waited) co_return std::unexpected(cancelled());
  // A silent device leaves the liveness check hanging too, even when the link is already down.
  if (!answering) {
    co_await pause(forever);
    co_return std::unexpected(cancelled());
  }
  co_return connected_;
}

awaitable<BleResult<void>> SimPeripheral::disconnect() {
  ++disconnect_calls_;
  const boost::system::error_code waited = co_await pause(latency);
  // A cancelled disconnect leaves the link and its streams as they were, though the call has been
  // counted.
  if (waited) co_return std::unexpected(cancelled());
  connected_ = false;
  end_streams();
  co_return BleResult<void>{};
}

awaitable<BleResult<AdapterState>> SimAdapter::state() {
  // Even a zero wait goes through the timer, so the coroutine suspends and the result never
  // arrives inline.
  const boost::system::error_code waited = co_await pause(BleClock::duration{0});
  if (waited) co_return std::unexpected(cancelled());
  if (state_error) co_return std::unexpected(*state_error);
  co_return power;
}

BleResult<std::shared_ptr<AdapterEventStream>> SimAdapter::events() {
  auto stream = std::make_shared<AdapterEventStream>();
  // Registration is what lets start_scan reach the stream, so events must be called before
  // scanning starts.
  streams_.push_back(stream);
  return stream;
}

awaitable<BleResult<void>> SimAdapter::start_scan() {
  const boost::system::error_code waited = co_await pause(BleClock::duration{0});
  if (waited) co_return std::unexpected(cancelled());
  if (start_scan_error) co_return std::unexpected(*start_scan_error);
  // Each open stream receives every advertised id once per call, in list order: two streams and
  // three ids give six events. Streams opened later do not get them.
  for (auto& weak : streams_) {
    if (auto stream = weak.lock()) {
      for (const std::string& id : advertising)
        stream->push(AdapterEvent{AdapterEvent::Kind::peripheral_heard, id});
    }
  }
  co_return BleResult<void>{};
}

awaitable<BleResult<void>> SimAdapter::stop_scan() {
  const boost::system::error_code waited = co_await pause(BleClock::duration{0});
  if (waited) co_return std::unexpected(cancelled());
  co_return BleResult<void>{};
}

awaitable<BleResult<std::vector<std::shared_ptr<Peripheral>>>> SimAdapter::peripherals() {
  const boost::system::error_code waited = co_await pause(BleClock::duration{0});
  if (waited) co_return std::unexpected(cancelled());
  // Built from iterators because a vector of derived pointers does not convert to one of base
  // pointers; the elements share ownership with the known list.
  co_return std::vector<std::shared_ptr<Peripheral>>(known.begin(), known.end());
}

awaitable<BleResult<std::vector<std::shared_ptr<Adapter>>>> SimManager::adapters() {
  ++list_calls;
  const boost::system::error_code waited = co_await pause(list_delay);
  if (waited) co_return std::unexpected(cancelled());
  // Checked after list_delay, so a failing listing takes as long as a successful one.
  if (list_error) co_return std::unexpected(*list_error);
  co_return std::vector<std::shared_ptr<Adapter>>(adapter_list.begin(), adapter_list.end());
}

std::vector<Characteristic> heart_strap_characteristics(bool with_battery) {
  std::vector<Characteristic> list{{full_uuid("180d"), full_uuid("2a37"), {.notify = true}}};
  // The battery entry is readable but does not notify, so its value comes from read_values under
  // the full UUID, not the short one.
  if (with_battery) list.push_back({full_uuid("180f"), full_uuid("2a19"), {.read = true}});
  return list;
}

// The caller chooses the properties of the last entry, so one table can stand for devices whose
// control characteristic accepts different kinds of write.
std::vector<Characteristic> trainer_characteristics(CharacteristicProperties control) {
  const std::string service = "6e40fec1-b5a3-f393-e0a9-e50e24dcca9e";
  return {
      {full_uuid("1826"), full_uuid("2ad2"), {.notify = true}},  // Indoor Bike Data, not in the table
      {service, "6e40fec2-b5a3-f393-e0a9-e50e24dcca9e", {.notify = true}},
      {service, "6e40fec3-b5a3-f393-e0a9-e50e24dcca9e", control},
  };
}

}  // namespace torvi::native_ble::sim
