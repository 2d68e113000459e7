// The BlueZ backend of the BLE central interface: org.bluez over the D-Bus
// system bus, through sdbus-c++, inside the program's Asio event loop.
//
// No thread of its own and no blocking call on the I/O threads after start-up:
// the bus connection's descriptor is watched by Asio, every method call is
// asynchronous, and the replies and signals are processed by `pump` on one
// strand. The object tree of org.bluez (adapters, devices, GATT services and
// characteristics) is mirrored into plain records from GetManagedObjects and
// the InterfacesAdded, InterfacesRemoved and PropertiesChanged signals;
// characteristics are found by UUID under the device once ServicesResolved is
// true, never by a guessed object path.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <set>

#include <sdbus-c++/sdbus-c++.h>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "app/native_ble/bluetooth_bridge.hpp"
#include "app/support/ascii.hpp"
#include "app/support/log.hpp"

namespace torvi::native_ble {

namespace {

namespace asio = boost::asio;

constexpr const char* bluez_name = "org.bluez";
constexpr const char* object_manager = "org.freedesktop.DBus.ObjectManager";
constexpr const char* properties_iface = "org.freedesktop.DBus.Properties";
constexpr const char* adapter_iface = "org.bluez.Adapter1";
constexpr const char* device_iface = "org.bluez.Device1";
constexpr const char* service_iface = "org.bluez.GattService1";
constexpr const char* characteristic_iface = "org.bluez.GattCharacteristic1";

using Properties = std::map<std::string, sdbus::Variant>;
using InterfaceMap = std::map<std::string, Properties>;

// BlueZ may send an error without a message; the D-Bus error name then stands in, so the text
// passed on still tells something.
std::string error_text(const sdbus::Error& error) {
  std::string message = error.getMessage();
  return message.empty() ? error.getName() : message;
}

// None when the variant holds another type, so a property of an unexpected type becomes a case to
// handle and not an exception out of `get`.
template <class T>
std::optional<T> variant_value(const sdbus::Variant& value) {
  if (!value.containsValueOfType<T>()) return std::nullopt;
  return value.get<T>();
}

// True for a strict descendant. The check for the slash keeps siblings apart: with parent
// `/org/bluez/hci1`, the path `/org/bluez/hci10/dev_X` shares all 15 characters, but its next one
// is `0`, so it is refused.
bool starts_with_path(std::string_view path, std::string_view parent) {
  return path.size() > parent.size() && path.substr(0, parent.size()) == parent && path[parent.size()] == '/';
}

// ---- the mirrored object tree ------------------------------------------------

struct AdapterRecord {};

// What the mirror knows of one device, kept in `Bus::devices` under its object path. Signals carry
// just some of the properties, so a field keeps its value until `apply_device` sees that property
// again.
struct DeviceRecord {
  // Object path of the owning adapter; empty until an Adapter property has been seen, which
  // `BluezAdapter::peripherals` allows for.
  std::string adapter;
  std::string address;
  std::optional<std::string> name;
  std::optional<std::int16_t> rssi;
  std::vector<std::string> uuids;
  bool connected = false;
  bool services_resolved = false;
};

struct ServiceRecord {
  std::string uuid;
  // Object path of the parent device, not its address; compared with `BluezPeripheral::path_`.
  std::string device;
};

// Holds no device of its own: the owner is found in two steps, `service` as a key into
// `Bus::services`, then that record's `device`.
struct CharacteristicRecord {
  std::string uuid;
  std::string service;
  std::vector<std::string> flags;
};

// Device properties whose change means the device was heard advertising.
bool is_advertising_property(const std::string& name) {
  return name == "RSSI" || name == "ManufacturerData" || name == "ServiceData" || name == "UUIDs" ||
         name == "Name" || name == "Alias" || name == "TxPower";
}

// Merges one property into the record; names it does not know are ignored. A value of the wrong
// type leaves Adapter, Address and UUIDs as they were, empties Name and RSSI, and sets the two
// flags to false. The callers hold the Bus mutex.
void apply_device(DeviceRecord& device, const std::string& name, const sdbus::Variant& value) {
  if (name == "Adapter") {
    if (auto v = variant_value<sdbus::ObjectPath>(value)) device.adapter = *v;
  } else if (name == "Address") {
    if (auto v = variant_value<std::string>(value)) device.address = *v;
  } else if (name == "Name") {
    device.name = variant_value<std::string>(value);
  } else if (name == "RSSI") {
    device.rssi = variant_value<std::int16_t>(value);
  } else if (name == "UUIDs") {
    if (auto v = variant_value<std::vector<std::string>>(value)) {
      // The property carries the whole list, so it replaces the old one; lower case is what the
      // interface promises for UUIDs.
      device.uuids.clear();
      for (auto& uuid : *v) device.uuids.push_back(ascii_lowercase(uuid));
    }
  } else if (name == "Connected") {
    device.connected = variant_value<bool>(value).value_or(false);
  } else if (name == "ServicesResolved") {
    device.services_resolved = variant_value<bool>(value).value_or(false);
  }
}

class Bus;

// One asynchronous method call: completes once, with the reply, an error, or
// cancellation, on the caller's executor.
template <class Handler, class T>
class PendingCall : public std::enable_shared_from_this<PendingCall<Handler, T>> {
 public:
  // `handler_` doubles as the state: while it holds a value the call is open, and once it is empty
  // the call has completed.
  explicit PendingCall(Handler handler) : handler_(std::move(handler)) {}

