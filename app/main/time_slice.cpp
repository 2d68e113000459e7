#include "app/main/time_slice.hpp"

#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace torvi::main {
namespace {

// The kernel's `struct sched_attr` (linux/sched/types.h, which clashes with
// <sched.h>), as far as its first version.
struct SchedAttr {
  std::uint32_t size;
  std::uint32_t sched_policy;
  std::uint64_t sched_flags;
  std::int32_t sched_nice;
  std::uint32_t sched_priority;
  std::uint64_t sched_runtime;
  std::uint64_t sched_deadline;
  std::uint64_t sched_period;
};

}  // namespace

std::expected<void, std::error_code> request_time_slice(std::chrono::microseconds slice) {
  // The thread's policy and nice value stay as they are.
  SchedAttr attr{};
  if (::syscall(SYS_sched_getattr, 0, &attr, sizeof attr, 0) != 0)
    return std::unexpected(std::error_code(errno, std::generic_category()));
  if (attr.sched_policy != SCHED_OTHER)
    return std::unexpected(std::make_error_code(std::errc::not_supported));
  attr.size = sizeof attr;
  attr.sched_flags = 0;
  attr.sched_runtime = static_cast<std::uint64_t>(std::chrono::nanoseconds(slice).count());
  if (::syscall(SYS_sched_setattr, 0, &attr, 0) != 0)
    return std::unexpected(std::error_code(errno, std::generic_category()));
  return {};
}

}  // namespace torvi::main
