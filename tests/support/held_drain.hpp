// Holding a program's ordered shutdown in its drain, for a test that sends a
// signal meanwhile: a request that never finishes, and whether a signal sent
// waits to be taken yet (sent before the first was taken, a second would
// merge into it).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <charconv>
#include <cstdint>
#include <fstream>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace torvi {

// A request that never finishes sending its body keeps the server draining.
// It returns once the server reads the body (its "100 Continue" says so): a
// connection still waiting for its header would be closed at once.
inline int open_unfinished_request(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  const std::string head = "POST /api/profile HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                           "\r\nContent-Type: application/json\r\nContent-Length: 100\r\n"
                           "Expect: 100-continue\r\n\r\n";
  EXPECT_EQ(::send(fd, head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size()));
  const std::string_view go_on = "HTTP/1.1 100 Continue\r\n\r\n";
  std::string answer(go_on.size(), '\0');
  EXPECT_EQ(::recv(fd, answer.data(), answer.size(), MSG_WAITALL), static_cast<ssize_t>(go_on.size()));
  EXPECT_EQ(answer, go_on);
  EXPECT_EQ(::send(fd, "{", 1, MSG_NOSIGNAL), 1);
  return fd;
}

// Whether `signal_number` waits to be taken by the process `pid`.
inline bool signal_pending(pid_t pid, int signal_number) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  constexpr std::string_view shared_pending = "ShdPnd:\t";
  for (std::string line; std::getline(status, line);) {
    if (!line.starts_with(shared_pending)) continue;
    std::uint64_t mask = 0;
    std::from_chars(line.data() + shared_pending.size(), line.data() + line.size(), mask, 16);
    return ((mask >> (signal_number - 1)) & 1U) != 0;
  }
  return false;
}

}  // namespace torvi
