#include "app/app/server/http_server.hpp"

#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <list>
#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>

#include "app/app/network/close_on_exec.hpp"
#include "app/app/server/http_connection.hpp"
#include "app/support/log.hpp"
#include "app/support/task_handle.hpp"

namespace torvi::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using asio::ip::tcp;
using namespace std::chrono_literals;

constexpr auto idle_timeout = 75s;       // a keep-alive connection waiting for its next request
constexpr auto forced_close_limit = 2s;  // for the tasks of connections closed at the drain deadline

// One open connection as the server's registry sees it.
struct ConnectionEntry {
  asio::any_io_executor executor;  // serial: a single-threaded loop or a strand
  beast::tcp_stream* stream = nullptr;
  bool idle = true;        // waiting for a request header; touched on `executor` only
  bool untrusted = false;  // counted against the untrusted peers' own cap
};

struct ServerState {
  std::mutex mutex;
  std::list<std::shared_ptr<ConnectionEntry>> connections;  // guarded by mutex
  std::size_t untrusted_connections = 0;                    // of those; guarded by mutex
  std::atomic<bool> stopping{false};                        // stored under mutex
  support::OneShotEvent drained;                            // stopping and no connection left
};

// Takes a connection that has ended out of the registry.
void forget_connection(ServerState& state, const std::shared_ptr<ConnectionEntry>& entry) {
  std::lock_guard lock(state.mutex);
  state.connections.remove(entry);
  if (entry->untrusted) --state.untrusted_connections;
  if (state.stopping.load() && state.connections.empty()) state.drained.set();
}

// Keeps the registry's view of the stream for as long as the stream lives,
// even when the connection ends by an exception.
class StreamRegistration {
 public:
  StreamRegistration(ConnectionEntry& entry, beast::tcp_stream& stream) : entry_(entry) {
    entry_.stream = &stream;
  }
  StreamRegistration(const StreamRegistration&) = delete;
  StreamRegistration& operator=(const StreamRegistration&) = delete;
  ~StreamRegistration() { entry_.stream = nullptr; }

 private:
  ConnectionEntry& entry_;
};

asio::awaitable<void> serve_connection(tcp::socket socket, asio::ip::address peer,
                                       std::shared_ptr<ServerState> state,
                                       std::shared_ptr<ConnectionEntry> entry, RequestHandler handler,
                                       std::shared_ptr<const ServerOptions> options) {
  beast::tcp_stream stream(std::move(socket));
  const StreamRegistration registered(*entry, stream);
  const ConnectionLimits limits{.idle_timeout =
                                    entry->untrusted ? options->untrusted_idle_limit : idle_timeout};
  co_await serve_requests(stream, peer, handler, *options, limits, state->stopping, entry->idle);
  beast::error_code ignored;
  stream.socket().close(ignored);
}

// An accept that failed for want of descriptors or kernel memory: retrying at
// once would only fail again, at full speed.
bool out_of_resources(const beast::error_code& ec) {
  return ec == boost::system::errc::too_many_files_open ||
         ec == boost::system::errc::too_many_files_open_in_system ||
         ec == boost::system::errc::no_buffer_space || ec == boost::system::errc::not_enough_memory;
}

constexpr auto accept_pause = 100ms;  // before accepting again once descriptors ran out

// Repeated events of one cause, grouped so that each episode is logged once:
// an event within `gap` of the previous one continues its episode.
struct Episode {
  static constexpr auto gap = 1s;
  std::optional<std::chrono::steady_clock::time_point> last;
  std::size_t count = 0;  // events in the current episode

  // Counts one event; true when it opens a new episode.
  bool begin(std::chrono::steady_clock::time_point now) {
    const bool fresh = !last || now - *last >= gap;
    if (fresh) count = 0;
    last = now;
    ++count;
    return fresh;
  }
  // True once, when the episode has gone quiet for `gap`.
  bool ended(std::chrono::steady_clock::time_point now) {
    if (!last || now - *last < gap) return false;
    last.reset();
    return count > 0;
  }
};

