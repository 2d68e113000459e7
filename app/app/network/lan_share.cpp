/*
 * Keeps the running listeners in step with this computer's private addresses. Starting reads the
 * interfaces, stops listeners that no longer fit, binds sockets for addresses without one and only
 * then spawns a task for each new socket. A task gets a copy of its listener's stop event, through
 * which it is later told to end. Except for lan_sharing_active, the functions take no lock.
 * Handles of stopped tasks go back to the caller, to be awaited with wait_for_listeners.
 */
#include "app/app/network/lan_share.hpp"

#include <ifaddrs.h>
#include <netinet/in.h>

#include <algorithm>
#include <cerrno>

#include "app/app/network/close_on_exec.hpp"
#include "app/support/log.hpp"

namespace torvi::network {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
constexpr std::string_view target = "torvi::app::network";

std::string endpoint_text(const tcp::endpoint& endpoint) {
  return endpoint.address().to_string() + ":" + std::to_string(endpoint.port());
}

// Serves until stopped; a failure is logged and the task ends, leaving its
// entry listed until the next invite or disable.
asio::awaitable<void> run_lan_listener(ListenerServer serve, tcp::acceptor acceptor,
                                       support::OneShotEvent stop, std::string addr) {
  try {
    co_await serve(std::move(acceptor), std::move(stop));
  } catch (const boost::system::system_error& error) {
    // The system_error handler has to come first, since that type is a std::exception too and the
    // handler below would take it.
    TORVI_LOG(warn, target, "LAN listener failed", {"addr", addr}, {"error", error.code().message()});
  } catch (const std::exception& error) {
    TORVI_LOG(warn, target, "LAN listener failed", {"addr", addr}, {"error", std::string(error.what())});
  }
}

// Stops the listeners `gone` says to, handing their tasks to `stopped`.
template <typename Predicate>
void stop_listeners_if(LanShare& share, Predicate gone, std::vector<support::TaskHandle>& stopped) {
  // The predicate does the stopping itself and runs once for each entry. Setting the event only
  // asks the task to end; it may still be running when the entry is gone, which is why its handle
  // is kept for the caller.
  std::erase_if(share.listeners, [&](const LanListener& listener) {
    if (!gone(listener)) return false;
    listener.stop.set();
    stopped.push_back(listener.task);
    TORVI_LOG(debug, target, "Stopped LAN listener", {"addr", endpoint_text(listener.addr)});
    return true;
  });
}

}  // namespace

// Locks the mutex itself, so a caller that already holds it must not call this: std::mutex is not
// recursive.
bool lan_sharing_active(LanShare& share) {
  std::lock_guard lock(share.mutex);
  return !share.listeners.empty();
}

std::expected<std::vector<InterfaceAddress>, std::error_code> platform_interface_addresses() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return std::unexpected(std::error_code(errno, std::generic_category()));
  std::vector<InterfaceAddress> interfaces;
  for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    // An interface without an address is listed with a null `ifa_addr`, which must be skipped
    // before its family is read.
    if (entry->ifa_addr == nullptr) continue;
    if (entry->ifa_addr->sa_family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
      interfaces.push_back({entry->ifa_name, asio::ip::address_v4(ntohl(in->sin_addr.s_addr))});
    } else if (entry->ifa_addr->sa_family == AF_INET6) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(entry->ifa_addr);
      asio::ip::address_v6::bytes_type bytes;
      std::copy(std::begin(in6->sin6_addr.s6_addr), std::end(in6->sin6_addr.s6_addr), bytes.begin());
      interfaces.push_back({entry->ifa_name, asio::ip::address_v6(bytes, in6->sin6_scope_id)});
    }
  }
  ::freeifaddrs(list);
  return interfaces;
}

