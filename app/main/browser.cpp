#include "app/main/browser.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "app/support/log.hpp"

extern char** environ;

namespace torvi::main {
namespace {

constexpr std::string_view browser_target = "torvi";

#ifdef __APPLE__
constexpr const char* opener_program = "/usr/bin/open";
#else
constexpr const char* opener_program = "xdg-open";
#endif

void log_browser_failure(const std::string& error) {
  TORVI_LOG(warn, browser_target, "Could not open the dashboard in the browser", {"error", error});
}

// Waits for the opener to end; a failure status is the rider's to know.
void reap_browser(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return;
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return;
  log_browser_failure(WIFEXITED(status)
                          ? fmt::format("{} exited with status {}", opener_program, WEXITSTATUS(status))
                          : fmt::format("{} ended by signal {}", opener_program, WTERMSIG(status)));
}

}  // namespace

std::expected<pid_t, std::string> start_browser(const std::string& url) {
#ifdef __APPLE__
  std::vector<std::string> args = {opener_program, "--", url};
#else
  std::vector<std::string> args = {opener_program, url};
#endif
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);  // and the closing null
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (int fd : {0, 1, 2})
    posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  // Every descriptor is close-on-exec already; this closes as well those a
  // library opened without, and those the program was started with. Where
  // close_range is refused, the C library lists /proc/self/fd instead.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  // The thread that starts it may hold signals back for a moment (the log
  // holds SIGPIPE for each write).
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);
  pid_t pid = -1;
  const int spawned = posix_spawnp(&pid, argv[0], &actions, &attributes, argv.data(), environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return std::unexpected(fmt::format("{}: {}", args[0], std::strerror(spawned)));
  return pid;
}

void open_browser_in_background(const std::string& url) {
  try {
    std::thread([url] {
      pthread_setname_np(pthread_self(), "torvi-browser");
      auto started = start_browser(url);
      if (!started) {
        log_browser_failure(started.error());
        return;
      }
      reap_browser(*started);
    }).detach();
  } catch (const std::system_error& error) {
    log_browser_failure(error.what());
  }
}

}  // namespace torvi::main
