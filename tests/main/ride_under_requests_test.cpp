// The ride tick through the real program while requests hold it: an ERG ride
// on the fake BlueZ trainer keeps its row a second.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/http_client/http_client.hpp"
#include "app/main/runtime.hpp"
#include "app/support/files.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/fake_bluez_bus.hpp"
#include "tests/support/server_process.hpp"
#include "tests/support/temp_dir.hpp"

namespace torvi {
namespace {

namespace fs = std::filesystem;

const http_client::HttpClient ride_tick_client({.use_system_proxy = false, .total_timeout = hang_limit});

int post_status(const ServerProcess& server, const std::string& path, const std::string& body) {
  auto reply = ride_tick_client.send({.method = "POST",
                                      .url = server.origin() + path,
                                      .headers = {{"content-type", "application/json"}},
                                      .body = body});
  return reply ? reply->status : 0;
}

// The times of the whole rows of the ride's CSV, in file order: the rows of
// the ride being recorded, which the test reads as they are written.
std::vector<std::int64_t> ride_row_times(const fs::path& data) {
  std::vector<std::int64_t> times;
  for (const fs::directory_entry& entry : fs::directory_iterator(data)) {
    if (entry.path().extension() != ".csv") continue;
    std::istringstream csv(read_file(entry.path()).value_or(""));
    std::string line;
    std::getline(csv, line);  // the header
    // A line without its line feed is a row still being written.
    while (std::getline(csv, line) && !csv.eof()) times.push_back(std::stoll(line.substr(0, line.find(','))));
  }
  return times;
}

// A client that sends `target` and never reads the answer.
FileHandle silent_client(std::uint16_t port, const std::string& target) {
  FileHandle fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  const std::string request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  EXPECT_EQ(::send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(request.size()));
  return fd;
}

std::size_t occurrences(const std::string& text, std::string_view part) {
  std::size_t count = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size()))
    ++count;
  return count;
}

// Requests whose work holds every thread of the blocking pool (the test build
// holds each review's read for good) from clients that read nothing: the
// ERG ride still gets a row for every second of its own clock, as its tick
// and the tick's disk work run on a thread of their own.
TEST(RideUnderRequests, RequestsHoldingEveryPoolThreadCostTheRideNoRow) {
  if (!FakeBluezBus::available()) GTEST_SKIP() << "dbus-daemon or python3-dbus missing";
  TempDir dir;
  const fs::path data = dir.path() / "data";
  fs::create_directories(data);
  FakeBluezBus bus(dir.path());
  ASSERT_FALSE(bus.address().empty()) << bus.error();
  ServerProcess server(data.string(), {},
                       {"TORVI_DISABLE_TELEMETRY=1", "DBUS_SYSTEM_BUS_ADDRESS=" + bus.address(),
                        "TORVI_TEST_HANG_SECTION=ride review"},
                       torvi_test_build_binary());
  ASSERT_EQ(post_status(server, "/api/ble/scan", "{}"), 200);
  ASSERT_EQ(post_status(server, "/api/ble/connect", R"({"slot":"trainer","id":"F0:00:00:00:00:03"})"), 202);
  // The fake pedals at 90 rpm: the workout's start arms the ride, which records.
  ASSERT_TRUE(eventually([&] {
    return post_status(server, "/api/workout/command", R"({"action":"start","mode":"erg"})") == 200;
  }));
  ASSERT_TRUE(eventually([&] { return ride_row_times(data).size() >= 2; })) << server.err();

  std::vector<FileHandle> clients;
  for (std::size_t i = 0; i < main::blocking_pool_threads + 4; ++i)
    clients.push_back(silent_client(server.port(), "/api/recordings/data?file=live"));
  ASSERT_TRUE(eventually([&] {
    return occurrences(server.err(), R"(section="ride review")") >= main::blocking_pool_threads;
  })) << server.err();

  // From the last row before the pool was full, the ride's own clock: each
  // second it counts has its row.
  const std::int64_t full_from = ride_row_times(data).back();
  std::vector<std::int64_t> rows;
  ASSERT_TRUE(eventually([&] {
    rows = ride_row_times(data);
    std::erase_if(rows, [full_from](std::int64_t at) { return at <= full_from; });
    return rows.size() >= 5;
  })) << "the ride's rows stopped while the requests held the blocking pool";
  const auto seconds = static_cast<std::size_t>(std::lround((rows.back() - full_from) / 1000.0));
  EXPECT_EQ(rows.size(), seconds) << server.stall_report();
  server.signal(SIGKILL);
}

}  // namespace
}  // namespace torvi
