// The real program facing clients that send what no browser would.
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/http_client/http_client.hpp"
#include "app/main/descriptor_limit.hpp"
#include "app/recorder/ride_csv.hpp"
#include "app/support/files.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/server_process.hpp"
#include "tests/support/temp_dir.hpp"

namespace torvi {
namespace {

using namespace std::chrono_literals;

// A connected loopback socket with five-second receive and send time-outs, or
// -1.
int connect_to(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The time-outs bound each single send or receive, not the whole conversation. A server that
  // holds the connection open without a word makes recv fail after five seconds, which is what
  // ends the reading loop of exchange().
  timeval timeout{.tv_sec = 5, .tv_usec = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  // The descriptor is closed here because the caller gets only -1 and could not close it. On
  // success the caller owns the socket and has to close it.
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// One connection of raw bytes: sends `request` (as much as the server takes)
// and returns everything that comes back until the server closes, or until
// nothing has come for five seconds.
std::string exchange(std::uint16_t port, std::string_view request) {
  const int fd = connect_to(port);
  std::string reply;
  if (fd >= 0) {
    std::size_t sent = 0;
    // send may take only part of a large request, so the loop goes on from `sent`. A server that
    // refuses early can close while bytes are still on their way: MSG_NOSIGNAL turns the SIGPIPE
    // that would end the test program into an error, and the loop stops there so that the reply
    // can still be read.
    while (sent < request.size()) {
      const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
    char piece[4096];
    for (;;) {
      // Zero means the server closed, a negative value an error or five silent seconds. Both end
      // the loop and keep what has arrived, so a connection left open costs five seconds but
      // returns the same text. Requests expected to succeed therefore carry "Connection: close".
      const ssize_t n = ::recv(fd, piece, sizeof piece, 0);
      if (n <= 0) break;
      reply.append(piece, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  return reply;
}

// The prefix "HTTP/1.1 " is 9 characters long, so the status stands at positions 9 to 11 and a
// reply needs at least 12: "HTTP/1.1 431 ..." gives 431. An empty or cut-off reply gives 0, which
// matches no expected status.
int status_of(std::string_view reply) {
  if (!reply.starts_with("HTTP/1.1 ") || reply.size() < 12) return 0;
  return std::stoi(std::string(reply.substr(9, 3)));
}

// The result is a view into the reply, which must outlive it. Its last field has lost its line
// end, so searches put "\r\n" before a field name, not after its value. Without a blank line, find
// returns npos and the whole text counts as the head.
std::string_view head_of(std::string_view reply) { return reply.substr(0, reply.find("\r\n\r\n")); }

// Run over the bytes of one connection with "HTTP/1.1 ", this counts the status lines, and so the
// replies: a second one would show that bytes sent as a body had been answered as a request.
std::size_t count_of(std::string_view text, std::string_view part) {
  std::size_t count = 0;
  for (std::size_t at = text.find(part); at != std::string_view::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

// The cases share one process but each has a connection of its own, so every case also needs the
// server to have outlived those before it.
TEST(HostileClient, MalformedRequestsGetTheirStatusAndAClose) {
  TempDir dir;
  ServerProcess server(dir.path().string());
  const std::string host = "Host: 127.0.0.1:" + std::to_string(server.port()) + "\r\n";
  const std::string post = "POST /api/profile HTTP/1.1\r\n" + host + "Content-Type: application/json\r\n";
  // Each field is only 19 to 22 bytes long, but together they come to 218 890 bytes: this case is
  // about the sum of the fields, where the one before it is about a single large field.
  std::string many_fields;
  for (int i = 0; i < 10'000; ++i) many_fields += "X-Filler-" + std::to_string(i) + ": value\r\n";
  // The length is given because a string built from the bare literal would end at the NUL. It is
  // 11 bytes of JSON, the NUL and 7 bytes of "garbage", 19 in all.
  const std::string nul_body("{\"ftp\":217}\0garbage", 19);

  struct Case {
    const char* name;
    std::string request;
    int status;
    bool closes;
  };
  // The requests break one rule each. In "chunk longer than its size" the size 2 covers only the
  // first two bytes of the JSON, so the parser meets "ft" where the line end of the chunk must
  // stand.
  const Case cases[] = {
      {"64 KiB header field",
       "GET /api/sensors HTTP/1.1\r\n" + host + "X-Big: " + std::string(65'536, 'a') + "\r\n\r\n", 431, true},
      {"10 000 header fields", "GET /api/sensors HTTP/1.1\r\n" + host + many_fields + "\r\n", 431, true},
      {"request line too large", "GET /" + std::string(70'000, 'a') + " HTTP/1.1\r\n" + host + "\r\n", 431,
       true},
      {"Content-Length not a number", post + "Content-Length: abc\r\n\r\n{}", 400, true},
      {"negative Content-Length", post + "Content-Length: -2\r\n\r\n{}", 400, true},
      {"two different Content-Lengths", post + "Content-Length: 2\r\nContent-Length: 3\r\n\r\n{}", 400, true},
      {"Content-Length then chunked",
       post + "Content-Length: 2\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n", 400, true},
      {"chunked then Content-Length",
       post + "Transfer-Encoding: chunked\r\nContent-Length: 2\r\n\r\n2\r\n{}\r\n0\r\n\r\n", 400, true},
      {"chunk size not hex", post + "Transfer-Encoding: chunked\r\n\r\nzz\r\n{}\r\n0\r\n\r\n", 400, true},
      {"chunk longer than its size",
       post + "Transfer-Encoding: chunked\r\n\r\n2\r\n{\"ftp\":217}\r\n0\r\n\r\n", 400, true},
      // Not JSON: the profile keeps its values and is shown as it is.
      {"NUL byte after the JSON value",
       post + "Content-Length: " + std::to_string(nul_body.size()) + "\r\nConnection: close\r\n\r\n" +
           nul_body,
       200, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string reply = exchange(server.port(), c.request);
    EXPECT_EQ(status_of(reply), c.status) << head_of(reply);
    const std::string_view head = head_of(reply);
    // The close is judged by the header the server sends, since exchange() returns the same text
    // whether the server closed or merely fell silent. The two fields checked below must be there
    // on refusals as well as on the 200.
    EXPECT_EQ(head.find("\r\nConnection: close") != std::string_view::npos, c.closes) << head;
    EXPECT_NE(head.find("\r\nx-content-type-options: nosniff"), std::string_view::npos) << head;
    EXPECT_NE(head.find("\r\nx-torvi-instance: 1"), std::string_view::npos) << head;
  }
  // The refused NUL body left the profile as it was.
  const std::string profile =
      exchange(server.port(), "GET /api/profile HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n");
  // The 4 skips the blank line between head and body. With exceptions switched off, a body that is
  // not JSON becomes a discarded value, which the is_object check reports together with the raw
  // reply.
  const auto stored = nlohmann::json::parse(profile.substr(profile.find("\r\n\r\n") + 4), nullptr, false);
  ASSERT_TRUE(stored.is_object()) << profile;
  EXPECT_EQ(stored["ftp"], 200) << profile;
}

// Framing a server must not guess at: a trailer past the header limit (a
// field of 65 534 bytes once ended the process), transfer codings that would
// let a body pass for a request of its own, two Host fields. Each gets its
// status, one reply only, and a close; the program serves on.
TEST(HostileClient, UntrustworthyFramingIsRefusedAndTheProgramServesOn) {
  TempDir dir;
  ServerProcess server(dir.path().string());
  const std::string host = "Host: 127.0.0.1:" + std::to_string(server.port()) + "\r\n";
  const std::string post = "POST /api/profile HTTP/1.1\r\n" + host + "Content-Type: application/json\r\n";
  // This ends right after the zero-size chunk, without the blank line that would finish the
  // message. A case can so append trailer fields and then its own closing line end.
  const std::string chunked = post + "Transfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n";
  // A second request hidden where a body would be.
  const std::string smuggled = "0\r\n\r\nGET /api/sensors HTTP/1.1\r\n" + host + "\r\n";
  // The 3000 fields are short, yet add up to 67 890 bytes. A limit kept per field would let them
  // through; the expected 431 needs one that counts the trailer as a whole.
  std::string many_trailer_fields;
  for (int i = 0; i < 3000; ++i) many_trailer_fields += "X-Trailer-" + std::to_string(i) + ": value\r\n";

  struct Case {
    const char* name;
    std::string request;
    int status;
  };
  // The expected statuses differ by the coding: a gzip coding gets 501 even with chunked after it,
  // while a repeated, misplaced, empty or misspelt chunked gets 400. `smuggled` opens with a
  // zero-size chunk, so a server that read the body as chunked would end it there and take the GET
  // behind it for the next request.
  const Case cases[] = {
      {"trailer field of 65 534 bytes", chunked + "X-Pad: " + std::string(65'534, 'a') + "\r\n\r\n", 431},
      {"trailer field of 65 533 bytes", chunked + "X-Pad: " + std::string(65'533, 'a') + "\r\n\r\n", 431},
      {"trailer field of 1 MiB", chunked + "X-Pad: " + std::string(1 << 20, 'a') + "\r\n\r\n", 431},
      {"3 000 trailer fields", chunked + many_trailer_fields + "\r\n", 431},
      {"chunk extension of 200 KiB",
       post + "Transfer-Encoding: chunked\r\n\r\n2;x=" + std::string(200 * 1024, 'a') + "\r\n{}\r\n0\r\n\r\n",
       431},
      {"chunked, identity", post + "Transfer-Encoding: chunked, identity\r\n\r\n" + smuggled, 400},
      {"xchunked", post + "Transfer-Encoding: xchunked\r\n\r\n" + smuggled, 400},
      {"chunked twice", post + "Transfer-Encoding: chunked, chunked\r\n\r\n" + smuggled, 400},
      {"empty Transfer-Encoding", post + "Transfer-Encoding: \r\n\r\n" + smuggled, 400},
      {"gzip, chunked", post + "Transfer-Encoding: gzip, chunked\r\n\r\n" + smuggled, 501},
      {"gzip and chunked in two fields",
       post + "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n" + smuggled, 501},
      {"two Host fields", "GET /api/sensors HTTP/1.1\r\n" + host + host + "\r\n", 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string reply = exchange(server.port(), c.request);
    EXPECT_EQ(status_of(reply), c.status) << head_of(reply);
    // The status alone would not do: the first reply could be the right refusal and still be
    // followed by an answer to the hidden GET. One status line in all the bytes received rules
    // that out.
    EXPECT_EQ(count_of(reply, "HTTP/1.1 "), 1u) << reply.substr(0, 400);
    EXPECT_NE(head_of(reply).find("\r\nConnection: close"), std::string_view::npos) << head_of(reply);
  }
  // A small trailer is read past and the body applied.
  const std::string trailed =
      exchange(server.port(), post +
                                  "Transfer-Encoding: Chunked\r\nConnection: close\r\n\r\n"
                                  "b\r\n{\"ftp\":231}\r\n0\r\nX-Checksum: 1\r\n\r\n");
  // The chunk size "b" is hexadecimal for 11, the length of the JSON body, and the capital in
  // "Chunked" is deliberate input, as coding names ignore case. The 200 shows that this framing is
  // accepted, in contrast to the refused cases above.
  EXPECT_EQ(status_of(trailed), 200) << trailed;
  EXPECT_EQ(status_of(exchange(server.port(),
                               "GET /api/sensors HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n")),
            200);
}

// CPU seconds (user and system) the process has used so far.
double cpu_seconds(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The process name stands in parentheses and may itself hold spaces or parentheses, so the text
  // is cut after the last ")". Skipping that and the space behind it lands on the third field,
  // which is why the loop counts from 3.
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  long ticks = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14 || i == 15) ticks += std::stol(field);  // utime, stime
  }
  // The kernel counts these times in clock ticks. At 100 ticks a second, for example, 25 ticks are
  // 0.25 s.
  return static_cast<double>(ticks) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

TEST(HostileClient, OutOfDescriptorsTheServerPausesAcceptingAndKeepsServing) {
#ifdef __SANITIZE_ADDRESS__
  // UBSan's vptr check reads memory through a pipe it opens on the spot; with
  // every descriptor taken it calls any object's type invalid and aborts.
  GTEST_SKIP() << "the sanitizer runtime cannot check types without a free descriptor";
#endif
  TempDir dir;
  ServerProcess server(dir.path().string());
  const std::string health = "GET /api/sensors HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.port()) +
                             "\r\nConnection: close\r\n\r\n";
  // One full exchange before the limit is lowered shows that the server works, so a failure
  // further down can be put to the missing descriptors.
  ASSERT_EQ(status_of(exchange(server.port(), health)), 200);

  // Room for a few more descriptors only: the later connections wait in the
  // listen queue while each accept fails.
  const auto open_now =
      std::distance(std::filesystem::directory_iterator("/proc/" + std::to_string(server.pid()) + "/fd"),
                    std::filesystem::directory_iterator{});
  // With 20 descriptors open, for example, the limit becomes 26. The 40 connections below cannot
  // all fit into that, yet the first ones still get in.
  const std::string limit = std::to_string(open_now + 6);
  // The limit has to change in another process that is already running, which prlimit can do from
  // outside. Both the soft and the hard limit are set.
  const auto lowered = run_program(
      "/usr/bin/prlimit", {"--pid", std::to_string(server.pid()), "--nofile=" + limit + ":" + limit});
  ASSERT_EQ(lowered.status, 0) << lowered.err;
  std::vector<int> idle;
  // These connects can succeed without the server accepting them, because the kernel completes the
  // handshake for connections in the listen queue. The sockets stay open and unused so that the
  // accepted ones keep their descriptors taken.
  for (int i = 0; i < 40; ++i) idle.push_back(connect_to(server.port()));
  ASSERT_TRUE(eventually(
      [&] { return server.err().find("Cannot accept connections, pausing") != std::string::npos; }));

  // The measurement starts only after the warning, when accepting has already failed. A loop
  // retrying without a pause would use close to a full CPU second during the sleep, far above the
  // 0.25 allowed.
  const double busy_before = cpu_seconds(server.pid());
  std::this_thread::sleep_for(1s);
  EXPECT_LT(cpu_seconds(server.pid()) - busy_before, 0.25);  // no spinning on a failing accept

  // An accepted connection is still answered.
  const std::string_view request = health;
  // The first connection made is the first in the queue, so it got one of the free descriptors; a
  // later one might still be waiting and would get no answer.
  ASSERT_EQ(::send(idle.front(), request.data(), request.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(request.size()));
  // One byte less than the buffer is read, so the zeroed array stays terminated when status_of
  // takes it as text. More than 12 bytes are asked for because status_of needs the first 12.
  char reply[32] = {};
  EXPECT_GT(::recv(idle.front(), reply, sizeof reply - 1, 0), 12);
  EXPECT_EQ(status_of(reply), 200);

  for (const int fd : idle) ::close(fd);
  // Closing the 40 sockets lets the server free descriptors, and a new connection must then be
  // accepted without a restart. The single warning counted below covers the whole pause, however
  // many accepts failed in it.
  EXPECT_EQ(status_of(exchange(server.port(), health)), 200);
  EXPECT_EQ(count_of(server.err(), "Cannot accept connections, pausing"), 1u) << server.err();
}

// Under a limit of 200 descriptors the server holds at most 72 connections:
// the next ones are closed at once, one warning tells of them, and once they
// stop a line counts them; the held connections are served all along.
TEST(HostileClient, ConnectionsPastTheCapAreClosedAtOnce) {
  TempDir dir;
  // Here prlimit starts the program, so the limit of 200 is in force from its first moment, unlike
  // the test above, which lowers it on a running server.
  ServerProcess server(dir.path().string(), {}, {}, torvi_binary(), {"/usr/bin/prlimit", "--nofile=200:200"});
  const std::string health = "GET /api/sensors HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.port()) +
                             "\r\nConnection: close\r\n\r\n";
  // The first connection is served and stays open, one of those held: a
  // closed one would count until the server has forgotten it.
  const std::string keep_alive_health =
      "GET /api/sensors HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.port()) + "\r\n\r\n";
  std::vector<int> held{connect_to(server.port())};
  // Without a "Connection: close" field an HTTP/1.1 connection stays open after its reply, so this
  // one goes on counting among those held.
  ASSERT_EQ(::send(held.front(), keep_alive_health.data(), keep_alive_health.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(keep_alive_health.size()));
  char first_reply[32] = {};
  EXPECT_GT(::recv(held.front(), first_reply, sizeof first_reply - 1, 0), 12);
  ASSERT_EQ(status_of(first_reply), 200) << server.err();

  // For 200 descriptors the cap is 72, so the loop stops at 80 sockets, the first one included: 72
  // are to be held and 8 closed.
  const std::size_t cap = main::connection_cap(200);
  while (held.size() < cap + 8) held.push_back(connect_to(server.port()));
  const auto count_closed = [&held] {
    std::size_t closed = 0;
    for (const int fd : held) {
      char byte;
      // The probe neither waits nor takes bytes out of the socket, so it can be repeated and
      // leaves the replies readable. Zero means the server closed; EAGAIN means open and quiet;
      // other errors, such as a reset, count as closed. A socket with unread reply bytes counts as
      // open.
      const ssize_t n = ::recv(fd, &byte, 1, MSG_DONTWAIT | MSG_PEEK);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) ++closed;
    }
    return closed;
  };
  eventually([&] { return count_closed() >= 8; });
  // The wait above ends as soon as eight are closed. The extra pause gives a wrongly closed ninth
  // time to show before the exact count.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(count_closed(), 8u);

  // A held connection that has not asked yet is served (the first one's
  // reply is still partly unread).
  const std::string_view request = health;
  ASSERT_EQ(::send(held[1], request.data(), request.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(request.size()));
  char reply[32] = {};
  EXPECT_GT(::recv(held[1], reply, sizeof reply - 1, 0), 12);
  EXPECT_EQ(status_of(reply), 200);

  for (const int fd : held) ::close(fd);
  std::this_thread::sleep_for(1200ms);  // the episode goes quiet
  EXPECT_EQ(status_of(exchange(server.port(), health)), 200);
  const std::string log = server.err();
  EXPECT_EQ(count_of(log, "Too many open connections, closing new ones"), 1u) << log;
  EXPECT_NE(log.find("limit=" + std::to_string(cap)), std::string::npos) << log;
  EXPECT_NE(log.find("Open connections below the limit again"), std::string::npos) << log;
  EXPECT_NE(log.find("closed=8"), std::string::npos) << log;
}

namespace fs = std::filesystem;

// System proxies are left out so that requests to the loopback address go straight to the program
// under test. This client sends well-formed requests; the raw sockets above are for those it could
// not produce.
const http_client::HttpClient hostile_client({.use_system_proxy = false, .total_timeout = 10000ms});

http_client::HttpReply send_to(const ServerProcess& server, http_client::HttpRequest request) {
  // Callers pass only the path, which becomes a full address here. A request that fails is
  // recorded as a test failure and yields an empty reply, so the caller can go on to its own
  // checks.
  request.url = server.origin() + request.url;
  auto reply = hostile_client.send(request);
  EXPECT_TRUE(reply) << request.url;
  return reply.value_or(http_client::HttpReply{});
}

// A parked ride of five rows whose third record holds a byte that is not UTF-8.
void seed_damaged_ride(const fs::path& dir) {
  std::string csv = recorder::ride_csv_file_head();
  for (int i = 0; i < 5; ++i) {
    recorder::RideRow row;
    // The rows are one second apart and the first carries the same time as "started" in the
    // metadata below. The session name there must equal the CSV's name without its extension, as
    // that is what ties the two files together.
    row.timestamp_ms = 1'740'788'130'000 + i * 1000;
    row.elapsed_s = i;
    row.power_w = 200.0;
    row.route_km = 0.01 * i;
    row.total_distance_km = 0.01 * i;
    if (i == 2) row.workout_name = "\xFF";
    recorder::append_ride_csv_record(csv, row, {.route_id = "jietaisi"});
  }
  ASSERT_TRUE(write_file_atomic(dir / "session-2025-03-01_08-15-30.csv", csv));
  ASSERT_TRUE(write_file_atomic(dir / "pending-ride.json",
                                R"({"session_id":"session-2025-03-01_08-15-30","route":"jietaisi","started":)"
                                R"(1740788130000,"packets":0,"repeat_route":false,"end_distance":null})"));
}

http_client::HttpReply post_json(const ServerProcess& server, const std::string& path, std::string body) {
  return send_to(server, {.method = "POST",
                          .url = path,
                          .headers = {{"content-type", "application/json"}},
                          .body = std::move(body)});
}

// What saves over the damaged file once the program runs.
enum class SaveOver { nothing, profile, ride_end, strava_settings };

// Each branch makes the program write the very file that the case damaged, through the ordinary
// API. The profile branch first checks that the defaults are shown, so the damaged content has not
// leaked into the running program.
void save_over(const ServerProcess& server, SaveOver save) {
  switch (save) {
    case SaveOver::nothing:
      break;
    case SaveOver::profile: {
      const auto shown = send_to(server, {.url = "/api/profile"});
      EXPECT_NE(shown.body.find("\"ftp\":200"), std::string::npos) << shown.body;  // the default
      EXPECT_EQ(post_json(server, "/api/profile", R"({"ftp":217})").status, 200);
      break;
    }
    case SaveOver::ride_end: {
      const auto state = nlohmann::json::parse(send_to(server, {.url = "/api/sensors"}).body);
      // The end request has to name the session, so its id is taken from the sensor state first.
      const std::string session = state["recording"]["sessionId"];
      EXPECT_EQ(post_json(server, "/api/recording/start", "{}").status, 200);
      const auto ended =
          post_json(server, "/api/recording/end", nlohmann::json{{"sessionId", session}}.dump());
      EXPECT_EQ(ended.status, 200) << ended.body;
      break;
    }
    case SaveOver::strava_settings: {
      const auto saved = post_json(server, "/api/strava/configure",
                                   R"({"clientId":"12345","clientSecret":"abcdefghijklmnop"})");
      EXPECT_EQ(saved.status, 200) << saved.body;
      break;
    }
  }
}

// A damaged data file is reported once with its name and the reason, and is
// kept owner-only beside itself before anything can be saved over it.
TEST(DamagedFiles, AreReportedAndKept) {
  struct Case {
    const char* name;
    const char* file;  // in the data directory
    std::string content;
    const char* log_line;
    const char* log_detail;
    bool kept;  // a ".damaged" copy is made
    SaveOver save;
  };
  // Blanks are valid after a JSON value, so the profile with ftp 250 would parse if it were
  // shorter. Only its size, over 71 680 bytes, makes it unusable.
  const std::string blanks(70 * 1024, ' ');  // past the limit of every small file
  const Case cases[] = {
      {"empty profile", "profile.json", "", "Damaged profile file, using the defaults", "profile.json", true,
       SaveOver::profile},
      {"truncated profile", "profile.json", R"({"ftp":2)", "Damaged profile file", "line 1", true,
       SaveOver::profile},
      {"profile with a bad byte in the title", "profile.json", "{\"title\":\"a\xFF\"}",
       "Damaged profile file", "profile.json", true, SaveOver::profile},
      {"profile of the wrong type", "profile.json", "[217]", "Damaged profile file", "not a JSON object",
       true, SaveOver::profile},
      {"profile with values of the wrong type", "profile.json", R"({"ftp":"fast","weight":72})",
       "Damaged profile file, using the defaults for its unusable values", "unusable values of ftp", true,
       SaveOver::profile},
      {"profile followed by a mass of blanks", "profile.json", R"({"ftp":250})" + blanks,
       "Damaged profile file", "File too large", true, SaveOver::profile},
      {"Bluetooth devices", "bluetooth-devices.json", R"({"trainer":7})", "Damaged Bluetooth devices file",
       "bluetooth-devices.json", true, SaveOver::nothing},
      {"Bluetooth devices of a huge size", "bluetooth-devices.json", "{}" + blanks,
       "Damaged Bluetooth devices file", "File too large", true, SaveOver::nothing},
      {"Bluetooth device that is no address", "bluetooth-devices.json",
       R"({"trainer":"F0:00:00:00:00:01","heart":"/org/bluez/hci0"})",
       "Damaged Bluetooth devices file, keeping its other devices", "not Bluetooth addresses: heart", true,
       SaveOver::nothing},
      {"pending ride", "pending-ride.json", R"({"session_id":"nope"})",
       "Ignoring unreadable pending ride metadata", "error=\"pending-ride.json: ", true, SaveOver::ride_end},
      {"Strava connection", "strava-connection.json", R"({"client_id":)", "Damaged Strava connection file",
       "strava-connection.json", true, SaveOver::strava_settings},
      {"Strava upload ledger", "strava-uploads.json", "[", "Could not load the Strava upload ledger",
       "strava-uploads.json", true, SaveOver::nothing},
      {"fan configuration of a huge size", "miio-fan.json", "{}" + blanks, "Fan configuration unusable",
       "miio-fan.json", false, SaveOver::nothing},
      {"GPX route", "gpx-routes/gpx-broken.json", "{", "Skipped unreadable route file", "gpx-broken.json",
       false, SaveOver::nothing},
      {"Strava route", "strava-routes/strava-1.json", "\xFF", "Skipped unreadable route file", "not UTF-8",
       false, SaveOver::nothing},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path file = dir.path() / c.file;
    fs::create_directories(file.parent_path());
    ASSERT_TRUE(write_file_atomic(file, c.content));
    // The file is made readable for group and others on purpose: the owner-only check on the copy
    // then shows that the program narrowed the rights, not that it inherited them.
    fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                              fs::perms::others_read);
    ServerProcess server(dir.path().string());
    // The log is read before anything is saved, so the report must come from the start of the
    // program and not from the save that follows.
    const std::string log = server.err();
    EXPECT_NE(log.find(c.log_line), std::string::npos) << log;
    EXPECT_NE(log.find(c.log_detail), std::string::npos) << log;
    EXPECT_NE(log.find(file.string()), std::string::npos) << log;
    save_over(server, c.save);
    const fs::path copy = damaged_copy_path(file);
    if (c.kept) {
      EXPECT_EQ(read_file(copy), c.content);
      EXPECT_EQ(fs::status(copy).permissions() & fs::perms::all,
                fs::perms::owner_read | fs::perms::owner_write);
    } else {
      EXPECT_FALSE(fs::exists(copy));
    }
    // With no save the original must still hold its bytes, even where a copy was made: the damaged
    // file is copied, not moved away.
    if (c.save == SaveOver::nothing) {
      EXPECT_EQ(read_file(file), c.content);  // left in place
    } else {
      EXPECT_NE(read_file(file), c.content);  // saved over
    }
  }
}

TEST(DamagedFiles, EveryDamagedProfileIsKeptOldestFirst) {
  TempDir dir;
  ASSERT_TRUE(write_file_atomic(dir.path() / "profile.json", "{"));
  // A copy from an earlier time already has the first name. It must survive, so the new damaged
  // content "{" goes to ".damaged.2", and the second save, which finds a sound profile, must not
  // replace that either.
  ASSERT_TRUE(write_file_atomic(dir.path() / "profile.json.damaged", "oldest"));
  ServerProcess server(dir.path().string());
  for (const char* body : {R"({"ftp":217})", R"({"ftp":218})"}) {
    const auto saved = send_to(server, {.method = "POST",
                                        .url = "/api/profile",
                                        .headers = {{"content-type", "application/json"}},
                                        .body = body});
    EXPECT_EQ(saved.status, 200) << saved.body;
  }
  EXPECT_EQ(read_file(dir.path() / "profile.json.damaged"), "oldest");
  EXPECT_EQ(read_file(dir.path() / "profile.json.damaged.2"), "{");
  EXPECT_NE(read_file(dir.path() / "profile.json").value_or("").find("218"), std::string::npos);
}

TEST(DamagedFiles, ARideWithOneUnreadableRecordIsServedFromTheRest) {
  TempDir dir;
  seed_damaged_ride(dir.path());
  ServerProcess server(dir.path().string());
  const std::string log = server.err();
  EXPECT_NE(log.find("Skipped an unreadable record of a ride CSV"), std::string::npos) << log;
  EXPECT_NE(log.find("line=4"), std::string::npos) << log;
  // One bad record costs only that record: the metadata must not be rejected for it, and the ride
  // still waits to be saved. The data, GPX and FIT views below must each cope with the same
  // record.
  EXPECT_EQ(log.find("Ignoring unreadable pending ride metadata"), std::string::npos) << log;
  EXPECT_NE(send_to(server, {.url = "/api/sensors"}).body.find(R"("state":"pending_save")"),
            std::string::npos);

  const std::string file = "?file=session-2025-03-01_08-15-30.csv";
  const auto data = send_to(server, {.url = "/api/recordings/data" + file});
  EXPECT_EQ(data.status, 200) << data.body;
  for (const char* view : {"/api/recordings/gpx", "/api/recordings/fit"}) {
    EXPECT_EQ(send_to(server, {.url = view + file}).status, 200) << view;
  }
}

// The lines of `log` that carry `message`.
std::vector<std::string> log_lines(const std::string& log, std::string_view message) {
  std::vector<std::string> found;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    if (line.find(message) != std::string::npos) found.push_back(line);
  }
  return found;
}

// Whether one of `lines` holds `part`.
bool any_holds(const std::vector<std::string>& lines, const std::string& part) {
  return std::ranges::any_of(lines,
                             [&](const std::string& line) { return line.find(part) != std::string::npos; });
}

TEST(DamagedFiles, AParkedRideWhoseCsvCannotBeReadDoesNotStopTheStart) {
  TempDir dir;
  seed_damaged_ride(dir.path());
  const fs::path csv = dir.path() / "session-2025-03-01_08-15-30.csv";
  fs::remove(csv);
  // A directory under the CSV's name cannot be read as a file even by root, for whom removed
  // permissions would change nothing.
  fs::create_directory(csv);
  ServerProcess server(dir.path().string());
  EXPECT_TRUE(any_holds(log_lines(server.err(), "Ignoring unreadable pending ride metadata"), csv.string()))
      << server.err();
  EXPECT_EQ(send_to(server, {.url = "/api/sensors"}).body.find(R"("state":"pending_save")"),
            std::string::npos);
  EXPECT_TRUE(fs::is_directory(csv));
  // The metadata is what gets set aside when its ride cannot be read; the thing in the CSV's place
  // stays untouched, as the line above checks.
  EXPECT_TRUE(fs::exists(dir.path() / "pending-ride.json.damaged"));
}

// A file operation that fails names its file in the log.
TEST(FileErrors, TheLogNamesTheFile) {
  TempDir dir;
  const fs::path profile = dir.path() / "profile.json";
  const fs::path raw_log = dir.path() / "session-2025-03-01_08-15-30.jsonl";
  // Directories again stand where files are expected, so saving the profile and downloading the
  // raw log both fail inside the program. Each answers 500, and the log must give the full path
  // for each.
  fs::create_directory(profile);
  fs::create_directory(raw_log);
  ServerProcess server(dir.path().string());
  EXPECT_EQ(post_json(server, "/api/profile", R"({"ftp":217})").status, 500);
  EXPECT_EQ(send_to(server, {.url = "/api/recordings/download?file=" + raw_log.filename().string()}).status,
            500);
  const auto failures = log_lines(server.err(), "Local storage operation failed");
  for (const fs::path& file : {profile, raw_log}) {
    EXPECT_TRUE(any_holds(failures, "path=\"" + file.string() + "\"")) << file << "\n" << server.err();
  }
}

TEST(ConnectionCap, KeepsDescriptorsForEverythingElse) {
  struct Case {
    std::uint64_t descriptors;
    std::size_t cap;
  };
  // The rows fit a reserve of 128 descriptors with the result held between 16 and 4096: 1024 gives
  // 896, 200 gives 72, and 4224 just reaches the upper bound. At 128 nothing is left, so the lower
  // bound applies, and 0 must give 16 too instead of wrapping round to a huge number.
  const Case cases[] = {{1024, 896}, {4224, 4096}, {1'048'576, 4096}, {UINT64_MAX, 4096}, {200, 72},
                        {128, 16},   {0, 16}};
  for (const auto& c : cases) EXPECT_EQ(main::connection_cap(c.descriptors), c.cap) << c.descriptors;
}

}  // namespace
}  // namespace torvi
