// The fake release service, release file host and telemetry service of
// tools/fake_release for one test: started on a free loopback port with a
// fresh test CA, scripted and read through its control port, stopped at the
// end. The program reaches it under its real host names through the test
// build's CA file and connect-to mapping.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "app/http_client/http_client.hpp"
#include "tests/support/fake_process.hpp"
#include "tests/support/temp_dir.hpp"

namespace torvi {

class FakeRelease {
 public:
  FakeRelease() {
    const std::string line = process_.start(
        {"/usr/bin/python3", std::string(TORVI_SOURCE_DIR) + "/tools/fake_release/fake_release.py", "--dir",
         dir_.path().string()},
        {});
    if (std::sscanf(line.c_str(), "ready %hu %hu", &https_port_, &control_port_) != 2) https_port_ = 0;
  }
  FakeRelease(const FakeRelease&) = delete;
  FakeRelease& operator=(const FakeRelease&) = delete;

  bool ready() const { return https_port_ != 0; }
  std::uint16_t port() const { return https_port_; }
  std::filesystem::path ca_file() const { return dir_.path() / "ca.pem"; }

  // Replaces the script of "check", "file" or "telemetry".
  void script(const std::string& part, const nlohmann::json& plan) const {
    (void)control().send({.method = "POST", .url = control_url() + "/" + part, .body = plan.dump()});
  }
  // {"checks": [bodies], "downloads": n, "telemetry": [bodies]}
  nlohmann::json log() const {
    auto reply = control().send({.method = "GET", .url = control_url() + "/log"});
    return reply ? nlohmann::json::parse(reply->body, nullptr, false) : nlohmann::json();
  }

 private:
  static http_client::HttpClient control() { return http_client::HttpClient({.use_system_proxy = false}); }
  std::string control_url() const { return "http://127.0.0.1:" + std::to_string(control_port_); }

  TempDir dir_;
  FakeProcess process_;
  std::uint16_t https_port_ = 0;
  std::uint16_t control_port_ = 0;
};

}  // namespace torvi