  // Must run after the object is owned by a shared_ptr, since `weak_from_this` yields nothing
  // before that. The slot keeps a weak reference, so an armed cancellation does not prolong the
  // call's life.
  template <class Strand>
  void arm_cancellation(const Strand& strand) {
    auto slot = asio::get_associated_cancellation_slot(*handler_);
    if (!slot.is_connected()) return;
    std::weak_ptr<PendingCall> weak = this->weak_from_this();
    slot.assign([weak, strand](asio::cancellation_type) {
      // Completing through the strand takes it out of the emitting call; `complete` clears this
      // very slot, which would destroy the handler while it runs.
      asio::post(strand, [weak] {
        if (auto self = weak.lock()) self->complete(std::unexpected(std::string("Operation was cancelled")));
      });
    });
  }
  // Lets a call that was cancelled while still queued on the strand be dropped before it is sent.
  bool done() {
    std::lock_guard lock(mutex_);
    return !handler_;
  }
  // The first result wins. A reply that arrives after a cancellation, or a cancellation after the
  // reply, finds `handler_` empty and is discarded, so the awaiting coroutine is resumed once.
  void complete(BleResult<T> result) {
    std::optional<Handler> handler;
    {
      std::lock_guard lock(mutex_);
      if (!handler_) return;
      handler.emplace(std::move(*handler_));
      handler_.reset();
    }
    // The slot belongs to the caller and may serve its next operation, so this call's handler is
    // taken out before the completion can run.
    asio::get_associated_cancellation_slot(*handler).clear();
    // Read before the handler is moved into the lambda below. Posting, not calling, keeps the
    // caller's code out of the D-Bus callback and off this stack.
    auto executor = asio::get_associated_executor(*handler);
    asio::post(executor,
               [h = std::move(*handler), r = std::move(result)]() mutable { std::move(h)(std::move(r)); });
  }

 private:
  std::mutex mutex_;
  std::optional<Handler> handler_;
};

// Shared by the manager, its adapters and its peripherals. Two kinds of protection apply: the
// connection, the proxies, the descriptor and the timer are used on `strand_` once `open` has
// returned, while the mirror and the three waiter lists are guarded by `mutex` because coroutines
// on other executors read or extend them. The mutex is not recursive, so helpers that lock it are
// called after it is released.
class Bus : public std::enable_shared_from_this<Bus> {
 public:
  Bus(asio::any_io_executor executor, std::unique_ptr<sdbus::IConnection> connection)
      : executor_(executor),
        strand_(asio::make_strand(executor)),
        connection_(std::move(connection)),
        descriptor_(strand_),
        timer_(strand_) {}

