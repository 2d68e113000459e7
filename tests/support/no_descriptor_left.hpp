// Runs a piece of work while the process can open no more files, so that
// every open fails with EMFILE: a read error that passes, unlike a damage.
#pragma once

#include <sys/resource.h>
#include <unistd.h>

namespace torvi {

template <class Work>
auto with_no_descriptor_left(Work work) {
  rlimit saved{};
  ::getrlimit(RLIMIT_NOFILE, &saved);
  // Every descriptor below the lowest free one is taken: a limit there leaves none.
  const int lowest_free = ::dup(0);
  ::close(lowest_free);
  rlimit tight = saved;
  tight.rlim_cur = static_cast<rlim_t>(lowest_free);
  ::setrlimit(RLIMIT_NOFILE, &tight);
  auto result = work();
  ::setrlimit(RLIMIT_NOFILE, &saved);
  return result;
}

}  // namespace torvi
