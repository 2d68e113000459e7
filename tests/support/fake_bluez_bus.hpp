// A private D-Bus system bus with the fake org.bluez service on it, for tests
// of the real BlueZ backend: one adapter, a heart-rate strap, a power meter
// and an FE-C trainer. Stopped when the object goes.
#pragma once

#include <signal.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/fake_process.hpp"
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
    const std::string& tools = tools_;
    const std::string address = "unix:path=" + (dir / "bus").string();
    ProgramResult daemon = run_program(
        "/usr/bin/dbus-daemon",
        {"--config-file=" + tools + "/system-bus.conf", "--address=" + address, "--print-pid", "--fork"});
    if (daemon.status != 0) {
      error_ = daemon.err;
      return;
    }
    daemon_pid_ = std::stoi(daemon.out);

    std::vector<std::string> env = FakeProcess::environment_without("DBUS_SYSTEM_BUS_ADDRESS");
    env.push_back("DBUS_SYSTEM_BUS_ADDRESS=" + address);
    const std::string line = fake_.start({"/usr/bin/python3", tools + "/fake_bluez.py"}, std::move(env));
    if (line != "ready") {
      error_ = "the fake BlueZ did not start: " + line;
      return;
    }
    address_ = address;
  }
  ~FakeBluezBus() {
    fake_.stop();  // the service ends before its bus
    if (daemon_pid_ > 0) ::kill(daemon_pid_, SIGTERM);
  }
  FakeBluezBus(const FakeBluezBus&) = delete;
  FakeBluezBus& operator=(const FakeBluezBus&) = delete;

  // Calls a method of the fake's test-only interface (org.torvi.FakeBluez)
  // and returns its printed result, one array entry a line.
  std::vector<std::string> call(const std::string& method, const std::vector<std::string>& args = {}) const {
    std::vector<std::string> argv = {tools_ + "/fake_bluez.py", "call", method};
    argv.insert(argv.end(), args.begin(), args.end());
    ProgramResult result = run_program("/usr/bin/python3", argv, {{"DBUS_SYSTEM_BUS_ADDRESS", address_}});
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t end; (end = result.out.find('\n', start)) != std::string::npos; start = end + 1)
      lines.push_back(result.out.substr(start, end - start));
    return lines;
  }

  const std::string& address() const { return address_; }
  const std::string& error() const { return error_; }

 private:
  std::string tools_ = std::string(TORVI_SOURCE_DIR) + "/tools/fake_bluez";
  std::string address_;
  std::string error_;
  int daemon_pid_ = -1;
  FakeProcess fake_;
};

}  // namespace torvi