  // Connects to the system bus (DBUS_SYSTEM_BUS_ADDRESS when set).
  static BleResult<std::shared_ptr<Bus>> open(asio::any_io_executor executor) {
    std::shared_ptr<Bus> bus;
    try {
      // Subscribing is a separate step after construction because `subscribe` needs
      // `weak_from_this`, which works once a shared_ptr owns the Bus.
      bus = std::make_shared<Bus>(executor, sdbus::createSystemBusConnection());
      // The matches are in place before the first GetManagedObjects is sent, so a change that
      // follows that snapshot arrives as a signal.
      bus->subscribe();
    } catch (const sdbus::Error& error) {
      return std::unexpected(error_text(error));
    }
    // The stream descriptor closes what it is given and the connection closes its own descriptor;
    // a duplicate gives each one its own to close.
    const int fd = ::fcntl(bus->connection_->getEventLoopPollData().fd, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return std::unexpected(std::string("cannot watch the D-Bus connection"));
    bus->descriptor_.assign(fd);
    // The first `pump` starts the loop and handles what the connection has already queued. Later
    // rounds are started by the waits that `pump` arms and by `call`.
    asio::post(bus->strand_, [bus] { bus->pump(); });
    return bus;
  }

  // `read_error` turns an error answer into a result; none: its text.
  template <class T>
  awaitable<BleResult<T>> call(std::string path, std::string iface, std::string method,
                               std::function<void(sdbus::MethodCall&)> fill,
                               std::function<BleResult<T>(sdbus::MethodReply&)> parse,
                               std::function<BleResult<T>(const sdbus::Error&)> read_error = nullptr) {
    // The path of a call: the initiation hops to the strand and sends; the reply callback runs
    // inside `pump`, parses there, and `complete` posts the result to the awaiting coroutine's
    // executor. `parse` and `read_error` therefore run on the strand, not on the caller's
    // executor.
    auto self = shared_from_this();
    auto initiation = [self, path = std::move(path), iface = std::move(iface), method = std::move(method),
                       fill = std::move(fill), parse = std::move(parse),
                       read_error = std::move(read_error)](auto handler) mutable {
      using Op = PendingCall<decltype(handler), T>;
      auto op = std::make_shared<Op>(std::move(handler));
      // Armed before the post, so a cancellation that comes while the call waits its turn is
      // already noticed by the `done` check.
      op->arm_cancellation(self->strand_);
      asio::post(self->strand_, [self, op, path, iface, method, fill, parse, read_error]() {
        if (op->done()) return;
        try {
          sdbus::IProxy& proxy = self->proxy(path);
          sdbus::MethodCall message = proxy.createMethodCall(iface, method);
          // A null `fill` means a method without arguments, such as Connect.
          if (fill) fill(message);
          proxy.callMethod(
              message, [op, parse, read_error](sdbus::MethodReply& reply, const sdbus::Error* error) {
                if (error != nullptr) {
                  // `read_error` may turn an error into a success, as `connect_refused` does;
                  // without it the error text becomes the result.
                  op->complete(read_error ? read_error(*error) : std::unexpected(error_text(*error)));
                  return;
                }
                // Reading a reply whose signature differs from the expected one throws; caught
                // here, it fails this call alone and does not unwind into `pump`.
                try {
                  op->complete(parse(reply));
                } catch (const sdbus::Error& e) {
                  op->complete(std::unexpected(error_text(e)));
                }
              });
        } catch (const sdbus::Error& error) {
          // Reached when the proxy or message cannot be made or the send fails; no reply will
          // follow, so the call is completed here.
          op->complete(std::unexpected(error_text(error)));
        }
        // A new call may leave unsent bytes and brings a reply timeout of its own; pumping again
        // reads the fresh poll data and arms the waits for both.
        self->pump();
      });
    };
    co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(BleResult<T>)>(
        std::move(initiation), asio::use_awaitable);
  }

  // ---- the mirror, read under the lock
  std::mutex mutex;
  // The four maps are keyed by D-Bus object path. Hold `mutex` while using them and copy out what
  // is needed, since a signal may erase a record once the lock is gone.
  std::map<std::string, AdapterRecord> adapters;
  std::map<std::string, DeviceRecord> devices;
  std::map<std::string, ServiceRecord> services;
  std::map<std::string, CharacteristicRecord> characteristics;

  // Wakes every registered waiter after any change of the mirror.
  void add_change_waiter(const std::shared_ptr<support::Wakeup>& wakeup) {
    // Kept weakly: the waiter lives as long as its owner holds the shared_ptr, and `changed` drops
    // it afterwards.
    std::lock_guard lock(mutex);
    change_waiters_.push_back(wakeup);
  }
  void add_scan_stream(const std::string& adapter, const std::shared_ptr<AdapterEventStream>& stream) {
    // Filed under the adapter's object path. The caller must keep the stream, since the Bus does
    // not own it.
    std::lock_guard lock(mutex);
    scan_streams_.emplace_back(adapter, stream);
  }
  void add_notification_stream(const std::string& device, const std::shared_ptr<NotificationStream>& stream) {
    // Filed under the device's object path, so one signal can reach several streams of the same
    // device.
    std::lock_guard lock(mutex);
    notification_streams_.emplace_back(device, stream);
  }

  // Replaces the mirror with a GetManagedObjects reply (on the strand).
  void load(std::map<sdbus::ObjectPath, InterfaceMap>& objects) {
    {
      // Clearing first drops objects that are missing from the new reply. The lock ends here
      // because `add_interfaces` takes it again for each object.
      std::lock_guard lock(mutex);
      adapters.clear();
      devices.clear();
      services.clear();
      characteristics.clear();
    }
    // Going through the signal's own route also reports each device in the reply as heard to the
    // scan streams of its adapter.
    for (auto& [path, interfaces] : objects) add_interfaces(path, interfaces);
  }

  // Call on the strand: `proxies_` is not covered by `mutex`. A proxy is made at the first call to
  // its path and kept for later ones.
  sdbus::IProxy& proxy(const std::string& path) {
    auto it = proxies_.find(path);
    if (it == proxies_.end()) {
      it = proxies_.emplace(path, sdbus::createProxy(*connection_, bluez_name, path)).first;
    }
    return *it->second;
  }

 private:
  void subscribe() {
    // The callbacks are stored with a connection that this Bus owns; a strong pointer in them
    // would be a cycle that keeps the Bus alive for good.
    auto weak = weak_from_this();
    // Names no member, so both InterfacesAdded and InterfacesRemoved arrive at
    // `on_object_manager`, which tells them apart.
    const std::string rule_om =
        std::string("type='signal',sender='") + bluez_name + "',interface='" + object_manager + "'";
    const std::string rule_props = std::string("type='signal',sender='") + bluez_name + "',interface='" +
                                   properties_iface + "',member='PropertiesChanged'";
    // The returned slot must be kept: destroying it removes the match.
    matches_.push_back(connection_->addMatch(rule_om, [weak](sdbus::Message& message) {
      if (auto self = weak.lock()) self->on_object_manager(message);
    }));
    matches_.push_back(connection_->addMatch(rule_props, [weak](sdbus::Message& message) {
      if (auto self = weak.lock()) self->on_properties_changed(message);
    }));
  }

  // Processes whatever the connection has, then waits for its descriptor or
  // its timeout again. Runs on the strand.
  void pump() {
    try {
      // Drains until nothing is left. Messages already read into the connection's buffer do not
      // make the descriptor readable again, so stopping early could leave them lying until new
      // traffic comes.
      while (connection_->processPendingRequest()) {
      }
    } catch (const sdbus::Error& error) {
      TORVI_LOG(warn, "torvi::native_ble", "D-Bus processing failed", {"error", error_text(error)});
    }
    // Asked after the processing, because handling messages changes which events and which timeout
    // the connection wants.
    sdbus::IConnection::PollData poll = connection_->getEventLoopPollData();
    auto self = shared_from_this();
    // `pump` is entered from calls, waits and the timer alike; the flag keeps a single read wait
    // outstanding however often that happens.
    if (!reading_) {
      reading_ = true;
      descriptor_.async_wait(asio::posix::descriptor_base::wait_read,
                             asio::bind_executor(strand_, [self](boost::system::error_code ec) {
                               // Reset before `pump` so that it can arm the next wait. With an
                               // error, such as a cancelled wait, the chain ends here.
                               self->reading_ = false;
                               if (!ec) self->pump();
                             }));
    }
    // Waited for just while the connection has output pending; a socket is writable nearly all the
    // time, so an unconditional wait would spin.
    if ((poll.events & POLLOUT) != 0 && !writing_) {
      writing_ = true;
      descriptor_.async_wait(asio::posix::descriptor_base::wait_write,
                             asio::bind_executor(strand_, [self](boost::system::error_code ec) {
                               self->writing_ = false;
                               if (!ec) self->pump();
                             }));
    }
    if (auto timeout = poll.getRelativeTimeout()) {
      // Setting a new expiry cancels the earlier wait, whose handler then gets an error and does
      // nothing, so the latest timeout alone counts.
      timer_.expires_after(*timeout);
      timer_.async_wait(asio::bind_executor(strand_, [self](boost::system::error_code ec) {
        if (!ec) self->pump();
      }));
    }
  }

  // Merges interfaces into the mirror, for both a loaded snapshot and an InterfacesAdded signal.
  // An object may already be known, in which case the given properties update its record;
  // interfaces other than the four handled are skipped.
  void add_interfaces(const std::string& path, InterfaceMap& interfaces) {
    // Collected under the lock and reported after it, because `heard` locks the same mutex.
    std::vector<std::string> heard_by;  // adapters whose scans hear this device
    std::string address;
    {
      std::lock_guard lock(mutex);
      for (auto& [iface, properties] : interfaces) {
        if (iface == adapter_iface) {
          adapters[path] = AdapterRecord{};
        } else if (iface == device_iface) {
          DeviceRecord& device = devices[path];
          for (auto& [name, value] : properties) apply_device(device, name, value);
          heard_by.push_back(device.adapter);
          address = device.address;
        } else if (iface == service_iface) {
          ServiceRecord& service = services[path];
          if (auto it = properties.find("UUID"); it != properties.end()) {
            service.uuid = ascii_lowercase(variant_value<std::string>(it->second).value_or(""));
          }
          if (auto it = properties.find("Device"); it != properties.end()) {
            // A value of the wrong type gives an empty path, which matches no device, so the
            // service stays out of every characteristic list.
            service.device = variant_value<sdbus::ObjectPath>(it->second).value_or(sdbus::ObjectPath{});
          }
        } else if (iface == characteristic_iface) {
          CharacteristicRecord& characteristic = characteristics[path];
          if (auto it = properties.find("UUID"); it != properties.end()) {
            characteristic.uuid = ascii_lowercase(variant_value<std::string>(it->second).value_or(""));
          }
          if (auto it = properties.find("Service"); it != properties.end()) {
            characteristic.service =
                variant_value<sdbus::ObjectPath>(it->second).value_or(sdbus::ObjectPath{});
          }
          if (auto it = properties.find("Flags"); it != properties.end()) {
            characteristic.flags =
                variant_value<std::vector<std::string>>(it->second).value_or(std::vector<std::string>{});
          }
        }
      }
    }
    for (const std::string& adapter : heard_by) heard(adapter, address);
    changed();
  }

  // Runs inside `pump`. For a removal the signal lists interfaces, not whole objects, so each one
  // erases from its own map.
  void on_object_manager(sdbus::Message& message) {
    const std::string member = message.getMemberName();
    if (member == "InterfacesAdded") {
      sdbus::ObjectPath path;
      InterfaceMap interfaces;
      message >> path >> interfaces;
      add_interfaces(path, interfaces);
    } else if (member == "InterfacesRemoved") {
      sdbus::ObjectPath path;
      std::vector<std::string> removed;
      message >> path >> removed;
      bool device_gone = false;
      {
        std::lock_guard lock(mutex);
        for (const std::string& iface : removed) {
          if (iface == adapter_iface) adapters.erase(path);
          // True just when the device was mirrored; its notification streams are then ended after
          // the lock is released.
          if (iface == device_iface) device_gone = devices.erase(path) > 0;
          if (iface == service_iface) services.erase(path);
          if (iface == characteristic_iface) characteristics.erase(path);
        }
      }
      if (device_gone) end_notifications(path);
      changed();
    }
  }

  // Example for a device: `{RSSI: -60}` reports it to the scans; `{Connected: true}` does so too;
  // `{Connected: false, ServicesResolved: false}` updates both flags and ends its notification
  // streams.
  void on_properties_changed(sdbus::Message& message) {
    const std::string path = message.getPath();
    std::string iface;
    Properties changed_properties;
    message >> iface >> changed_properties;
    if (iface == device_iface) {
      bool was_heard = false;
      bool went_down = false;
      std::string adapter;
      std::string address;
      {
        std::lock_guard lock(mutex);
        auto it = devices.find(path);
        // A device without a record is skipped; creating one from a partial change would give it
        // neither address nor adapter.
        if (it == devices.end()) return;
        for (auto& [name, value] : changed_properties) {
          apply_device(it->second, name, value);
          if (is_advertising_property(name)) was_heard = true;
          if (name == "Connected") {
            const bool up = variant_value<bool>(value).value_or(false);
            if (up)
              was_heard = true;
            else
              went_down = true;
          }
        }
        // Copied while locked, as the record must not be touched once the lock is released.
        adapter = it->second.adapter;
        address = it->second.address;
      }
      if (was_heard) heard(adapter, address);
      if (went_down) end_notifications(path);
    } else if (iface == characteristic_iface) {
      // BlueZ delivers a notification as a change of the characteristic's Value. A change without
      // it, such as Notifying, is no notification and ends here.
      auto value_it = changed_properties.find("Value");
      if (value_it == changed_properties.end()) return;
      auto value = variant_value<std::vector<std::uint8_t>>(value_it->second);
      if (!value) return;
      std::vector<std::shared_ptr<NotificationStream>> targets;
      Notification note;
      {
        std::lock_guard lock(mutex);
        // The signal names just the characteristic's path; its UUID, its service's UUID and the
        // device come from the mirror. If a link of that chain is missing, the value is dropped.
        auto c = characteristics.find(path);
        if (c == characteristics.end()) return;
        auto s = services.find(c->second.service);
        if (s == services.end()) return;
        note = Notification{s->second.uuid, c->second.uuid, std::move(*value)};
        std::erase_if(notification_streams_, [](const auto& entry) { return entry.second.expired(); });
        for (auto& [device, weak] : notification_streams_) {
          if (device != s->second.device) continue;
          if (auto stream = weak.lock()) targets.push_back(stream);
        }
      }
      // Pushed without the mirror lock, which keeps the stream's own locking and the reader's
      // wake-up outside it. The shared pointers in `targets` keep the streams alive meanwhile.
      for (auto& stream : targets) stream->push(note);
    } else if (iface == adapter_iface) {
      // Nothing the scans rely on; the state is asked afresh on every open.
    }
    changed();
  }

  // `adapter` is an object path, but the event carries the device's address, the same text
  // `BluezPeripheral::id` returns, so a scan can match the two.
  void heard(const std::string& adapter, const std::string& address) {
    std::vector<std::shared_ptr<AdapterEventStream>> targets;
    {
      std::lock_guard lock(mutex);
      std::erase_if(scan_streams_, [](const auto& entry) { return entry.second.expired(); });
      for (auto& [owner, weak] : scan_streams_) {
        if (owner != adapter) continue;
        if (auto stream = weak.lock()) targets.push_back(stream);
      }
    }
    for (auto& stream : targets) stream->push(AdapterEvent{AdapterEvent::Kind::peripheral_heard, address});
  }

  // The predicate does two jobs in one pass: entries of this device are collected and removed,
  // while those of other devices go only if expired. After a reconnection the caller needs a new
  // stream from `notifications`.
  void end_notifications(const std::string& device) {
    std::vector<std::shared_ptr<NotificationStream>> targets;
    {
      std::lock_guard lock(mutex);
      std::erase_if(notification_streams_, [&](const auto& entry) {
        if (entry.first != device) return entry.second.expired();
        if (auto stream = entry.second.lock()) targets.push_back(stream);
        return true;
      });
    }
    for (auto& stream : targets) stream->close();
  }

  // Says that something changed, not what; a woken waiter has to look at the mirror again. Dead
  // waiters are dropped along the way.
  void changed() {
    std::vector<std::shared_ptr<support::Wakeup>> waiters;
    {
      std::lock_guard lock(mutex);
      std::erase_if(change_waiters_, [](const auto& weak) { return weak.expired(); });
      for (auto& weak : change_waiters_) {
        if (auto wakeup = weak.lock()) waiters.push_back(wakeup);
      }
    }
    for (auto& wakeup : waiters) wakeup->notify();
  }

  asio::any_io_executor executor_;
  asio::strand<asio::any_io_executor> strand_;
  std::unique_ptr<sdbus::IConnection> connection_;
  // Owns the duplicate made in `open`, not the connection's own descriptor.
  asio::posix::stream_descriptor descriptor_;
  asio::steady_timer timer_;
  // This flag and `writing_` are read and changed on the strand alone, so they need no lock.
  bool reading_ = false;
  bool writing_ = false;
  // The proxies and `matches_` are declared after `connection_` and so are destroyed before the
  // connection they use.
  std::map<std::string, std::unique_ptr<sdbus::IProxy>> proxies_;
  std::vector<sdbus::Slot> matches_;
  std::vector<std::weak_ptr<support::Wakeup>> change_waiters_;
  std::vector<std::pair<std::string, std::weak_ptr<AdapterEventStream>>> scan_streams_;
  std::vector<std::pair<std::string, std::weak_ptr<NotificationStream>>> notification_streams_;
};

BleResult<void> no_result(sdbus::MethodReply&) { return {}; }

// BlueZ answers a Connect with an error while the link is already up (left so
// by a run that was killed) or while a connection is under way; either is a
// connection once the device shows the link up.
enum class ConnectAnswer : std::uint8_t { connected, link_up_or_coming };

BleResult<ConnectAnswer> connect_answered(sdbus::MethodReply&) { return ConnectAnswer::connected; }

// Turns the two harmless refusals into a value, so `connect` goes on to watch the mirror; other
// errors end it with their text.
BleResult<ConnectAnswer> connect_refused(const sdbus::Error& error) {
  const std::string& name = error.getName();
  if (name == "org.bluez.Error.AlreadyConnected" || name == "org.bluez.Error.InProgress") {
    TORVI_LOG(debug, "torvi::native_ble", "Connect answered while the link is up or coming up",
              {"answer", name});
    return ConnectAnswer::link_up_or_coming;
  }
  return std::unexpected(error_text(error));
}

using DeviceVerdict = std::optional<BleResult<void>>;

// Properties.Get wraps its answer in a variant. Another type inside is an error that names the
// D-Bus signature found: a string where a bool is expected gives `unexpected property type s`.
template <class T>
std::function<BleResult<T>(sdbus::MethodReply&)> read_variant_of() {
  return [](sdbus::MethodReply& reply) -> BleResult<T> {
    sdbus::Variant value;
    reply >> value;
    auto v = variant_value<T>(value);
    if (!v) return std::unexpected(std::string("unexpected property type ") + value.peekValueType());
    return *v;
  };
}

// Properties.Get takes the interface first and the property name second.
std::function<void(sdbus::MethodCall&)> property_args(std::string iface, std::string name) {
  return [iface = std::move(iface), name = std::move(name)](sdbus::MethodCall& message) {
    message << iface << name;
  };
}

// ---- peripherals ---------------------------------------------------------------

class BluezPeripheral : public Peripheral {
 public:
  // Holds no state of the device: what it reports comes from the shared mirror or from a call to
  // BlueZ, so several objects for one device agree.
  BluezPeripheral(std::shared_ptr<Bus> bus, std::string path, std::string address)
      : bus_(std::move(bus)), path_(std::move(path)), address_(std::move(address)) {}

