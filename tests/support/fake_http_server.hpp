// A tiny HTTP/1.1 server on 127.0.0.1 for tests of our outbound requests: it
// records each request and answers with a canned reply, one connection at a
// time, on its own thread.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace torvi {

class FakeHttpServer {
 public:
  // `reply` is sent verbatim for every request (status line, headers, body).
  explicit FakeHttpServer(std::string reply) : reply_(std::move(reply)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays 0 from the zero initialisation, so bind takes a free one from the kernel;
    // getsockname then tells which.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    ::listen(listener_, 8);
    // Started last, once the socket listens: a client may connect as soon as the constructor
    // returns, as the backlog holds it until accept4.
    thread_ = std::thread([this] { serve(); });
  }
  ~FakeHttpServer() {
    // Set before the shutdown, which on Linux wakes a thread blocked in accept4; closing alone
    // would not, and the join would hang.
    stopping_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    ::close(listener_);
    thread_.join();
  }
  FakeHttpServer(const FakeHttpServer&) = delete;
  FakeHttpServer& operator=(const FakeHttpServer&) = delete;

  std::uint16_t port() const { return port_; }
  std::vector<std::string> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  void serve() {
    while (!stopping_) {
      const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) return;
      std::string request = read_request(client);
      {
        // Recorded before the reply goes out, so a client that has its answer finds its request in
        // `requests()`.
        std::lock_guard lock(mutex_);
        requests_.push_back(std::move(request));
      }
      ::send(client, reply_.data(), reply_.size(), MSG_NOSIGNAL);
      ::shutdown(client, SHUT_WR);
      ::close(client);
    }
  }

  static std::string read_request(int client) {
    std::string data;
    char buffer[4096];
    // npos means the head is not complete yet; the length is looked up just once, when it is.
    std::size_t body_needed = std::string::npos;
    while (true) {
      const auto head_end = data.find("\r\n\r\n");
      if (head_end != std::string::npos) {
        if (body_needed == std::string::npos) {
          body_needed = 0;
          // Without its first letter the name matches "Content-Length" and, in the second search,
          // "content-length" or "Content-length"; the 15 below is the length of this text.
          const auto at = data.find("ontent-Length: ");
          const auto at_lower = data.find("ontent-length: ");
          const auto found = at != std::string::npos ? at : at_lower;
          if (found != std::string::npos && found < head_end)
            body_needed = std::stoul(data.substr(found + 15));
        }
        // With the blank line found at 60 and a body of 5, the request is whole at 60 + 4 + 5 = 69
        // bytes.
        if (data.size() >= head_end + 4 + body_needed) return data;
      }
      const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
      // The client closed or the read failed: what came so far is recorded as the request.
      if (n <= 0) return data;
      data.append(buffer, static_cast<std::size_t>(n));
    }
  }

  std::string reply_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mutex_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

// A loopback port on which nothing listens (any more).
inline std::uint16_t unused_port() {
  // The port is read before the probe is destroyed, which closes its listener; nothing reserves
  // the number afterwards.
  FakeHttpServer probe("");
  return probe.port();
}

}  // namespace torvi
