// Runs a program to its end with the given arguments and environment changes,
// capturing its standard output and error.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

extern char** environ;

namespace torvi {

struct ProgramResult {
  int status = -1;  // exit status, or -1 when killed by a signal
  std::string out;
  std::string err;
};

using EnvironmentChanges = std::map<std::string, std::optional<std::string>>;

// What every program a test starts gets unless the test says otherwise: no
// telemetry, no update check, and no proxy between it and the loopback
// services of the test.
inline EnvironmentChanges offline_environment() {
  return {
      {"TORVI_DISABLE_TELEMETRY", "1"}, {"TORVI_DISABLE_UPDATES", "1"}, {"no_proxy", "*"}, {"NO_PROXY", "*"}};
}

// This process's environment with `changes` applied: an entry replaces or adds
// a variable, a nullopt value removes it. One entry per name.
inline std::vector<std::string> changed_environment(const EnvironmentChanges& changes) {
  std::vector<std::string> environment;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    if (!changes.contains(entry.substr(0, entry.find('=')))) environment.push_back(entry);
  }
  for (const auto& [name, value] : changes) {
    if (value) environment.push_back(name + "=" + *value);
  }
  return environment;
}

// `env` entries replace or add variables over the offline environment; a
// nullopt value removes one.
inline ProgramResult run_program(const std::string& program, const std::vector<std::string>& args,
                                 const EnvironmentChanges& env = {}) {
  EnvironmentChanges changes = offline_environment();
  for (const auto& [name, value] : env) changes[name] = value;
  std::vector<std::string> environment = changed_environment(changes);
  std::vector<char*> envp;
  for (auto& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_text = {program};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);

  int out_pipe[2], err_pipe[2];
  ::pipe2(out_pipe, O_CLOEXEC);
  ::pipe2(err_pipe, O_CLOEXEC);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], STDERR_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  ProgramResult result;
  if (spawned != 0) {
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    result.err = "spawn failed";
    return result;
  }
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open_count = 2;
  while (open_count > 0) {
    if (::poll(fds, 2, -1) < 0) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[4096];
      const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n <= 0) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open_count;
      } else {
        sinks[i]->append(buffer, static_cast<std::size_t>(n));
      }
    }
  }
  int wait_status = 0;
  ::waitpid(pid, &wait_status, 0);
  result.status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1;
  return result;
}

// Set by ctest in the pass over the shipped configuration (torvi_test in
// cmake/torvi.cmake): the tests start the programs built with the feature
// switches off.
inline bool switches_off_pass() { return std::getenv("TORVI_SWITCHES_OFF") != nullptr; }

// The program built by this tree.
inline std::string torvi_binary() {
  return std::string(TORVI_BINARY_DIR) + (switches_off_pass() ? "/torvi_switches_off" : "/torvi");
}

// The same program built with the test build settings (app/build_settings):
// it reaches the outside hosts through the fake services that a test names
// with `fake_service_environment`. A test using it depends on the target
// torvi_test_build.
inline std::string torvi_test_build_binary() {
  return std::string(TORVI_BINARY_DIR) +
         (switches_off_pass() ? "/torvi_test_build_switches_off" : "/torvi_test_build");
}

// The variables that send the test executable's outside requests for `hosts`
// (port 443) to a fake service on loopback `port`, trusting only `ca_file`.
inline std::vector<std::string> fake_service_environment(const std::string& ca_file, std::uint16_t port,
                                                         const std::vector<std::string>& hosts) {
  std::string connect_to;
  for (const std::string& host : hosts) {
    if (!connect_to.empty()) connect_to += ',';
    connect_to += host + ":443:127.0.0.1:" + std::to_string(port);
  }
  return {"TORVI_TEST_CA_FILE=" + ca_file, "TORVI_TEST_CONNECT_TO=" + connect_to};
}

}  // namespace torvi
