// Runs the real program as a server on a free loopback port for one test and
// stops it afterwards. Its standard output and error go to files, so a busy
// log never blocks it; err() waits for the log's relay to catch up.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/app/features.hpp"
#include "app/support/files.hpp"
#include "app/support/random.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/fake_http_server.hpp"
#include "tests/support/log_relay.hpp"
#include "tests/support/run_program.hpp"

namespace torvi {

// How long a test waits for a program that was told to stop. It only ends a
// wait for one that never exits: on a loaded machine, or under a sanitizer,
// exiting alone can take seconds.
inline constexpr std::chrono::milliseconds exit_limit{60'000};

// The feature switches of the programs the tests start.
inline app::Features program_features() {
  return switches_off_pass() ? app::Features{} : app::shipped_features;
}

// Whether a ServerProcess waits for the program's start.
enum class StartWait : std::uint8_t {
  serving,  // for the "Local:" line or the process's end
  none,     // not at all: for a start the test holds
};

class ServerProcess {
 public:
  // Starts `torvi --serve --port <free> --data-dir <dir>` plus `extra` and waits
  // for the "Local:" line or the process's end (at most two minutes, far
  // above a start on busy cores: the limit only ends a start that hangs). It runs in the
  // offline environment with debug logging; `env_extra` ("NAME=value") adds
  // or replaces variables. `program` may be `torvi_test_build_binary()`. A
  // `launcher` (a program and its arguments, such as {"/usr/bin/prlimit",
  // "--nofile=200:200"} or {"ip", "netns", "exec", name}; a bare name is
  // looked up on the PATH) runs the program in its place and must exec it in
  // the same process. `stderr_fd`, when given, is the program's standard
  // error in place of the log file (err() is then empty).
  explicit ServerProcess(const std::string& data_dir, std::vector<std::string> extra = {},
                         const std::vector<std::string>& env_extra = {},
                         const std::string& program = torvi_binary(),
                         const std::vector<std::string>& launcher = {},
                         StartWait start_wait = StartWait::serving, int stderr_fd = -1)
      : port_(unused_port()),
        logs_(std::filesystem::temp_directory_path() / ("torvi-server-" + random_hex(8))) {
    std::filesystem::create_directories(logs_);
    std::vector<std::string> args = launcher;
    args.insert(args.end(), {program, "--serve", "--port", std::to_string(port_), "--data-dir", data_dir});
    args.insert(args.end(), extra.begin(), extra.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    EnvironmentChanges changes = offline_environment();
    changes["SPDLOG_LEVEL"] = "debug";
    for (const std::string& entry : env_extra) {
      const std::size_t equals = entry.find('=');
      changes[entry.substr(0, equals)] = entry.substr(equals + 1);
    }
    std::vector<std::string> env = changed_environment(changes);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, (logs_ / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    if (stderr_fd >= 0) {
      posix_spawn_file_actions_adddup2(&actions, stderr_fd, 2);
    } else {
      posix_spawn_file_actions_addopen(&actions, 2, (logs_ / "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                       0600);
    }
    // The program is given nothing of the test's but its standard streams.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    log_in_file_ = stderr_fd < 0;
    if (start_wait == StartWait::none) return;

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (out().find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      note_log_relay();
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    note_log_relay();
  }
  ~ServerProcess() {
    // A program that ended while the test watched ended soundly, whether or
    // not the test looks at its status: under the sanitizers, a fault in the
    // shutdown shows only in its log.
    if (exit_status_ && log_in_file_) {
      const std::string log = err();
      EXPECT_EQ(log.find("Sanitizer"), std::string::npos) << log;
    }
    if (!exit_status_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    std::error_code ignored;
    std::filesystem::remove_all(logs_, ignored);
  }
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  std::uint16_t port() const { return port_; }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string out() const { return read_file(logs_ / "out").value_or(""); }
  // What the program has logged so far: once it has ended, all it logged.
  std::string err() const {
    note_log_relay();
    const auto relayed = [this] {
      return exit_status_ ? process_ended(*log_relay_) : log_relay_caught_up(*log_relay_);
    };
    if (log_relay_) eventually(relayed, std::chrono::milliseconds(5));
    return read_file(logs_ / "err").value_or("");
  }
  void signal(int sig) const { ::kill(pid_, sig); }

  // The program's own word that it did not run for a while (stopped, or
  // starved on a busy machine), for a failure that may come of it: its log's
  // stall lines, or empty.
  std::string stall_report() const {
    std::istringstream log(err());
    std::string report;
    for (std::string line; std::getline(log, line);) {
      if (line.find("did not run") != std::string::npos) report += line + "\n";
    }
    return report.empty() ? report : "The program reported that it stalled:\n" + report;
  }
  pid_t pid() const { return pid_; }

  // The exit status once the process has ended, or -1 on time-out or a signal.
  // A program still running at the limit has each thread's state written
  // to the test's standard error, for a hang that seldom shows.
  int wait_for_exit(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!exit_status_ && std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      note_log_relay();
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        if (WIFSIGNALED(status)) std::cerr << "The program ended by signal " << WTERMSIG(status) << "\n";
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!exit_status_)
      std::cerr << "The program still runs after " << limit.count() << " ms\n" << thread_states();
    return exit_status_.value_or(-1);
  }

 private:
  // The relay is looked for while the program runs: once it has ended, the
  // relay is no longer its child.
  void note_log_relay() const {
    if (log_in_file_ && !log_relay_ && !exit_status_) log_relay_ = find_log_relay(pid_);
  }

  // Each thread's name, state, kernel wait and signal masks.
  std::string thread_states() const {
    std::string text;
    std::error_code error;
    const std::filesystem::path tasks = "/proc/" + std::to_string(pid_) + "/task";
    for (const auto& task : std::filesystem::directory_iterator(tasks, error)) {
      const auto first_line = [&task](const char* name) {
        const std::string content = read_file(task.path() / name).value_or("");
        return content.substr(0, content.find('\n'));
      };
      text += task.path().filename().string() + " " + first_line("comm") + " wchan=" + first_line("wchan");
      std::istringstream status(read_file(task.path() / "status").value_or(""));
      for (std::string line; std::getline(status, line);) {
        if (line.starts_with("State:") || line.starts_with("SigPnd:") || line.starts_with("ShdPnd:") ||
            line.starts_with("SigBlk:"))
          text += " " + line;
      }
      text += "\n";
    }
    return text;
  }

  std::uint16_t port_;
  std::filesystem::path logs_;
  pid_t pid_ = -1;
  std::optional<int> exit_status_;
  bool log_in_file_ = false;
  mutable std::optional<pid_t> log_relay_;
};

}  // namespace torvi
