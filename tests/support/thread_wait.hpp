// Whether another thread of this process is blocked, as the kernel sees it:
// for a test that must know a call waits for a lock before it lets the
// holder go, without giving the lock a seam of its own.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <fstream>
#include <string>

namespace torvi {

// Whether thread `tid` of this process sleeps in a futex wait: on a mutex or
// a condition it cannot take yet.
inline bool thread_waits_in_futex(pid_t tid) {
  std::ifstream wchan("/proc/self/task/" + std::to_string(tid) + "/wchan");
  std::string waits_in;
  std::getline(wchan, waits_in);
  return waits_in.starts_with("futex");
}

}  // namespace torvi
