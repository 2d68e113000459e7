// The log's relay of a program a test started (app/support/log.hpp): a child
// of the program that copies the program's log to the standard error the
// program was given, a moment after the program wrote it. A test that reads
// the log waits for the relay to catch up first.
#pragma once

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <sstream>
#include <string>

#include "app/support/files.hpp"

namespace torvi {

// The first line of a /proc file of `pid`, or "" when it is gone.
inline std::string proc_line(pid_t pid, const char* name) {
  const std::string text = read_file("/proc/" + std::to_string(pid) + "/" + name).value_or("");
  return text.substr(0, text.find('\n'));
}

// Whether `pid` has ended: gone, or dead and not yet reaped.
inline bool process_ended(pid_t pid) {
  const std::string stat = proc_line(pid, "stat");
  const std::size_t name_end = stat.rfind(')');
  return name_end == std::string::npos || stat.compare(name_end, 4, ") Z ") == 0;
}

// The relay of `program` (a process alive, or this one), once it has one:
// its child named "torvi-log", or, on a busy machine, a child that has not
// yet run far enough to take that name and still has the program's.
inline std::optional<pid_t> find_log_relay(pid_t program) {
  const std::string program_name = proc_line(program, "comm");
  std::error_code error;
  const std::filesystem::path tasks = "/proc/" + std::to_string(program) + "/task";
  for (const auto& task : std::filesystem::directory_iterator(tasks, error)) {
    std::istringstream children(read_file(task.path() / "children").value_or(""));
    for (pid_t child = 0; children >> child;) {
      const std::string name = proc_line(child, "comm");
      if ((name == "torvi-log" || name == program_name) && !process_ended(child)) return child;
    }
  }
  return std::nullopt;
}

// Whether `child` is a child of `parent`, a zombie not yet reaped included.
inline bool is_child(pid_t parent, pid_t child) {
  std::error_code error;
  const std::filesystem::path tasks = "/proc/" + std::to_string(parent) + "/task";
  for (const auto& task : std::filesystem::directory_iterator(tasks, error)) {
    std::istringstream children(read_file(task.path() / "children").value_or(""));
    for (pid_t listed = 0; children >> listed;) {
      if (listed == child) return true;
    }
  }
  return false;
}

// The bytes in the relay's queue (its fd 0, a pipe) that it has not read
// yet; 0 when the queue cannot be looked at.
inline int log_queue_bytes(pid_t relay) {
  const std::string queue = "/proc/" + std::to_string(relay) + "/fd/0";
  const int fd = ::open(queue.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return 0;
  int bytes = 0;
  if (::ioctl(fd, FIONREAD, &bytes) != 0) bytes = 0;
  ::close(fd);
  return bytes;
}

// Whether the relay of a running program has written all it was given: its
// queue is empty and it waits in its read of it for more, or it has ended.
// On a busy machine a relay woken by a line may not have run yet, still
// shown in its read: the queue tells. One that cannot be looked at (without
// the right to trace it) counts as caught up.
inline bool log_relay_caught_up(pid_t relay) {
  if (process_ended(relay)) return true;
  if (log_queue_bytes(relay) > 0) return false;
  const std::string call = proc_line(relay, "syscall");
  return call.empty() || call.starts_with(std::to_string(SYS_read) + " 0x0 ");
}

}  // namespace torvi
