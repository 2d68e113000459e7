// Counts the program's heap allocations, so a benchmark can show that a hot
// path allocates nothing. The replaced operator new lives in its own source
// file, where no caller can be inlined into it.
#pragma once

#include <cstddef>

namespace torvi::bench {

std::size_t allocation_count();

}  // namespace torvi::bench
