/*
 * Raises the process's soft limit on open descriptors to its hard limit, then derives from a given
 * limit how many connections may be open at once.
 */
#include "app/main/descriptor_limit.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <limits>

namespace torvi::main {

std::expected<std::uint64_t, std::error_code> raise_descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0)
    return std::unexpected(std::error_code(errno, std::generic_category()));
  if (limit.rlim_cur != limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) != 0)
      return std::unexpected(std::error_code(errno, std::generic_category()));
    limit = raised;
  }
  // RLIM_INFINITY is a marker, not a count, so it is mapped to the largest value for the
  // arithmetic below.
  if (limit.rlim_cur == RLIM_INFINITY) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(limit.rlim_cur);
}

// A limit of 1024 gives 896, and 10000 is held to 4096. At 100 the guarded subtraction gives 0
// rather than wrapping round, and the floor makes it 16.
std::size_t connection_cap(std::uint64_t descriptor_limit) {
  constexpr std::uint64_t most = 4096;
  constexpr std::uint64_t reserved = 128;
  constexpr std::uint64_t least = 16;
  const std::uint64_t room = descriptor_limit > reserved ? descriptor_limit - reserved : 0;
  return static_cast<std::size_t>(std::max(least, std::min(most, room)));
}

}  // namespace torvi::main