  std::string id() const override { return address_; }

  awaitable<BleResult<std::optional<PeripheralProperties>>> properties() override {
    // Answered from the mirror without a D-Bus call. There is no `co_await` while the lock is
    // held, so the mutex does not stay locked over a suspension.
    std::lock_guard lock(bus_->mutex);
    auto it = bus_->devices.find(path_);
    if (it == bus_->devices.end()) co_return std::optional<PeripheralProperties>{};
    co_return PeripheralProperties{
        .advertisement_name = it->second.name, .rssi = it->second.rssi, .services = it->second.uuids};
  }

  awaitable<BleResult<void>> connect() override {
    auto answer = co_await bus_->call<ConnectAnswer>(path_, device_iface, "Connect", nullptr,
                                                     connect_answered, connect_refused);
    if (!answer) co_return std::unexpected(answer.error());
    if (*answer == ConnectAnswer::connected) co_return BleResult<void>{};
    // The caller's deadline bounds a connection that never comes up.
    auto link_up = [](const DeviceRecord* device) -> DeviceVerdict {
      // Only a removed device fails here. A link that is merely down leaves the verdict open,
      // because after InProgress it may still come up.
      if (device == nullptr) return BleResult<void>(std::unexpected(std::string("Device disconnected")));
      if (device->connected) return BleResult<void>{};
      return std::nullopt;
    };
    co_return co_await watch_device(link_up);
  }

