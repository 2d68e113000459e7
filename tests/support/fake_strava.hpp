// Runs tools/fake_strava for one test: a TLS port that plays Strava, its
// broker and its avatar host, a plain port that records anything sent in
// clear, and a control port to script answers and read the request log.
#pragma once

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/http_client/http_client.hpp"
#include "tests/support/fake_process.hpp"
#include "tests/support/temp_dir.hpp"

namespace torvi {

class FakeStrava {
 public:
  // The host names of the test build (app/build_settings) and one foreign
  // host for redirects that leave Strava.
  static std::vector<std::string> hosts() {
    return {"www.strava.com", "dgalywyr863hv.cloudfront.net", "broker.torvi.app", "elsewhere.example"};
  }

  FakeStrava() {
    std::string host_list;
    for (const std::string& host : hosts()) host_list += (host_list.empty() ? "" : ",") + host;
    const std::string line = process_.start(
        {"/usr/bin/python3", std::string(TORVI_SOURCE_DIR) + "/tools/fake_strava/fake_strava.py", "--dir",
         dir_.path().string(), "--hosts", host_list});
    std::istringstream words(line);
    std::string ready;
    words >> ready >> tls_port_ >> plain_port_ >> control_port_;
    if (ready != "ready") error_ = "the fake Strava did not start: " + line;
  }
  FakeStrava(const FakeStrava&) = delete;
  FakeStrava& operator=(const FakeStrava&) = delete;

  const std::string& error() const { return error_; }
  std::string ca_file() const { return (dir_.path() / "ca.pem").string(); }
  std::uint16_t tls_port() const { return tls_port_; }

  // Every host's port 443 to the TLS port, and port 80 to the plain port.
  std::vector<std::string> connect_to() const {
    std::vector<std::string> entries;
    for (const std::string& host : hosts()) {
      entries.push_back(host + ":443:127.0.0.1:" + std::to_string(tls_port_));
      entries.push_back(host + ":80:127.0.0.1:" + std::to_string(plain_port_));
    }
    return entries;
  }
  http_client::TransportSettings transport() const {
    return {.ca_file = ca_file(), .connect_to = connect_to(), .direct = true};
  }
  // The variables with which `torvi_test_build_binary()` reaches this fake.
  std::vector<std::string> environment() const {
    std::string joined;
    for (const std::string& entry : connect_to()) joined += (joined.empty() ? "" : ",") + entry;
    return {"TORVI_TEST_CA_FILE=" + ca_file(), "TORVI_TEST_CONNECT_TO=" + joined};
  }

  // Queues answers (an object or a list of them; see tools/fake_strava).
  void script(const nlohmann::json& answers) const { control("POST", "/script", answers.dump()); }
  nlohmann::json requests() const { return nlohmann::json::parse(control("GET", "/requests", "")); }
  void reset() const { control("POST", "/reset", ""); }
  // The athlete's rides: one every 6 hours back from now, ids 1 (oldest) to `count`.
  void activities(int count) const {
    control("POST", "/activities", nlohmann::json{{"count", count}}.dump());
  }

 private:
  std::string control(const std::string& method, const std::string& path, const std::string& body) const {
    const http_client::HttpClient client(
        {.use_system_proxy = false, .total_timeout = std::chrono::seconds(5)});
    auto reply = client.send(
        {.method = method, .url = "http://127.0.0.1:" + std::to_string(control_port_) + path, .body = body});
    return reply ? reply->body : std::string("null");
  }

  TempDir dir_;
  FakeProcess process_;
  std::uint16_t tls_port_ = 0;
  std::uint16_t plain_port_ = 0;
  std::uint16_t control_port_ = 0;
  std::string error_;
};

}  // namespace torvi
