/*
 * Fills memory from getrandom through one shared loop that returns only once the whole buffer is
 * written.
 */
#include "app/support/random.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "app/support/ascii.hpp"

namespace torvi {
namespace {

void fill_random(void* buffer, std::size_t size) {
  auto* bytes = static_cast<unsigned char*>(buffer);
  while (size > 0) {
    // A call may deliver fewer bytes than asked for, so the pointer and the remaining size advance
    // by what came; a signal's EINTR just repeats the call.
    const ssize_t n = getrandom(bytes, size, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::abort();  // the kernel's entropy source never fails on supported systems
    }
    bytes += n;
    size -= static_cast<std::size_t>(n);
  }
}

}  // namespace

std::uint64_t random_u64() {
  std::uint64_t value = 0;
  fill_random(&value, sizeof value);
  return value;
}

std::string random_hex(std::size_t byte_count) {
  std::vector<std::uint8_t> bytes(byte_count);
  fill_random(bytes.data(), bytes.size());
  return lower_hex(bytes);
}

}  // namespace torvi