  // Sends nothing: BlueZ resolves services by itself after connecting, and this waits for the flag
  // in the mirror. Unlike the wait in `connect`, a link that is down fails at once, so connect
  // first.
  awaitable<BleResult<void>> discover_services() override {
    auto resolved = [](const DeviceRecord* device) -> DeviceVerdict {
      if (device == nullptr || !device->connected) {
        return BleResult<void>(std::unexpected(std::string("Device disconnected")));
      }
      if (device->services_resolved) return BleResult<void>{};
      return std::nullopt;
    };
    co_return co_await watch_device(resolved);
  }

  BleResult<std::vector<Characteristic>> characteristics() override {
    std::vector<Characteristic> list;
    std::lock_guard lock(bus_->mutex);
    for (const auto& [path, record] : bus_->characteristics) {
      auto service = bus_->services.find(record.service);
      // Skips characteristics of other devices and those whose service is not mirrored. With
      // nothing resolved the result is an empty list, not an error.
      if (service == bus_->services.end() || service->second.device != path_) continue;
      CharacteristicProperties properties;
      for (const std::string& flag : record.flags) {
        if (flag == "read") properties.read = true;
        if (flag == "write-without-response") properties.write_without_response = true;
        if (flag == "write") properties.write = true;
        if (flag == "notify") properties.notify = true;
        if (flag == "indicate") properties.indicate = true;
      }
      // The object path becomes the handle that `subscribe`, `read` and `write` address later.
      list.push_back(Characteristic{service->second.uuid, record.uuid, properties, path});
    }
    return list;
  }

