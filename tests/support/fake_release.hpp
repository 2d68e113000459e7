// The fake release service, release file host and telemetry service of
// tools/fake_release for one test: started on a free loopback port with a
// fresh test CA, scripted and read through its control port, stopped at the
// end. The program reaches it under its real host names through the test
// build's CA file and connect-to mapping.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "app/http_client/http_client.hpp"
#include "tests/support/temp_dir.hpp"

namespace torvi {

class FakeRelease {
 public:
  FakeRelease() {
    const std::string script = std::string(TORVI_SOURCE_DIR) + "/tools/fake_release/fake_release.py";
    const std::string folder = dir_.path().string();
    char* argv[] = {const_cast<char*>("/usr/bin/python3"), const_cast<char*>(script.c_str()),
                    const_cast<char*>("--dir"), const_cast<char*>(folder.c_str()), nullptr};
    int in_pipe[2], out_pipe[2];
    if (::pipe(in_pipe) != 0 || ::pipe(out_pipe) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in_pipe[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, in_pipe[1]);
    posix_spawn_file_actions_addclose(&actions, out_pipe[0]);
    char* envp[] = {nullptr};
    const int spawned = posix_spawn(&pid_, argv[0], &actions, nullptr, argv, envp);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in_pipe[0]);
    ::close(out_pipe[1]);
    input_ = in_pipe[1];  // the fake ends when this closes
    std::string line;
    char c = 0;
    while (spawned == 0 && ::read(out_pipe[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(out_pipe[0]);
    if (std::sscanf(line.c_str(), "ready %hu %hu", &https_port_, &control_port_) != 2) https_port_ = 0;
  }
  ~FakeRelease() {
    if (input_ >= 0) ::close(input_);
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  FakeRelease(const FakeRelease&) = delete;
  FakeRelease& operator=(const FakeRelease&) = delete;

  bool ready() const { return https_port_ != 0; }
  std::uint16_t port() const { return https_port_; }
  std::filesystem::path ca_file() const { return dir_.path() / "ca.pem"; }

  // Replaces the script of "check", "file" or "telemetry".
  void script(const std::string& part, const nlohmann::json& spec) const {
    (void)control().send({.method = "POST", .url = control_url() + "/" + part, .body = spec.dump()});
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
  pid_t pid_ = -1;
  int input_ = -1;
  std::uint16_t https_port_ = 0;
  std::uint16_t control_port_ = 0;
};

}  // namespace torvi