// Registers a new connection unless its cap is reached: untrusted peers'
// connections count against their own cap, everyone else's against the
// other, so neither kind can keep the other out.
bool admit_connection(ServerState& state, const std::shared_ptr<ConnectionEntry>& entry,
                      const ServerOptions& options) {
  std::lock_guard lock(state.mutex);
  const std::size_t untrusted = state.untrusted_connections;
  const bool full = entry->untrusted ? untrusted >= options.max_untrusted_connections
                                     : state.connections.size() - untrusted >= options.max_connections;
  if (full) return false;
  state.connections.push_back(entry);
  if (entry->untrusted) ++state.untrusted_connections;
  return true;
}

// Owns the acceptor with the server: an accept completing after the server
// returned must still find it.
asio::awaitable<void> accept_loop(std::shared_ptr<tcp::acceptor> listener, std::shared_ptr<ServerState> state,
                                  RequestHandler handler, std::shared_ptr<const ServerOptions> options) {
  tcp::acceptor& acceptor = *listener;
  const std::vector<asio::any_io_executor>& loops = options->connection_loops;
  std::size_t next_loop = 0;
  asio::steady_timer pause(acceptor.get_executor());
  Episode starved;               // accepts failing for want of descriptors or memory
  Episode over_limit;            // connections closed at once at the cap
  Episode untrusted_over_limit;  // the same at the untrusted peers' cap
  for (;;) {
    beast::error_code ec;
    asio::any_io_executor executor = loops.empty()
                                         ? asio::any_io_executor(asio::make_strand(acceptor.get_executor()))
                                         : loops[next_loop++ % loops.size()];
    tcp::socket socket =
        co_await acceptor.async_accept(executor, asio::redirect_error(asio::use_awaitable, ec));
    const auto now = std::chrono::steady_clock::now();
    if (ec) {
      if (state->stopping.load() || !acceptor.is_open()) co_return;
      if (!out_of_resources(ec)) continue;  // the listener goes on serving
      if (starved.begin(now)) {
        TORVI_LOG(warn, "torvi::app::server", "Cannot accept connections, pausing", {"error", ec.message()},
                  {"pause_ms", accept_pause.count()});
      }
      pause.expires_after(accept_pause);
      co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      continue;
    }
    // A peer already gone fails its first read; its address does not matter.
    const asio::ip::address peer = socket.remote_endpoint(ec).address();
    const bool untrusted = options->is_untrusted_peer && options->is_untrusted_peer(peer);
    auto entry =
        std::make_shared<ConnectionEntry>(ConnectionEntry{.executor = executor, .untrusted = untrusted});
    if (!admit_connection(*state, entry, *options)) {
      if (untrusted && untrusted_over_limit.begin(now)) {
        TORVI_LOG(warn, "torvi::app::server", "Too many connections from untrusted peers, closing new ones",
                  {"limit", options->max_untrusted_connections});
      }
      if (!untrusted && over_limit.begin(now)) {
        TORVI_LOG(warn, "torvi::app::server", "Too many open connections, closing new ones",
                  {"limit", options->max_connections});
      }
      socket.close(ec);
      continue;
    }
    if (const std::size_t closed = over_limit.count; over_limit.ended(now)) {
      TORVI_LOG(info, "torvi::app::server", "Open connections below the limit again", {"closed", closed});
    }
    if (const std::size_t closed = untrusted_over_limit.count; untrusted_over_limit.ended(now)) {
      TORVI_LOG(info, "torvi::app::server", "Connections from untrusted peers below their limit again",
                {"closed", closed});
    }
    network::set_close_on_exec(socket);
    // Replies go out whole; Nagle's delay would only hold back their tails.
    socket.set_option(tcp::no_delay(true), ec);
    auto connection = serve_connection(std::move(socket), peer, state, entry, handler, options);
    // The registry forgets the connection however it ended, so a fault in one
    // cannot hold the drain until its deadline.
    auto ended = [state, entry](std::exception_ptr error) {
      support::LogEscaped{"http connection"}(error);
      forget_connection(*state, entry);
    };
    asio::co_spawn(executor, std::move(connection), std::move(ended));
  }
}

// Wakes the connections that wait for a new request; with `all`, also those
// still working, whose sockets are closed.
void interrupt_connections(ServerState& state, bool all) {
  std::lock_guard lock(state.mutex);
  for (const auto& entry : state.connections) {
    asio::post(entry->executor, [entry, all] {
      if (entry->stream == nullptr || !(all || entry->idle)) return;
      beast::error_code ignored;
      entry->stream->socket().cancel(ignored);
      if (all) entry->stream->socket().close(ignored);
    });
  }
}