  // Take the stream before calling `subscribe`: values that arrive while no stream is registered
  // are not kept. The Bus holds it weakly, so the caller must hold on to it.
  BleResult<std::shared_ptr<NotificationStream>> notifications() override {
    auto stream = std::make_shared<NotificationStream>();
    bool connected = false;
    {
      std::lock_guard lock(bus_->mutex);
      auto it = bus_->devices.find(path_);
      connected = it != bus_->devices.end() && it->second.connected;
    }
    if (!connected) {
      // Streams are ended when the link goes down; for a link already down that signal has passed,
      // so the stream is closed now and its reader does not wait in vain.
      stream->close();
    } else {
      bus_->add_notification_stream(path_, stream);
    }
    return stream;
  }

  awaitable<BleResult<void>> subscribe(const Characteristic& characteristic) override {
    // Success means that BlueZ accepted the request. The values come through
    // `on_properties_changed` into the streams, not through this call.
    co_return co_await bus_->call<void>(characteristic.handle, characteristic_iface, "StartNotify", nullptr,
                                        no_result);
  }

  awaitable<BleResult<std::vector<std::uint8_t>>> read(const Characteristic& characteristic) override {
    // ReadValue requires an options dictionary, even when it is empty.
    auto fill = [](sdbus::MethodCall& message) { message << std::map<std::string, sdbus::Variant>{}; };
    auto parse = [](sdbus::MethodReply& reply) -> BleResult<std::vector<std::uint8_t>> {
      std::vector<std::uint8_t> value;
      reply >> value;
      return value;
    };
    co_return co_await bus_->call<std::vector<std::uint8_t>>(characteristic.handle, characteristic_iface,
                                                             "ReadValue", fill, parse);
  }

