// Runs work in a forked child whose address space may grow only a little
// beyond what the test process holds: a test that a long ride is read or
// saved in bounded memory fails in the child, and says so, instead of the
// test process running out of memory. Not under the sanitizers, whose
// runtimes reserve more address space than any such limit allows.
#pragma once

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <expected>
#include <fstream>
#include <functional>
#include <optional>
#include <string>

namespace torvi {

// Runs `work` in a child limited to its current address space plus
// `headroom_bytes`; the text the work returned, or how the child failed
// (the work returned none, ran out of memory, or crashed).
inline std::expected<std::string, std::string> run_with_memory_headroom(
    std::size_t headroom_bytes, const std::function<std::optional<std::string>()>& work) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return std::unexpected(std::string("no pipe"));
  const pid_t child = ::fork();
  if (child < 0) return std::unexpected(std::string("no fork"));
  if (child == 0) {
    ::close(pipe_fds[0]);
    long pages = 0;
    std::ifstream("/proc/self/statm") >> pages;
    const auto limit = static_cast<rlim_t>(pages) * static_cast<rlim_t>(::sysconf(_SC_PAGESIZE)) +
                       static_cast<rlim_t>(headroom_bytes);
    const rlimit address_space{limit, limit};
    if (::setrlimit(RLIMIT_AS, &address_space) != 0) ::_exit(2);
    const std::optional<std::string> text = work();
    if (!text) ::_exit(3);
    if (::write(pipe_fds[1], text->data(), text->size()) != static_cast<ssize_t>(text->size())) ::_exit(4);
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  std::string text;
  char piece[256];
  for (ssize_t n; (n = ::read(pipe_fds[0], piece, sizeof piece)) > 0;)
    text.append(piece, static_cast<std::size_t>(n));
  ::close(pipe_fds[0]);
  int status = 0;
  if (::waitpid(child, &status, 0) != child) return std::unexpected(std::string("child lost"));
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return std::unexpected(WIFSIGNALED(status) ? "child ended by signal " + std::to_string(WTERMSIG(status))
                                               : "child exit status " + std::to_string(WEXITSTATUS(status)));
  }
  return text;
}

}  // namespace torvi
