// Memory that runs out on demand: while an `AllocationsFail` lives, every
// allocation through the global operator new on its thread throws
// std::bad_alloc, as an exhausted heap would. A test program that uses it
// builds failing_allocations.cpp, which replaces the global operator new;
// on every other thread, and at every other time, allocation is as usual.
#pragma once

namespace torvi {

class AllocationsFail {
 public:
  AllocationsFail();
  ~AllocationsFail();
  AllocationsFail(const AllocationsFail&) = delete;
  AllocationsFail& operator=(const AllocationsFail&) = delete;
};

}  // namespace torvi