  awaitable<BleResult<void>> write(const Characteristic& characteristic, std::vector<std::uint8_t> value,
                                   WriteMode mode) override {
    auto fill = [value = std::move(value), mode](sdbus::MethodCall& message) {
      std::map<std::string, sdbus::Variant> options{
          {"type", sdbus::Variant(std::string(mode == WriteMode::with_response ? "request" : "command"))}};
      message << value << options;
    };
    co_return co_await bus_->call<void>(characteristic.handle, characteristic_iface, "WriteValue", fill,
                                        no_result);
  }

  awaitable<BleResult<bool>> is_connected() override {
    // Asks BlueZ itself and not the mirror, so the answer does not depend on signals still waiting
    // to be processed.
    co_return co_await bus_->call<bool>(path_, properties_iface, "Get",
                                        property_args(device_iface, "Connected"), read_variant_of<bool>());
  }

  awaitable<BleResult<void>> disconnect() override {
    // The streams are not closed here; that follows when the signal with Connected false arrives.
    co_return co_await bus_->call<void>(path_, device_iface, "Disconnect", nullptr, no_result);
  }

 private:
  // Waits for the mirror until `verdict` decides on this device's record
  // (nullptr once the device is gone); it is asked again after every change.
  template <class Verdict>
  awaitable<BleResult<void>> watch_device(Verdict verdict) {
    auto wakeup = std::make_shared<support::Wakeup>(co_await asio::this_coro::executor);
    // Registered before the first look at the record, so a change that falls between the look and
    // the wait still notifies this wakeup.
    bus_->add_change_waiter(wakeup);
    while (true) {
      {
        std::lock_guard lock(bus_->mutex);
        auto it = bus_->devices.find(path_);
        // The record pointer is valid under the lock alone, so a verdict must not keep it. The
        // scope ends before the wait, leaving the mutex free for the signal that will bring the
        // change.
        if (DeviceVerdict done = verdict(it == bus_->devices.end() ? nullptr : &it->second)) co_return *done;
      }
      co_await wakeup->wait();
    }
  }

