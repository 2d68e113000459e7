/*
 * Tells the allocator to hold on to freed memory, then has a coroutine trim the heap when the
 * policy agrees. Each look pairs the resident size with the processor time spent since the one
 * before. A trim sets the baseline that later growth is measured from.
 */
#include "app/main/memory_return.hpp"

#include <malloc.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <optional>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace torvi::main {
namespace {

// The resident size, from /proc/self/statm; none where it cannot be read.
std::optional<std::size_t> resident_bytes() {
  std::FILE* statm = std::fopen("/proc/self/statm", "re");
  if (statm == nullptr) return std::nullopt;
  unsigned long size_pages = 0;
  unsigned long resident_pages = 0;
  const int read = std::fscanf(statm, "%lu %lu", &size_pages, &resident_pages);
  std::fclose(statm);
  if (read != 2) return std::nullopt;
  return static_cast<std::size_t>(resident_pages) * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

std::chrono::nanoseconds processor_time() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

}  // namespace

void keep_freed_memory_for_reuse() {
  constexpr int largest_heap_block = 32 << 20;  // glibc's ceiling for this setting
  constexpr int kept_top = 256 << 20;
  mallopt(M_ARENA_MAX, 1);
  // Setting a threshold by hand also stops glibc from adjusting its thresholds as the program
  // runs.
  mallopt(M_MMAP_THRESHOLD, largest_heap_block);
  mallopt(M_TRIM_THRESHOLD, kept_top);
}

boost::asio::awaitable<void> return_memory_when_idle() {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  malloc_trim(0);  // what start-up used only while loading
  // An unreadable size gives baseline 0, so the first idle look that reads 2 MiB or more trims and
  // sets a real one.
  MemoryReturnPolicy policy(resident_bytes().value_or(0));
  std::chrono::nanoseconds last_look = processor_time();
  for (;;) {
    timer.expires_after(memory_look_interval);
    co_await timer.async_wait(boost::asio::use_awaitable);
    const std::chrono::nanoseconds now = processor_time();
    const auto resident = resident_bytes();
    if (resident && policy.returns_now(*resident, now - last_look)) {
      malloc_trim(0);
      policy.returned(resident_bytes().value_or(*resident));
    }
    // Read afresh instead of reusing `now`, so that the trim's own processor time does not make
    // the next look seem busy.
    last_look = processor_time();
  }
}

}  // namespace torvi::main
