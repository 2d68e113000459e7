// The program's own stalls: spans in which it did not run at all (the process
// stopped, the computer suspended, or a machine far too busy to schedule it).
// One shows as a timer that fires far later than it was due. A deadline that
// spans one has not given a device its time, and what a stall ends is the
// program's doing, not the device's.
#pragma once

#include <chrono>

namespace torvi::support {

// A timer this late means the program did not run: a busy machine delays a
// timer by milliseconds, seldom by a tenth of a second.
inline constexpr std::chrono::milliseconds program_stall_threshold{1000};

// The part of a timer's lateness that was a stall of the program: all of it
// from the threshold on, none below.
template <class Duration>
constexpr Duration program_stall(Duration late) {
  return late >= program_stall_threshold ? late : Duration::zero();
}

}  // namespace torvi::support
