// The HTTP/1.1 server engine over Boost.Beast: keep-alive connections, the
// peer address of each, request bodies read only when a handler asks (under
// its limit), no automatic HEAD, and a graceful stop that lets each open
// connection finish its current request, bounded by a drain deadline.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "app/app/http/http_request.hpp"

namespace torvi::http {

using RequestHandler = std::function<boost::asio::awaitable<HttpResponse>(HttpRequest&)>;

struct ServerOptions {
  std::chrono::seconds drain_limit{10};  // longest wait for open connections at shutdown
  // Single-threaded event loops that take the connections in turn; none: the
  // acceptor's executor with a strand per connection. A connection that stays
  // on one thread is never handed between threads, which keeps the latency of
  // a busy server's slowest replies low.
  std::vector<boost::asio::any_io_executor> connection_loops;
  // Adds the headers every reply carries to the refusals the engine writes
  // itself (a request it could not parse); none: no extra headers.
  std::function<void(HttpResponse&)> add_fixed_headers;
  // Open connections beyond this many are closed as soon as they are accepted,
  // so that descriptors remain for files, sockets and the event loops.
  std::size_t max_connections = 4096;
  // Tells the peers that must not crowd out anyone else (LAN clients that have
  // not paired): their connections count against a small cap of their own, not
  // `max_connections`, and wait for a request only briefly. None: every peer
  // counts alike.
  std::function<bool(const boost::asio::ip::address&)> is_untrusted_peer;
  std::size_t max_untrusted_connections = 64;
  std::chrono::seconds untrusted_idle_limit{10};
  // Where the pieces of a streamed body are read (the blocking pool), so that
  // a read from a cold disk holds up only its own download, not every
  // connection on the same loop; none: in place.
  boost::asio::any_io_executor file_reads;
};

// Serves `acceptor` until `stop_trigger` completes, then stops accepting and
// drains the open connections. Returns when every connection has closed or the
// drain limit has passed (remaining connections are then closed).
boost::asio::awaitable<void> run_http_server(boost::asio::ip::tcp::acceptor acceptor, RequestHandler handler,
                                             std::function<boost::asio::awaitable<void>()> stop_trigger,
                                             ServerOptions options = {});

}  // namespace torvi::http
