// The server's connection code on arbitrary bytes, over a stream in memory:
// the same parser, request building, body reads (chunked, 100-continue,
// trailers), refusals and replies as on a socket. The first byte sets how
// many bytes each read returns, so that framing splits at every place.
// Nothing may throw, crash or hang, and every reply written must start with
// a status line.
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <boost/asio/append.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "app/app/server/http_connection.hpp"

namespace torvi::fuzz {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;

// A client that sends `input` in pieces of `piece` bytes and then closes;
// what the server writes is kept.
class MemoryStream {
 public:
  using executor_type = asio::any_io_executor;

  MemoryStream(executor_type executor, std::string_view input, std::size_t piece)
      : executor_(std::move(executor)), input_(input), piece_(piece) {}

  executor_type get_executor() const { return executor_; }
  void expires_after(std::chrono::steady_clock::duration) {}

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    auto read = [this](auto handler, const Buffers& into) {
      const std::size_t n = closed_ ? 0 : asio::buffer_copy(into, asio::buffer(input_.substr(0, piece_)));
      input_.remove_prefix(n);
      const beast::error_code ec = n == 0 ? beast::error_code(asio::error::eof) : beast::error_code();
      asio::post(executor_, asio::append(std::move(handler), ec, n));
    };
    return asio::async_initiate<Token, void(beast::error_code, std::size_t)>(read, token, buffers);
  }

  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    auto write = [this](auto handler, const Buffers& from) {
      const std::size_t n = asio::buffer_size(from);
      const std::size_t start = written_.size();
      written_.resize(start + n);
      asio::buffer_copy(asio::buffer(written_.data() + start, n), from);
      asio::post(executor_, asio::append(std::move(handler), beast::error_code(), n));
    };
    return asio::async_initiate<Token, void(beast::error_code, std::size_t)>(write, token, buffers);
  }

  void close() { closed_ = true; }
  const std::string& written() const { return written_; }

 private:
  executor_type executor_;
  std::string_view input_;
  std::size_t piece_;
  bool closed_ = false;
  std::string written_;
};

// Nothing leaves before the timed write: that path is the one exercised.
std::size_t send_now(MemoryStream&, const std::array<asio::const_buffer, 2>&) { return 0; }
void shutdown_send(MemoryStream&) {}
void close_stream(MemoryStream& stream) { stream.close(); }
void watch_for_hangup(MemoryStream&, const std::shared_ptr<http::ClientWatch>&) {}

// Answers like a route: a POST reads its body under a small limit, "/file"
// streams a body, anything else gets a short reply.
asio::awaitable<http::HttpResponse> answer(http::HttpRequest& request) {
  http::HttpResponse response;
  if (request.method == "POST") {
    auto body = co_await request.read_body(4096);
    response.status = body ? 200 : 413;
    response.body = http::ResponseBody::owned(body ? std::to_string(body->size()) : std::string());
  } else if (request.target == "/file") {
    auto left = std::make_shared<std::size_t>(100'000);
    response.body = http::ResponseBody::streamed({.size = *left, .read = [left](std::span<char> piece) {
                                                    const std::size_t n = std::min(*left, piece.size());
                                                    *left -= n;
                                                    return std::expected<std::size_t, std::error_code>(n);
                                                  }});
  } else {
    response.body = http::ResponseBody::fixed("ok");
  }
  co_return response;
}

}  // namespace
}  // namespace torvi::fuzz

using namespace torvi;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t piece = 1 + data[0] % 64 * 97;  // 1 to 6 112 bytes per read
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);

  boost::asio::io_context io;
  fuzz::MemoryStream stream(io.get_executor(), input, piece);
  http::ServerOptions options;
  const http::RequestHandler handler = fuzz::answer;
  const std::atomic<bool> stopping{false};
  bool idle = true;
  const http::ConnectionLimits limits{.idle_timeout = std::chrono::seconds(75)};
  auto connection = http::serve_requests(stream, boost::asio::ip::address_v4::loopback(), handler, options,
                                         limits, stopping, idle);
  boost::asio::co_spawn(io, std::move(connection), [](std::exception_ptr error) {
    if (error) std::rethrow_exception(error);
  });
  io.run();
  const std::string& written = stream.written();
  if (!written.empty() && !written.starts_with("HTTP/1.1 ")) __builtin_trap();
  return 0;
}
