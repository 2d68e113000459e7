// A private D-Bus system bus with the fake org.bluez service on it, for tests
// of the real BlueZ backend: one adapter, a heart-rate strap, a power meter
// and an FE-C trainer. Stopped when the object goes.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/run_program.hpp"

namespace torvi {

class FakeBluezBus {
 public:
  // Whether this machine can run the fake (dbus-daemon, python3-dbus, python3-gi).
  static bool available() {
    return std::filesystem::exists("/usr/bin/dbus-daemon") &&
           run_program("/usr/bin/python3", {"-c", "import dbus, gi"}).status == 0;
  }

  // Starts the bus with its socket in `dir` and the fake on it; `error()` says
  // what failed when `address()` is empty.
  explicit FakeBluezBus(const std::filesystem::path& dir) {
    const std::string tools = std::string(TORVI_SOURCE_DIR) + "/tools/fake_bluez";
    const std::string address = "unix:path=" + (dir / "bus").string();
    ProgramResult daemon = run_program(
        "/usr/bin/dbus-daemon",
        {"--config-file=" + tools + "/system-bus.conf", "--address=" + address, "--print-pid", "--fork"});
    if (daemon.status != 0) {
      error_ = daemon.err;
      return;
    }
    daemon_pid_ = std::stoi(daemon.out);

    int out_pipe[2];
    if (::pipe(out_pipe) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out_pipe[0]);
    std::string script = tools + "/fake_bluez.py";
    std::string bus_variable = "DBUS_SYSTEM_BUS_ADDRESS=" + address;
    std::vector<char*> env;
    for (char** e = environ; *e != nullptr; ++e) {
      if (!std::string_view(*e).starts_with("DBUS_SYSTEM_BUS_ADDRESS=")) env.push_back(*e);
    }
    env.push_back(bus_variable.data());
    env.push_back(nullptr);
    char* argv[] = {const_cast<char*>("/usr/bin/python3"), script.data(), nullptr};
    const int spawned = posix_spawn(&fake_pid_, "/usr/bin/python3", &actions, nullptr, argv, env.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(out_pipe[1]);
    std::string line;
    char c;
    while (spawned == 0 && ::read(out_pipe[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(out_pipe[0]);
    if (line != "ready") {
      error_ = "the fake BlueZ did not start: " + line;
      return;
    }
    address_ = address;
  }
  ~FakeBluezBus() {
    if (fake_pid_ > 0) {
      ::kill(fake_pid_, SIGTERM);
      ::waitpid(fake_pid_, nullptr, 0);
    }
    if (daemon_pid_ > 0) ::kill(daemon_pid_, SIGTERM);
  }
  FakeBluezBus(const FakeBluezBus&) = delete;
  FakeBluezBus& operator=(const FakeBluezBus&) = delete;

  const std::string& address() const { return address_; }
  const std::string& error() const { return error_; }

 private:
  std::string address_;
  std::string error_;
  int daemon_pid_ = -1;
  pid_t fake_pid_ = -1;
};

}  // namespace torvi