  std::shared_ptr<Bus> bus_;
  std::string path_;
  std::string address_;
};

// ---- adapters --------------------------------------------------------------------

class BluezAdapter : public Adapter {
 public:
  BluezAdapter(std::shared_ptr<Bus> bus, std::string path) : bus_(std::move(bus)), path_(std::move(path)) {}

  awaitable<BleResult<AdapterState>> state() override {
    auto parse = [](sdbus::MethodReply& reply) -> BleResult<AdapterState> {
      sdbus::Variant value;
      reply >> value;
      // A Powered value that is not a bool counts as an unknown state, not as a failed call.
      if (!value.containsValueOfType<bool>()) return AdapterState::unknown;
      return value.get<bool>() ? AdapterState::powered_on : AdapterState::powered_off;
    };
    co_return co_await bus_->call<AdapterState>(path_, properties_iface, "Get",
                                                property_args(adapter_iface, "Powered"), parse);
  }

  BleResult<std::shared_ptr<AdapterEventStream>> events() override {
    // Take the stream before `start_scan` so that the first devices heard are not missed, and keep
    // it: the Bus holds it weakly.
    auto stream = std::make_shared<AdapterEventStream>();
    bus_->add_scan_stream(path_, stream);
    return stream;
  }

  awaitable<BleResult<void>> start_scan() override {
    co_return co_await bus_->call<void>(path_, adapter_iface, "StartDiscovery", nullptr, no_result);
  }

  awaitable<BleResult<void>> stop_scan() override {
    co_return co_await bus_->call<void>(path_, adapter_iface, "StopDiscovery", nullptr, no_result);
  }

  awaitable<BleResult<std::vector<std::shared_ptr<Peripheral>>>> peripherals() override {
    std::vector<std::shared_ptr<Peripheral>> list;
    std::lock_guard lock(bus_->mutex);
    // Lists what the mirror holds, including devices BlueZ knew before this scan.
    for (const auto& [path, device] : bus_->devices) {
      // A record without an Adapter property is assigned by its path: `/org/bluez/hci0/dev_X` lies
      // under `/org/bluez/hci0`.
      if (device.adapter == path_ || (device.adapter.empty() && starts_with_path(path, path_))) {
        list.push_back(std::make_shared<BluezPeripheral>(bus_, path, device.address));
      }
    }
    co_return list;
  }

 private:
  std::shared_ptr<Bus> bus_;
  std::string path_;
};

class BluezManager : public BleManager {
 public:
  explicit BluezManager(std::shared_ptr<Bus> bus) : bus_(std::move(bus)) {}

  // Besides listing adapters this fills the mirror, so it comes before any use of devices; until
  // then the mirror holds just what signals have brought.
  awaitable<BleResult<std::vector<std::shared_ptr<Adapter>>>> adapters() override {
    std::weak_ptr<Bus> weak = bus_;
    auto parse = [weak](sdbus::MethodReply& reply) -> BleResult<std::vector<std::string>> {
      std::map<sdbus::ObjectPath, InterfaceMap> objects;
      reply >> objects;
      auto bus = weak.lock();
      if (!bus) return std::unexpected(std::string("D-Bus connection closed"));
      // Runs in the reply callback on the strand, before the call completes, so the mirror is
      // filled when the awaiting coroutine resumes. `load` locks for itself, hence the lock below
      // it.
      bus->load(objects);
      std::lock_guard lock(bus->mutex);
      std::vector<std::string> paths;
      for (const auto& [path, record] : bus->adapters) paths.push_back(path);
      return paths;
    };
    auto paths = co_await bus_->call<std::vector<std::string>>("/", object_manager, "GetManagedObjects",
                                                               nullptr, parse);
    if (!paths) co_return std::unexpected(paths.error());
    std::vector<std::shared_ptr<Adapter>> list;
    for (const std::string& path : *paths) list.push_back(std::make_shared<BluezAdapter>(bus_, path));
    // Without an adapter this is an empty list, not an error.
    co_return list;
  }

 private:
  std::shared_ptr<Bus> bus_;
};

}  // namespace

// Connecting to the bus happens here and blocks; the mirror stays unfilled until `adapters` is
// awaited. The manager and the objects it hands out share this one Bus.
BleResult<std::shared_ptr<BleManager>> make_platform_ble_manager(boost::asio::any_io_executor executor) {
  auto bus = Bus::open(std::move(executor));
  if (!bus) return std::unexpected(bus.error());
  return std::make_shared<BluezManager>(std::move(*bus));
}

}  // namespace torvi::native_ble
