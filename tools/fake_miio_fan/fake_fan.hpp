// A fake Xiaomi fan speaking the miIO LAN protocol on one loopback (or
// namespace) address, port 54321, for the tests of the miIO client and the fan
// layer. It answers hello, miIO.info, get_properties and set_properties for
// service 2 (property 1 power, property 5 speed), records what it received,
// and can be told to misbehave in the ways a real network does.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/miio/miio_packet.hpp"

namespace torvi::tools {

struct FakeFanScript {
  std::uint32_t did = 0x12345678;
  miio::Token token{};
  std::string model = "xiaomi.fan.p69";
  bool on = true;
  int percent = 40;
  bool silent = false;               // answers nothing at all (until set_silent)
  bool wrong_did_hello = false;      // the hello reply names another device
  bool long_hello = false;           // the hello reply is 33 bytes
  bool bad_checksum_first = false;   // each reply is preceded by one with a broken checksum
  bool mismatched_id_first = false;  // each reply is preceded by one for another request
  bool bad_padding = false;          // replies end in a broken PKCS#7 pad
  bool error_reply = false;          // replies carry an "error" object instead of "result"
  int late_reads = 0;                // reads after a write that still show the old level
};

class FakeFan {
 public:
  // Binds `address`:54321 (or `port`) and starts answering on a thread.
  static std::expected<std::unique_ptr<FakeFan>, std::string> start(const std::string& address,
                                                                    FakeFanScript script,
                                                                    std::uint16_t port = miio::miio_port);
  ~FakeFan();

  // What arrived, in order: "hello", "miIO.info", "get", "set 5=60", "set 1=false".
  std::vector<std::string> events() const;
  bool on() const;
  int percent() const;
  void set_level(bool on, int percent);
  // A fan that drops off the network and comes back, keeping its level.
  void set_silent(bool silent);

 private:
  FakeFan(int socket, FakeFanScript script);
  void serve();
  void answer(const std::uint8_t* data, std::size_t size, const void* sender, unsigned sender_size);
  std::string handle(const nlohmann::json& request, std::uint32_t id);
  void record(std::string event);
  bool silent() const;

  int socket_;
  int wake_[2] = {-1, -1};
  FakeFanScript script_;
  std::uint32_t stamp_ = 0xabc;
  mutable std::mutex mutex_;
  std::vector<std::string> events_;
  int stale_reads_left_ = 0;
  bool old_on_ = false;
  int old_percent_ = 0;
  std::thread thread_;
};

// A random address 127.a.b.c (never 127.0.0.1) so parallel tests do not collide.
std::string random_loopback_address();

}  // namespace torvi::tools