std::expected<void, http::ApiError> start_lan_listeners(LanShare& share,
                                                        const asio::any_io_executor& executor,
                                                        std::uint16_t port,
                                                        std::vector<support::TaskHandle>& stopped) {
  auto interfaces = share.read_interfaces ? share.read_interfaces() : platform_interface_addresses();
  // A failed read returns before any listener is touched, so sharing goes on as it was.
  if (!interfaces) return std::unexpected(http::local_storage_error(interfaces.error()));
  const std::vector<asio::ip::address_v4> wanted = lan_share_addresses(std::move(*interfaces));

  // An address that has left the computer, or a listener that has failed,
  // would only offer URLs that nothing answers.
  stop_listeners_if(
      share,
      [&](const LanListener& listener) {
        const auto address = listener.addr.address();
        return listener.task.finished() || std::find(wanted.begin(), wanted.end(), address) == wanted.end();
      },
      stopped);

  // New sockets are gathered here before any task starts. If the loop returns early, the
  // acceptors' destructors close them and no new listener is left half started. Listeners stopped
  // above stay stopped, and their handles are in `stopped` even when an error is returned.
  std::vector<std::pair<tcp::acceptor, tcp::endpoint>> bound;
  for (const auto& address : wanted) {
    const tcp::endpoint endpoint(address, port);
    // An address already served on this port keeps its listener, so a repeated call does not cut
    // open connections.
    if (std::any_of(share.listeners.begin(), share.listeners.end(),
                    [&](const LanListener& listener) { return listener.addr == endpoint; })) {
      continue;
    }
    tcp::acceptor acceptor(executor);
    boost::system::error_code ec;
    open_close_on_exec(acceptor, endpoint.protocol(), ec);
    // Without a socket of its own, nothing else can be bound either.
    if (ec)
      return std::unexpected(http::local_storage_error(std::error_code(ec.value(), std::generic_category())));
    // This option must be set before the bind to have an effect; it lets the port be taken again
    // while connections of an earlier run linger in TIME_WAIT. Each later step runs only if the
    // one before succeeded, so `ec` keeps the first error.
    acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
      TORVI_LOG(debug, target, "Could not bind LAN listener", {"addr", endpoint_text(endpoint)},
                {"error", ec.message()});
      continue;
    }
    bound.emplace_back(std::move(acceptor), endpoint);
  }

  for (auto& [acceptor, endpoint] : bound) {
    support::OneShotEvent stop;
    std::string addr = endpoint_text(endpoint);
    // run_lan_listener takes its arguments by value because the coroutine outlives this call; a
    // reference to `addr` would dangle.
    auto task = support::TaskHandle::spawn(
        executor, run_lan_listener(share.serve, std::move(acceptor), stop, addr), "LAN listener");
    TORVI_LOG(info, target, "LAN listener started", {"addr", addr});
    share.listeners.push_back({endpoint, std::move(task), std::move(stop)});
  }
  // Offering order, whichever came up first.
  const auto rank = [&](const LanListener& listener) {
    return std::find(wanted.begin(), wanted.end(), listener.addr.address().to_v4()) - wanted.begin();
  };
  std::stable_sort(share.listeners.begin(), share.listeners.end(),
                   [&](const LanListener& a, const LanListener& b) { return rank(a) < rank(b); });

  if (share.listeners.empty())
    return std::unexpected(http::ApiError{"没有可用的局域网地址，请检查 Wi-Fi 和端口。", 409});
  return {};
}

std::vector<support::TaskHandle> disable_lan_sharing(LanShare& share) {
  // Logged before the clearing, so the counts are those being ended. The code and the sessions are
  // dropped even when no listener is listed.
  if (!share.listeners.empty()) {
    TORVI_LOG(info, target, "LAN sharing disabled", {"listeners", share.listeners.size()},
              {"sessions", share.pairing.sessions.size()});
  }
  share.pairing.invitation.reset();
  share.pairing.sessions.clear();
  std::vector<support::TaskHandle> stopped;
  stop_listeners_if(
      share, [](const LanListener&) { return true; }, stopped);
  return stopped;
}

std::vector<std::string> share_urls(const LanShare& share) {
  std::vector<std::string> urls;
  urls.reserve(share.listeners.size());
  for (const LanListener& listener : share.listeners) {
    urls.push_back(share_url(listener.addr.address().to_v4(), listener.addr.port()));
  }
  return urls;
}

// Takes the handles by value so that they live in the coroutine across its waits. The tasks were
// all told to stop beforehand, so awaiting them in turn takes about as long as the slowest.
asio::awaitable<void> wait_for_listeners(std::vector<support::TaskHandle> stopped) {
  for (const support::TaskHandle& task : stopped) co_await task.wait();
}

}  // namespace torvi::network
