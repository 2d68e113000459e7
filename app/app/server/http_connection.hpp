// One keep-alive connection of the HTTP server, over any stream: requests
// parsed from the stream's bytes, handed to the handler, their replies
// written back. The server runs it over a TCP stream; the fuzz target runs
// the same code over bytes in memory. The parser works inside this coroutine
// (never inside a completion handler of Beast's own read operations), so
// anything it throws ends this connection only. Every field block, the
// trailer of a chunked body included, is bounded by the header limit.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include "app/app/server/http_server.hpp"
#include "app/app/server/response_head.hpp"
#include "app/support/ascii.hpp"
#include "app/support/run_blocking.hpp"

namespace torvi::http {

struct ConnectionLimits {
  std::chrono::steady_clock::duration idle_timeout;  // waiting for the next request's header
  std::chrono::steady_clock::duration transfer_timeout = std::chrono::seconds(30);  // one body or reply
  // The request line and fields; the trailer's fields apart.
  std::size_t header_limit = std::size_t{64} * 1024;
};

// Beast's request parser with the trailer of a chunked body bounded like the
// header: Beast bounds only the header, and throws on a trailer field past
// 64 KiB. Trailer fields are counted, never kept.
class BoundedRequestParser : public boost::beast::http::request_parser<boost::beast::http::string_body> {
 public:
  explicit BoundedRequestParser(std::size_t header_limit) : trailer_limit_(header_limit) {
    this->header_limit(static_cast<std::uint32_t>(header_limit));
  }

 private:
  void on_field_impl(boost::beast::http::field name, boost::beast::string_view name_string,
                     boost::beast::string_view value, boost::beast::error_code& ec) override {
    if (is_header_done()) {
      trailer_bytes_ += name_string.size() + value.size() + 4;  // ": " and the line end
      if (trailer_bytes_ > trailer_limit_) ec = boost::beast::http::error::header_limit;
      return;
    }
    get().insert(name, name_string, value);
  }

