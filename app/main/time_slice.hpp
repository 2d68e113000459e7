// A short time slice for the thread of the trainer's control tick: the tick
// must run when its timer fires, not after a busy connection thread has used
// up its own slice.
#pragma once

#include <chrono>
#include <expected>
#include <system_error>

namespace torvi::main {

// The shortest slice the kernel grants.
inline constexpr std::chrono::microseconds short_time_slice{100};

// Asks the kernel for a time slice of `slice` on the calling thread, which
// stays under the normal policy and weight (sched_setattr's sched_runtime;
// no privilege needed). Since Linux 6.12 a waking thread with a shorter slice
// than the running one takes the processor at once; earlier kernels keep
// their own slice.
std::expected<void, std::error_code> request_time_slice(std::chrono::microseconds slice);

}  // namespace torvi::main
