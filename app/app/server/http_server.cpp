#include "app/app/server/http_server.hpp"

#include <array>
#include <atomic>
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
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "app/app/server/response_head.hpp"
#include "app/support/ascii.hpp"
#include "app/support/log.hpp"
#include "app/support/run_blocking.hpp"
#include "app/support/task_handle.hpp"

namespace torvi::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using asio::ip::tcp;
using namespace std::chrono_literals;

constexpr auto idle_timeout = 75s;      // a keep-alive connection waiting for its next request
constexpr auto transfer_timeout = 30s;  // reading one body or writing one reply
constexpr std::size_t header_limit = 64 * 1024;
constexpr auto forced_close_limit = 2s;  // for the tasks of connections closed at the drain deadline

// One open connection as the server's registry sees it.
struct ConnectionEntry {
  asio::any_io_executor executor;  // serial: a single-threaded loop or a strand
  beast::tcp_stream* stream = nullptr;
  bool idle = true;  // waiting for a request header; touched on `executor` only
};

struct ServerState {
  std::mutex mutex;
  std::list<std::shared_ptr<ConnectionEntry>> connections;  // guarded by mutex
  std::atomic<bool> stopping{false};                        // stored under mutex
  support::OneShotEvent drained;                            // stopping and no connection left
};

// Takes a connection that has ended out of the registry.
void forget_connection(ServerState& state, const std::shared_ptr<ConnectionEntry>& entry) {
  std::lock_guard lock(state.mutex);
  state.connections.remove(entry);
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

// Sends what the socket takes now without waiting: a failure or a full send
// buffer sends nothing more, and the caller's timed write goes on from there.
std::size_t send_now(tcp::socket& socket, const std::array<asio::const_buffer, 2>& buffers) {
  beast::error_code ec;
  if (!socket.non_blocking()) socket.non_blocking(true, ec);
  if (ec) return 0;
  const std::size_t sent = socket.write_some(buffers, ec);
  return ec ? 0 : sent;
}

// Sends the head and a body held in memory in one gathered write. Most
// replies fit the socket's send buffer and leave at once, without arming the
// transfer deadline or a round through the event loop; the rest of a larger
// one follows in a timed write.
asio::awaitable<void> write_reply(beast::tcp_stream& stream, std::string& head, const HttpResponse& response,
                                  bool keep_alive, beast::error_code& ec) {
  const std::string_view body = response.body.view();
  head.clear();
  append_response_head(head, response, body.size(), keep_alive);
  const std::array<asio::const_buffer, 2> buffers{asio::buffer(head), asio::buffer(body)};
  const std::size_t sent = send_now(stream.socket(), buffers);
  if (sent == head.size() + body.size()) co_return;
  const std::array<asio::const_buffer, 2> rest =
      sent < head.size() ? std::array<asio::const_buffer, 2>{asio::buffer(head) + sent, asio::buffer(body)}
                         : std::array<asio::const_buffer, 2>{asio::buffer(body) + (sent - head.size()),
                                                             asio::const_buffer()};
  stream.expires_after(transfer_timeout);
  co_await asio::async_write(stream, rest, asio::redirect_error(asio::use_awaitable, ec));
}

// Sends a streamed body piece by piece after the head. A read failure
// part-way cannot change the status any more: the connection is closed.
// g++ 12 miscompiles coroutines that yield a bool: the outcome is an enum.
enum class StreamOutcome { sent, failed };

asio::awaitable<StreamOutcome> write_streamed(beast::tcp_stream& stream, std::string& head,
                                              const HttpResponse& response, StreamedBody& body,
                                              bool keep_alive, const asio::any_io_executor& file_reads) {
  head.clear();
  append_response_head(head, response, body.size, keep_alive);
  beast::error_code ec;
  stream.expires_after(transfer_timeout);
  co_await asio::async_write(stream, asio::buffer(head), asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return StreamOutcome::failed;
  std::vector<char> piece(64 * 1024);
  std::uint64_t sent = 0;
  auto read_piece = [&body, &piece] { return body.read(piece); };
  while (sent < body.size) {
    std::expected<std::size_t, std::error_code> n;
    if (file_reads) {
      n = co_await support::run_blocking(file_reads, read_piece);
    } else {
      n = read_piece();
    }
    if (!n || *n == 0) co_return StreamOutcome::failed;  // the file ended early or failed
    sent += *n;
    stream.expires_after(transfer_timeout);
    co_await asio::async_write(stream, asio::buffer(piece.data(), *n),
                               asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return StreamOutcome::failed;
  }
  co_return StreamOutcome::sent;
}

// Closes gently: the peer gets the reply before the close, not a reset.
asio::awaitable<void> close_after_reply(beast::tcp_stream& stream) {
  beast::error_code ec;
  stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  stream.expires_after(500ms);
  char sink[8192];
  std::size_t drained = 0;
  while (drained < (1u << 20)) {
    const std::size_t n =
        co_await stream.async_read_some(asio::buffer(sink), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
    drained += n;
  }
  stream.socket().close(ec);
}

// The status that answers a request header Beast could not parse, or none
// when the client went away or fell silent (nobody to answer).
std::optional<std::uint16_t> malformed_request_status(const beast::error_code& ec) {
  if (ec == bhttp::error::header_limit) return 431;  // the request line or the header fields
  if (ec.category() != bhttp::make_error_code(bhttp::error::bad_method).category()) return std::nullopt;
  if (ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message ||
      ec == bhttp::error::short_read || ec == bhttp::error::stale_parser)
    return std::nullopt;
  return 400;  // bad or conflicting Content-Length or Transfer-Encoding, bad syntax
}

// Answers a request that cannot be read with its status and closes.
asio::awaitable<void> refuse_malformed(beast::tcp_stream& stream, std::uint16_t status,
                                       const ServerOptions& options) {
  HttpResponse response;
  response.status = status;
  if (options.add_fixed_headers) options.add_fixed_headers(response);
  std::string head;
  beast::error_code ec;
  co_await write_reply(stream, head, response, false, ec);
  if (!ec) co_await close_after_reply(stream);
}

asio::awaitable<void> serve_connection(tcp::socket socket, std::shared_ptr<ServerState> state,
                                       std::shared_ptr<ConnectionEntry> entry, RequestHandler handler,
                                       std::shared_ptr<const ServerOptions> options) {
  beast::tcp_stream stream(std::move(socket));
  const StreamRegistration registered(*entry, stream);
  beast::error_code ec;
  const auto peer = stream.socket().remote_endpoint(ec).address();
  beast::flat_buffer buffer;
  std::string head;  // the reply head, reused for every reply on this connection

  while (!ec && !state->stopping.load()) {
    bhttp::request_parser<bhttp::string_body> parser;
    parser.header_limit(header_limit);
    parser.body_limit(boost::none);  // each handler applies its own limit when it reads
    entry->idle = true;
    stream.expires_after(idle_timeout);
    co_await bhttp::async_read_header(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
    entry->idle = false;
    if (ec) {
      if (const auto status = malformed_request_status(ec))
        co_await refuse_malformed(stream, *status, *options);
      break;
    }

    const auto& header = parser.get();
    HttpRequest request;
    request.method = std::string(header.method_string());
    request.target = std::string(header.target());
    for (const auto& field : header)
      request.headers.push_back({std::string(field.name_string()), std::string(field.value())});
    request.peer = peer;
    request.read_body = [&](std::size_t limit) -> asio::awaitable<std::expected<std::string, BodyError>> {
      const auto length = parser.content_length();
      if (length && *length > limit) co_return std::unexpected(BodyError::too_large);
      if (!parser.is_done()) {
        if (equals_ignoring_ascii_case(parser.get()[bhttp::field::expect], "100-continue")) {
          bhttp::response<bhttp::empty_body> go_on{bhttp::status::continue_, 11};
          beast::error_code write_ec;
          co_await bhttp::async_write(stream, go_on, asio::redirect_error(asio::use_awaitable, write_ec));
        }
        parser.body_limit(limit);
        beast::error_code read_ec;
        stream.expires_after(transfer_timeout);
        co_await bhttp::async_read(stream, buffer, parser,
                                   asio::redirect_error(asio::use_awaitable, read_ec));
        if (read_ec == bhttp::error::body_limit) co_return std::unexpected(BodyError::too_large);
        if (malformed_request_status(read_ec)) co_return std::unexpected(BodyError::malformed);
        if (read_ec) co_return std::unexpected(BodyError::unreadable);
      }
      co_return std::move(parser.get().body());
    };

    const bool wants_keep_alive = header.keep_alive();
    HttpResponse response = co_await handler(request);
    // A body left unread cannot be skipped safely: close after this reply.
    const bool keep_alive = wants_keep_alive && parser.is_done() && !state->stopping.load();
    if (StreamedBody* body = response.body.stream()) {
      const StreamOutcome outcome =
          co_await write_streamed(stream, head, response, *body, keep_alive, options->file_reads);
      if (outcome == StreamOutcome::failed) break;
    } else {
      co_await write_reply(stream, head, response, keep_alive, ec);
      if (ec) break;
    }
    if (!keep_alive) {
      co_await close_after_reply(stream);
      break;
    }
  }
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

// Owns the acceptor with the server: an accept completing after the server
// returned must still find it.
asio::awaitable<void> accept_loop(std::shared_ptr<tcp::acceptor> listener, std::shared_ptr<ServerState> state,
                                  RequestHandler handler, std::shared_ptr<const ServerOptions> options) {
  tcp::acceptor& acceptor = *listener;
  const std::vector<asio::any_io_executor>& loops = options->connection_loops;
  std::size_t next_loop = 0;
  asio::steady_timer pause(acceptor.get_executor());
  Episode starved;     // accepts failing for want of descriptors or memory
  Episode over_limit;  // connections closed at once at the cap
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
    std::size_t open_connections = 0;
    {
      std::lock_guard lock(state->mutex);
      open_connections = state->connections.size();
    }
    if (open_connections >= options->max_connections) {
      if (over_limit.begin(now)) {
        TORVI_LOG(warn, "torvi::app::server", "Too many open connections, closing new ones",
                  {"limit", options->max_connections});
      }
      socket.close(ec);
      continue;
    }
    if (const std::size_t closed = over_limit.count; over_limit.ended(now)) {
      TORVI_LOG(info, "torvi::app::server", "Open connections below the limit again", {"closed", closed});
    }
    // Replies go out whole; Nagle's delay would only hold back their tails.
    socket.set_option(tcp::no_delay(true), ec);
    auto entry = std::make_shared<ConnectionEntry>(ConnectionEntry{executor});
    {
      std::lock_guard lock(state->mutex);
      state->connections.push_back(entry);
    }
    auto connection = serve_connection(std::move(socket), state, entry, handler, options);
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
