// The LAN sharing state of the process behind its own lock: the listeners on
// this computer's private addresses, the pairing code and the paired
// sessions. Sharing is on exactly while a listener is listed. Listeners are
// started and stopped only under the lock; nothing under it waits.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "app/app/http/api_error.hpp"
#include "app/app/network/lan_addresses.hpp"
#include "app/app/network/pairing.hpp"
#include "app/support/async_event.hpp"
#include "app/support/task_handle.hpp"

namespace torvi::network {

// Serves one LAN listener's socket through the program's router until `stop`
// is set, then lets its connections finish.
using ListenerServer = std::function<boost::asio::awaitable<void>(boost::asio::ip::tcp::acceptor acceptor,
                                                                  support::OneShotEvent stop)>;

struct LanListener {
  boost::asio::ip::tcp::endpoint addr;
  support::TaskHandle task;
  support::OneShotEvent stop;  // set: stop accepting, finish the open connections
};

struct LanShare {
  std::mutex mutex;
  std::vector<LanListener> listeners;  // in offering order
  PairingState pairing;
  // Set once before the program serves; reads the interfaces and the clock,
  // which tests replace.
  ListenerServer serve;
  std::function<std::expected<std::vector<InterfaceAddress>, std::error_code>()> read_interfaces;
  std::function<PairingClock::time_point()> now = [] { return PairingClock::now(); };
};

// Under the lock, whether any listener runs.
bool lan_sharing_active(LanShare& share);

// The interfaces' addresses as the platform lists them.
std::expected<std::vector<InterfaceAddress>, std::error_code> platform_interface_addresses();

// Starts sharing, or brings it up to date when it is on: the interfaces are
// read again, new private addresses bound on `port`, listeners whose address
// is gone or whose task has ended stopped. An address that cannot be bound is
// skipped; 409 when none remains. The caller holds the lock and awaits
// `stopped` once it has released it.
std::expected<void, http::ApiError> start_lan_listeners(LanShare& share,
                                                        const boost::asio::any_io_executor& executor,
                                                        std::uint16_t port,
                                                        std::vector<support::TaskHandle>& stopped);

// Stops sharing: the code and every session dropped, every listener told to
// stop; returns their tasks for the caller to await after releasing the lock.
std::vector<support::TaskHandle> disable_lan_sharing(LanShare& share);

// One URL per listener, in listing order.
std::vector<std::string> share_urls(const LanShare& share);

// Awaits the end of stopped listener tasks.
boost::asio::awaitable<void> wait_for_listeners(std::vector<support::TaskHandle> stopped);

}  // namespace torvi::network
