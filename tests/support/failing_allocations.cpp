// The global operator new of a test program that lets allocations fail. See
// the header.
#include "tests/support/failing_allocations.hpp"

#include <cstdlib>
#include <new>

namespace {
thread_local bool allocations_fail = false;
}  // namespace

void* operator new(std::size_t size) {
  if (allocations_fail) throw std::bad_alloc();
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace torvi {

AllocationsFail::AllocationsFail() { allocations_fail = true; }
AllocationsFail::~AllocationsFail() { allocations_fail = false; }

}  // namespace torvi
