// A fake service run as a child process for one test. It says on its first
// line of output that it serves ("ready …"); the object ends it (SIGTERM, then
// waits) when it goes. Its input is a pipe that closes then too, so a fake
// that reads it to the end also stops when the test dies.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

extern char** environ;

namespace torvi {

class FakeProcess {
 public:
  FakeProcess() = default;
  ~FakeProcess() { stop(); }
  FakeProcess(const FakeProcess&) = delete;
  FakeProcess& operator=(const FakeProcess&) = delete;

  void stop() {
    if (input_ >= 0) ::close(input_);
    input_ = -1;
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    pid_ = -1;
  }

  // This process's environment, less the variables named `name=…` (none for "").
  static std::vector<std::string> environment_without(std::string_view name) {
    std::vector<std::string> env;
    const std::string prefix = std::string(name) + "=";
    for (char** e = environ; *e != nullptr; ++e) {
      if (name.empty() || !std::string_view(*e).starts_with(prefix)) env.emplace_back(*e);
    }
    return env;
  }

  // Starts `args` (the program's full path first) and returns its first line
  // of output, or "" when it could not start or ended before saying anything.
  std::string start(std::vector<std::string> args) { return start(std::move(args), environment_without("")); }
  std::string start(std::vector<std::string> args, std::vector<std::string> env) {
    int in_pipe[2], out_pipe[2];
    if (::pipe2(in_pipe, O_CLOEXEC) != 0) return {};
    if (::pipe2(out_pipe, O_CLOEXEC) != 0) {
      ::close(in_pipe[0]);
      ::close(in_pipe[1]);
      return {};
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in_pipe[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDOUT_FILENO);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    const int spawned = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(in_pipe[0]);
    ::close(out_pipe[1]);
    input_ = in_pipe[1];
    if (spawned != 0) pid_ = -1;
    std::string line;
    char c;
    while (spawned == 0 && ::read(out_pipe[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(out_pipe[0]);
    return line;
  }

 private:
  pid_t pid_ = -1;
  int input_ = -1;  // the write end of the fake's input
};

}  // namespace torvi
