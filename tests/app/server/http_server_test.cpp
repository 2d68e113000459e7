#include "app/app/server/http_server.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <future>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/write.hpp>

#include "app/support/async_event.hpp"
#include "app/support/log.hpp"
#include "tests/support/eventually.hpp"

namespace torvi::http {
namespace {

using namespace std::chrono_literals;
using boost::asio::ip::tcp;

// Fails a request to "/throw" by an exception, answers "ok" to any other.
boost::asio::awaitable<HttpResponse> answer(HttpRequest& request) {
  if (request.target == "/throw") throw std::runtime_error("handler on fire");
  HttpResponse response;
  response.body = ResponseBody::fixed("ok");
  co_return response;
}

// A server on a loopback port of its own whose drain would wait an hour: a
// stop that returns at all has not waited for its deadline.
class HttpServerStop : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { log::install(*log::parse_filter("torvi::task=error"), false); }

  HttpServerStop() {
    tcp::acceptor acceptor(io, tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
    port = acceptor.local_endpoint().port();
    std::function<boost::asio::awaitable<void>()> trigger = [stop = stop] { return stop.wait(); };
    ServerOptions options;
    options.drain_limit = std::chrono::hours(1);
    auto server = run_http_server(std::move(acceptor), answer, std::move(trigger), options);
    boost::asio::co_spawn(io, std::move(server), [this](std::exception_ptr) { returned.set_value(); });
    loop = std::thread([this] { io.run(); });
  }
  ~HttpServerStop() override {
    io.stop();
    loop.join();
  }

  tcp::socket send(std::string_view request) {
    tcp::socket socket(client_io);
    socket.connect(tcp::endpoint(boost::asio::ip::address_v4::loopback(), port));
    boost::asio::write(socket, boost::asio::buffer(request));
    return socket;
  }
  // Everything the server sends until it closes the connection.
  static std::string read_to_end(tcp::socket& socket) {
    std::string text;
    boost::system::error_code ec;
    boost::asio::read(socket, boost::asio::dynamic_buffer(text), ec);
    return text;
  }
  bool server_returned_within(std::chrono::seconds limit) {
    return server_end.wait_for(limit) == std::future_status::ready;
  }

  boost::asio::io_context io;
  boost::asio::io_context client_io;
  support::OneShotEvent stop;
  std::uint16_t port = 0;
  std::promise<void> returned;
  std::future<void> server_end = returned.get_future();
  std::thread loop;
};

TEST_F(HttpServerStop, IdleKeepAliveConnectionsAreClosedAndTheStopReturns) {
  tcp::socket client = send("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  std::string reply;
  boost::asio::read_until(client, boost::asio::dynamic_buffer(reply), "\r\n\r\nok");
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 OK\r\n")) << reply;

  stop.set();
  EXPECT_TRUE(server_returned_within(10s));
  EXPECT_EQ(read_to_end(client), "");  // closed without another byte
}

TEST_F(HttpServerStop, AConnectionEndedByAnExceptionIsLoggedAndDoesNotHoldTheDrain) {
  ::testing::internal::CaptureStderr();
  tcp::socket failed = send("GET /throw HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  EXPECT_EQ(read_to_end(failed), "");  // no reply, the connection is gone

  stop.set();
  EXPECT_TRUE(server_returned_within(10s));
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find(R"(task="http connection" error="handler on fire")"), std::string::npos) << log;
}

// What a server whose every reply streams `content` sends for `requests`
// until it closes the connection; `size` is the length it tells beforehand.
struct StreamedReplies {
  std::string text;
  int reads = 0;
  int reads_on_loop = 0;
};

StreamedReplies stream_replies(const std::string& content, std::optional<std::uint64_t> size,
                               std::string_view requests) {
  boost::asio::io_context io;
  boost::asio::thread_pool files(1);
  std::thread::id loop_id;
  std::atomic<int> reads = 0;
  std::atomic<int> reads_on_loop = 0;
  RequestHandler handler = [&](HttpRequest&) -> boost::asio::awaitable<HttpResponse> {
    auto offset = std::make_shared<std::size_t>(0);
    StreamedBody body{.size = size, .read = [&, offset](std::span<char> buffer) {
                        ++reads;
                        if (std::this_thread::get_id() == loop_id) ++reads_on_loop;
                        const std::size_t n = std::min(buffer.size(), content.size() - *offset);
                        std::copy_n(content.data() + *offset, n, buffer.data());
                        *offset += n;
                        return std::expected<std::size_t, std::error_code>(n);
                      }};
    HttpResponse response;
    response.body = ResponseBody::streamed(std::move(body));
    co_return response;
  };
  tcp::acceptor acceptor(io, tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
  const auto port = acceptor.local_endpoint().port();
  support::OneShotEvent stop;
  std::function<boost::asio::awaitable<void>()> trigger = [stop] { return stop.wait(); };
  ServerOptions options;
  options.file_reads = files.get_executor();
  boost::asio::co_spawn(io, run_http_server(std::move(acceptor), handler, std::move(trigger), options),
                        boost::asio::detached);
  std::thread loop([&] {
    loop_id = std::this_thread::get_id();
    io.run();
  });

  boost::asio::io_context client_io;
  tcp::socket client(client_io);
  client.connect(tcp::endpoint(boost::asio::ip::address_v4::loopback(), port));
  boost::asio::write(client, boost::asio::buffer(requests));
  StreamedReplies replies;
  boost::system::error_code ec;
  boost::asio::read(client, boost::asio::dynamic_buffer(replies.text), ec);
  stop.set();
  io.stop();
  loop.join();
  replies.reads = reads.load();
  replies.reads_on_loop = reads_on_loop.load();
  return replies;
}

std::string patterned_content(std::size_t size) {
  std::string content(size, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>('a' + i % 23);
  return content;
}

// A download's pieces are read on the file executor, never on the loop that
// serves the connection, and arrive whole and in order.
TEST(HttpServerStreaming, PiecesAreReadOnTheFileExecutor) {
  const std::string content = patterned_content(200 * 1024);
  const StreamedReplies replies = stream_replies(
      content, content.size(), "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  ASSERT_TRUE(replies.text.starts_with("HTTP/1.1 200 OK\r\n")) << replies.text.substr(0, 200);
  EXPECT_TRUE(replies.text.ends_with("\r\n\r\n" + content));
  EXPECT_EQ(replies.reads, 4);  // 64 KiB pieces
  EXPECT_EQ(replies.reads_on_loop, 0);
}

// A body of unknown length goes out as one chunk a piece and the last, empty
// chunk; the connection then serves the next request.
TEST(HttpServerStreaming, ABodyOfUnknownLengthIsChunkedAndKeepsTheConnection) {
  const std::string content = patterned_content(1100 * 1024);
  const StreamedReplies replies = stream_replies(content, std::nullopt,
                                                 "GET /a HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\nGET /b "
                                                 "HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  const std::string chunked = "80000\r\n" + content.substr(0, 524288) + "\r\n80000\r\n" +
                              content.substr(524288, 524288) + "\r\n13000\r\n" + content.substr(1048576) +
                              "\r\n0\r\n\r\n";
  const std::string head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::string last_head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
  EXPECT_EQ(replies.text, head + chunked + last_head + chunked);
  EXPECT_EQ(replies.reads_on_loop, 0);
}

// A reply held in memory that the socket cannot take at once (the client
// reads only later) goes out whole, and the connection then answers the next
// request.
TEST(HttpServerReplies, AReplyLargerThanTheSendBufferArrivesWholeBeforeTheNext) {
  std::string content(16 << 20, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>('a' + i % 23);
  boost::asio::io_context io;
  RequestHandler handler = [&](HttpRequest& request) -> boost::asio::awaitable<HttpResponse> {
    HttpResponse response;
    response.body = ResponseBody::fixed(request.target == "/big" ? std::string_view(content) : "small");
    co_return response;
  };
  tcp::acceptor acceptor(io, tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
  const auto port = acceptor.local_endpoint().port();
  support::OneShotEvent stop;
  std::function<boost::asio::awaitable<void>()> trigger = [stop] { return stop.wait(); };
  boost::asio::co_spawn(io, run_http_server(std::move(acceptor), handler, std::move(trigger)),
                        boost::asio::detached);
  std::thread loop([&] { io.run(); });

  boost::asio::io_context client_io;
  tcp::socket client(client_io);
  client.connect(tcp::endpoint(boost::asio::ip::address_v4::loopback(), port));
  boost::asio::write(client, boost::asio::buffer(std::string_view(
                                 "GET /big HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
                                 "GET /small HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")));
  std::this_thread::sleep_for(200ms);  // the server fills the send buffer meanwhile
  std::string reply;
  boost::system::error_code ec;
  boost::asio::read(client, boost::asio::dynamic_buffer(reply), ec);
  stop.set();
  io.stop();
  loop.join();

  const std::string first =
      "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(content.size()) + "\r\n\r\n";
  const std::string second = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\nsmall";
  ASSERT_EQ(reply.size(), first.size() + content.size() + second.size()) << reply.substr(0, 200);
  EXPECT_EQ(reply.substr(0, first.size()), first);
  EXPECT_TRUE(reply.compare(first.size(), content.size(), content) == 0);
  EXPECT_EQ(reply.substr(first.size() + content.size()), second);
}

// Whether the server has closed its end of a connected socket.
bool closed_by_server(tcp::socket& socket) {
  char byte;
  const ssize_t n = ::recv(socket.native_handle(), &byte, 1, MSG_DONTWAIT | MSG_PEEK);
  return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

// A server on a loopback port of its own for which 127.0.0.2 is an untrusted
// peer (a LAN client that has not paired), with room for two such connections.
class HttpServerCaps : public ::testing::Test {
 protected:
  void start(std::chrono::seconds untrusted_idle_limit) {
    tcp::acceptor acceptor(io, tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
    port = acceptor.local_endpoint().port();
    std::function<boost::asio::awaitable<void>()> trigger = [stop = stop] { return stop.wait(); };
    ServerOptions options;
    options.max_connections = 2;
    options.max_untrusted_connections = 2;
    options.untrusted_idle_limit = untrusted_idle_limit;
    options.is_untrusted_peer = [stranger = stranger](const boost::asio::ip::address& peer) {
      return peer == stranger;
    };
    boost::asio::co_spawn(io, run_http_server(std::move(acceptor), answer, std::move(trigger), options),
                          boost::asio::detached);
    loop = std::thread([this] { io.run(); });
  }
  ~HttpServerCaps() override {
    stop.set();
    io.stop();
    if (loop.joinable()) loop.join();
  }

  tcp::socket& connect_from(std::vector<tcp::socket>& sockets, const boost::asio::ip::address& from) {
    tcp::socket& socket = sockets.emplace_back(client_io);
    socket.open(tcp::v4());
    socket.bind(tcp::endpoint(from, 0));
    socket.connect(tcp::endpoint(boost::asio::ip::address_v4::loopback(), port));
    return socket;
  }
  static std::ptrdiff_t closed(std::vector<tcp::socket>& sockets) {
    return std::count_if(sockets.begin(), sockets.end(), closed_by_server);
  }

  const boost::asio::ip::address stranger = boost::asio::ip::make_address("127.0.0.2");
  boost::asio::io_context io;
  boost::asio::io_context client_io;
  support::OneShotEvent stop;
  std::uint16_t port = 0;
  std::thread loop;
};

// Untrusted connections count against a cap of their own, so a flood of them
// keeps no one else out. Their idle limit is an hour here: every close seen
// is the cap's.
TEST_F(HttpServerCaps, UntrustedPeersHaveACapOfTheirOwn) {
  start(std::chrono::hours(1));
  std::vector<tcp::socket> flood;
  for (int i = 0; i < 6; ++i) connect_from(flood, stranger);
  ASSERT_TRUE(eventually([&] { return closed(flood) >= 4; }));

  // Two others at once, each served; the flood's two do not count for them.
  std::vector<tcp::socket> others;
  for (int i = 0; i < 2; ++i) {
    tcp::socket& socket = connect_from(others, boost::asio::ip::address_v4::loopback());
    boost::asio::write(socket,
                       boost::asio::buffer(std::string_view("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")));
  }
  for (tcp::socket& socket : others) {
    std::string reply;
    boost::asio::read_until(socket, boost::asio::dynamic_buffer(reply), "\r\n\r\nok");
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 OK\r\n")) << reply;
  }
  EXPECT_EQ(closed(flood), 4);  // the two within the cap are still held
}

// An untrusted connection that sends nothing is closed after its idle limit,
// while a trusted one on the same server stays open.
TEST_F(HttpServerCaps, AnIdleUntrustedConnectionIsClosedAfterItsIdleLimit) {
  start(std::chrono::seconds(1));
  std::vector<tcp::socket> strangers;
  connect_from(strangers, stranger);
  std::vector<tcp::socket> trusted;
  connect_from(trusted, boost::asio::ip::address_v4::loopback());
  ASSERT_TRUE(eventually([&] { return closed(strangers) == 1; }));
  EXPECT_EQ(closed(trusted), 0);
}

}  // namespace
}  // namespace torvi::http
