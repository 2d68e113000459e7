// The heap's policy. A long ride's rows document, GPX or FIT takes megabytes
// for the moment it is written. Handing them back to the system at every free
// means faulting them in again for the next reply, page by page; on a virtual
// machine that is tens of microseconds a page, a third of such a reply's time.
// So freed memory stays for reuse while requests come, and what the process
// grew by goes back once it is idle.
#pragma once

#include <chrono>
#include <cstddef>

#include <boost/asio/awaitable.hpp>

namespace torvi::main {

// One heap, no trim at each free, and blocks of up to 32 MiB taken from it
// rather than mapped on their own. One heap because glibc's trim shrinks only
// the main arena's top: a pool thread's own arena kept what one export of a
// long ride had freed (16 MB) for good.
void keep_freed_memory_for_reuse();

// Decides when freed memory goes back: once the resident size has grown by
// `growth_bytes` over what it was after the last return, and the process was
// idle since the last look. Growth a little reply leaves (the live review of a
// ride, every few seconds) stays, to be reused.
class MemoryReturnPolicy {
 public:
  static constexpr std::size_t growth_bytes = std::size_t{2} << 20;
  static constexpr std::chrono::nanoseconds idle_processor_time = std::chrono::milliseconds(10);

  explicit MemoryReturnPolicy(std::size_t resident_bytes) : baseline_(resident_bytes) {}

  // `busy` is the processor time the process used since the last look.
  bool returns_now(std::size_t resident_bytes, std::chrono::nanoseconds busy) const {
    return resident_bytes >= baseline_ + growth_bytes && busy < idle_processor_time;
  }
  // What was resident once the memory went back; the growth counts from there.
  void returned(std::size_t resident_bytes) { baseline_ = resident_bytes; }

 private:
  std::size_t baseline_;
};

// How often the process looks whether it is idle with memory to give back.
inline constexpr std::chrono::milliseconds memory_look_interval{500};

// Looks every `memory_look_interval` and gives freed memory back as the
// policy says; runs until its executor stops.
boost::asio::awaitable<void> return_memory_when_idle();

}  // namespace torvi::main