  std::size_t trailer_limit_;
  std::size_t trailer_bytes_ = 0;
};

// The status that answers a request Beast could not parse, or none when the
// client went away or fell silent (nobody to answer).
std::optional<std::uint16_t> malformed_request_status(const boost::beast::error_code& ec);

// The status that refuses a request whose header parsed but whose framing
// cannot be trusted: a transfer coding other than a single "chunked" (its body
// would be read as a request of its own, or decoded wrongly), or two Host
// fields. None when the header may be served.
std::optional<std::uint16_t> framing_refusal(const boost::beast::http::request_header<>& header);

// A handler's watch on its client going away (HttpRequest::watch_client).
struct ClientWatch {
  std::stop_source gone;
  bool ended = false;                  // the handler has returned: the stream may be gone
  std::function<void()> stop_waiting;  // cancels the transport's pending wait; empty: none
  void end() {
    ended = true;
    if (stop_waiting) stop_waiting();
  }
};

// The transport of a TCP stream; an in-memory stream brings its own.
std::size_t send_now(boost::beast::tcp_stream& stream,
                     const std::array<boost::asio::const_buffer, 2>& buffers);
void shutdown_send(boost::beast::tcp_stream& stream);
void close_stream(boost::beast::tcp_stream& stream);
// Starts watching a stream whose request was read whole for its client going away.
void watch_for_hangup(boost::beast::tcp_stream& stream, const std::shared_ptr<ClientWatch>& watch);

namespace connection_detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

inline constexpr std::size_t read_piece = std::size_t{16} * 1024;
inline constexpr std::string_view continue_reply = "HTTP/1.1 100 Continue\r\n\r\n";

enum class ReadPart : std::uint8_t { header, message };

// Reads from `stream` into the parser until it holds `part`. The buffer's
// own limit bounds what one framing line (a chunk size, the trailer) may
// take before the parser sees it whole.
template <class Stream>
asio::awaitable<beast::error_code> read_request_part(Stream& stream, beast::flat_buffer& buffer,
                                                     BoundedRequestParser& parser, ReadPart part) {
  const auto done = [&] { return part == ReadPart::header ? parser.is_header_done() : parser.is_done(); };
  for (;;) {
    while (!done() && buffer.size() > 0) {
      beast::error_code ec;
      const std::size_t used = parser.put(buffer.data(), ec);
      buffer.consume(used);
      if (ec == bhttp::error::need_more) break;
      if (ec) co_return ec;
      if (used == 0) break;
    }
    if (done()) co_return beast::error_code{};
    const std::size_t room = buffer.max_size() - buffer.size();
    if (room == 0) co_return bhttp::error::buffer_overflow;
    auto [read_ec, n] = co_await stream.async_read_some(buffer.prepare(std::min(room, read_piece)),
                                                        asio::as_tuple(asio::use_awaitable));
    buffer.commit(n);
    if (read_ec == asio::error::eof) {
      if (!parser.got_some()) co_return bhttp::error::end_of_stream;
      beast::error_code ec;
      parser.put_eof(ec);
      co_return ec;
    }
    if (read_ec) co_return read_ec;
  }
}

// Sends the head and a body held in memory in one gathered write. Most
// replies fit the socket's send buffer and leave at once, without arming the
// transfer deadline or a round through the event loop; the rest of a larger
// one follows in a timed write.
template <class Stream>
asio::awaitable<void> write_reply(Stream& stream, const ConnectionLimits& limits, std::string& head,
                                  const HttpResponse& response, bool keep_alive, beast::error_code& ec) {
  const std::string_view body = response.body.view();
  head.clear();
  append_response_head(head, response, body.size(), keep_alive);
  const std::array<asio::const_buffer, 2> buffers{asio::buffer(head), asio::buffer(body)};
  const std::size_t sent = send_now(stream, buffers);
  if (sent == head.size() + body.size()) co_return;
  const std::array<asio::const_buffer, 2> rest =
      sent < head.size() ? std::array<asio::const_buffer, 2>{asio::buffer(head) + sent, asio::buffer(body)}
                         : std::array<asio::const_buffer, 2>{asio::buffer(body) + (sent - head.size()),
                                                             asio::const_buffer()};
  stream.expires_after(limits.transfer_timeout);
  co_await asio::async_write(stream, rest, asio::redirect_error(asio::use_awaitable, ec));
}

// Sends a streamed body piece by piece after the head: as it is when its
// length is known, else each piece as one chunk and the empty last chunk at
// its end. A read failure part-way cannot change the status any more: the
// connection is closed.
// g++ 12 miscompiles coroutines that yield a bool: the outcome is an enum.
enum class StreamOutcome : std::uint8_t { sent, failed };

template <class Stream>
asio::awaitable<StreamOutcome> write_streamed(Stream& stream, const ConnectionLimits& limits,
                                              std::string& head, const HttpResponse& response,
                                              StreamedBody& body, bool keep_alive,
                                              const asio::any_io_executor& file_reads) {
  head.clear();
  append_response_head(head, response, body.size, keep_alive);
  beast::error_code ec;
  stream.expires_after(limits.transfer_timeout);
  co_await asio::async_write(stream, asio::buffer(head), asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return StreamOutcome::failed;
  // A body written as it is sent comes in larger pieces: each piece is one
  // trip to the file executor and back.
  const bool chunked = !body.size;
  std::vector<char> piece(chunked ? 512 * 1024 : 64 * 1024);
  std::uint64_t sent = 0;
  auto read_piece = [&body, &piece] { return body.read(piece); };
  while (chunked || sent < *body.size) {
    std::expected<std::size_t, std::error_code> n;
    if (file_reads) {
      n = co_await support::run_blocking(file_reads, read_piece);
    } else {
      n = read_piece();
    }
    if (!n) co_return StreamOutcome::failed;
    stream.expires_after(limits.transfer_timeout);
    if (*n == 0) {
      if (!chunked) co_return StreamOutcome::failed;  // the file ended early
      co_await asio::async_write(stream, asio::buffer("0\r\n\r\n", 5),
                                 asio::redirect_error(asio::use_awaitable, ec));
      co_return ec ? StreamOutcome::failed : StreamOutcome::sent;
    }
    sent += *n;
    if (chunked) {
      char size_line[24];
      char* const end = std::to_chars(size_line, size_line + 16, *n, 16).ptr;
      end[0] = '\r';
      end[1] = '\n';
      const std::array<asio::const_buffer, 3> chunk{
          asio::buffer(size_line, static_cast<std::size_t>(end - size_line) + 2),
          asio::buffer(piece.data(), *n), asio::buffer("\r\n", 2)};
      co_await asio::async_write(stream, chunk, asio::redirect_error(asio::use_awaitable, ec));
    } else {
      co_await asio::async_write(stream, asio::buffer(piece.data(), *n),
                                 asio::redirect_error(asio::use_awaitable, ec));
    }
    if (ec) co_return StreamOutcome::failed;
  }
  co_return StreamOutcome::sent;
}

// Closes gently: the peer gets the reply before the close, not a reset.
template <class Stream>
asio::awaitable<void> close_after_reply(Stream& stream) {
  shutdown_send(stream);
  stream.expires_after(std::chrono::milliseconds(500));
  char sink[8192];
  std::size_t drained = 0;
  beast::error_code ec;
  while (drained < (1u << 20)) {
    const std::size_t n =
        co_await stream.async_read_some(asio::buffer(sink), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
    drained += n;
  }
  close_stream(stream);
}

// The engine's own answer to a request it cannot read: the status alone.
inline HttpResponse refusal(std::uint16_t status, const ServerOptions& options) {
  HttpResponse response;
  response.status = status;
  if (options.add_fixed_headers) options.add_fixed_headers(response);
  return response;
}

}  // namespace connection_detail

// Serves requests from `stream` until the client closes, a request cannot be
// read, a reply says close, or `stopping` is seen between requests. `idle` is
// true while the connection waits for a request header (the server wakes
// those at shutdown). What is passed by reference must outlive the coroutine;
// the caller closes the stream afterwards.
template <class Stream>
boost::asio::awaitable<void> serve_requests(Stream& stream, boost::asio::ip::address peer,
                                            const RequestHandler& handler, const ServerOptions& options,
                                            ConnectionLimits limits, const std::atomic<bool>& stopping,
                                            bool& idle) {
  namespace asio = boost::asio;
  namespace beast = boost::beast;
  namespace bhttp = boost::beast::http;
  using namespace connection_detail;
  // Twice the header limit: a trailer or a chunk line over the limit is seen
  // by the parser and refused rather than taken for a full buffer.
  beast::flat_buffer buffer(2 * limits.header_limit);
  std::string head;  // the reply head, reused for every reply on this connection

  while (!stopping.load()) {
    BoundedRequestParser parser(limits.header_limit);
    parser.body_limit(boost::none);  // each handler applies its own limit when it reads
    idle = true;
    stream.expires_after(limits.idle_timeout);
    const beast::error_code header_ec = co_await read_request_part(stream, buffer, parser, ReadPart::header);
    idle = false;
    std::optional<std::uint16_t> refused;
    if (header_ec) {
      refused = malformed_request_status(header_ec);
      if (!refused) co_return;  // nobody to answer
    } else {
      refused = framing_refusal(parser.get());
    }
    if (refused) {
      beast::error_code ec;
      const HttpResponse response = refusal(*refused, options);
      co_await write_reply(stream, limits, head, response, false, ec);
      if (!ec) co_await close_after_reply(stream);
      co_return;
    }

    const auto& header = parser.get();
    HttpRequest request;
    request.method = std::string(header.method_string());
    request.target = std::string(header.target());
    for (const auto& field : header)
      request.headers.push_back({std::string(field.name_string()), std::string(field.value())});
    request.peer = peer;
    // A body whose framing broke part-way gets the engine's answer, whatever
    // the handler made of the failed read.
    std::optional<std::uint16_t> body_refused;
    request.read_body = [&](std::size_t limit) -> asio::awaitable<std::expected<std::string, BodyError>> {
      const auto length = parser.content_length();
      if (length && *length > limit) co_return std::unexpected(BodyError::too_large);
      if (!parser.is_done()) {
        if (equals_ignoring_ascii_case(parser.get()[bhttp::field::expect], "100-continue")) {
          beast::error_code write_ec;
          stream.expires_after(limits.transfer_timeout);
          co_await asio::async_write(stream, asio::buffer(continue_reply),
                                     asio::redirect_error(asio::use_awaitable, write_ec));
          if (write_ec) co_return std::unexpected(BodyError::unreadable);
        }
        parser.body_limit(limit);
        stream.expires_after(limits.transfer_timeout);
        const beast::error_code read_ec =
            co_await read_request_part(stream, buffer, parser, ReadPart::message);
        if (read_ec == bhttp::error::body_limit) co_return std::unexpected(BodyError::too_large);
        body_refused = malformed_request_status(read_ec);
        if (body_refused) co_return std::unexpected(BodyError::malformed);
        if (read_ec) co_return std::unexpected(BodyError::unreadable);
      }
      co_return std::move(parser.get().body());
    };

    std::shared_ptr<ClientWatch> watch;
    request.watch_client = [&stream, &parser, &watch]() -> std::stop_token {
      if (!parser.is_done()) return {};
      if (!watch) {
        watch = std::make_shared<ClientWatch>();
        watch_for_hangup(stream, watch);
      }
      return watch->gone.get_token();
    };

    const bool wants_keep_alive = header.keep_alive();
    HttpResponse response = co_await handler(request);
    if (watch) watch->end();
    if (response.status == client_gone_status) co_return;
    if (body_refused) response = refusal(*body_refused, options);
    // A body left unread cannot be skipped safely: close after this reply.
    const bool keep_alive = wants_keep_alive && parser.is_done() && !stopping.load();
    if (StreamedBody* body = response.body.stream()) {
      const StreamOutcome outcome =
          co_await write_streamed(stream, limits, head, response, *body, keep_alive, options.file_reads);
      if (outcome == StreamOutcome::failed) co_return;
    } else {
      beast::error_code ec;
      co_await write_reply(stream, limits, head, response, keep_alive, ec);
      if (ec) co_return;
    }
    if (!keep_alive) {
      co_await close_after_reply(stream);
      co_return;
    }
  }
}

}  // namespace torvi::http