enum class DrainEnd : std::uint8_t { drained, deadline };

asio::awaitable<DrainEnd> wait_for_drain(const ServerState& state,
                                         std::chrono::steady_clock::duration limit) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer deadline(co_await asio::this_coro::executor);
  deadline.expires_after(limit);
  auto drained = state.drained.wait();
  auto deadline_passed = deadline.async_wait(asio::as_tuple(asio::use_awaitable));
  const auto end = co_await (std::move(drained) || std::move(deadline_passed));
  co_return end.index() == 0 ? DrainEnd::drained : DrainEnd::deadline;
}

std::size_t open_connections(ServerState& state) {
  std::lock_guard lock(state.mutex);
  return state.connections.size();
}

}  // namespace

// Sends what the socket takes now without waiting: a failure or a full send
// buffer sends nothing more, and the caller's timed write goes on from there.
std::size_t send_now(beast::tcp_stream& stream, const std::array<asio::const_buffer, 2>& buffers) {
  tcp::socket& socket = stream.socket();
  beast::error_code ec;
  if (!socket.non_blocking()) socket.non_blocking(true, ec);
  if (ec) return 0;
  const std::size_t sent = socket.write_some(buffers, ec);
  return ec ? 0 : sent;
}

void shutdown_send(beast::tcp_stream& stream) {
  beast::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
}

void close_stream(beast::tcp_stream& stream) {
  beast::error_code ignored;
  stream.socket().close(ignored);
}

// Stops the watch's token once the peer closes or resets the connection.
// Only for a connection with nothing more to read: bytes instead (a
// pipelined request) end the watch, as the client is still there. A client
// that only shuts down its sending side looks the same as one that left.
void watch_for_hangup(beast::tcp_stream& stream, const std::shared_ptr<ClientWatch>& watch) {
  tcp::socket& socket = stream.socket();
  char probe = 0;
  const ssize_t peeked = ::recv(socket.native_handle(), &probe, 1, MSG_PEEK | MSG_DONTWAIT);
  if (peeked > 0) return;
  if (peeked == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
    watch->gone.request_stop();
    return;
  }
  watch->stop_waiting = [&socket] {
    beast::error_code ignored;
    socket.cancel(ignored);
  };
  auto readable = [&stream, watch](const beast::error_code& ec) {
    if (ec || watch->ended) return;
    watch_for_hangup(stream, watch);
  };
  socket.async_wait(tcp::socket::wait_read, std::move(readable));
}

asio::awaitable<void> run_http_server(tcp::acceptor acceptor, RequestHandler handler,
                                      std::function<asio::awaitable<void>()> stop_trigger,
                                      ServerOptions options) {
  auto state = std::make_shared<ServerState>();
  auto listener = std::make_shared<tcp::acceptor>(std::move(acceptor));
  // The accept loop and the close below run on one strand, never at once.
  const auto accept_strand = asio::make_strand(listener->get_executor());
  auto shared_options = std::make_shared<const ServerOptions>(std::move(options));
  const auto drain_limit = shared_options->drain_limit;
  auto accepting = accept_loop(listener, state, handler, shared_options);
  asio::co_spawn(accept_strand, std::move(accepting), support::LogEscaped{"http accept loop"});

  co_await stop_trigger();
  {
    std::lock_guard lock(state->mutex);
    state->stopping.store(true);
    if (state->connections.empty()) state->drained.set();
  }
  asio::post(accept_strand, [listener] {
    beast::error_code error;
    listener->close(error);
  });

  // A connection that is busy now sees `stopping` once its reply has gone out
  // and closes; only the idle ones need waking.
  interrupt_connections(*state, false);
  if (co_await wait_for_drain(*state, drain_limit) == DrainEnd::deadline) {
    // Closed sockets end the remaining tasks at once. They must end before the
    // caller goes on: a task left queued on a stopped loop would release what
    // it holds only when the loops are destroyed, after the services it uses.
    interrupt_connections(*state, true);
    if (co_await wait_for_drain(*state, forced_close_limit) == DrainEnd::deadline)
      TORVI_LOG(warn, "torvi::app::server", "Connections still open at shutdown",
                {"count", open_connections(*state)});
  }
}

}  // namespace torvi::http
