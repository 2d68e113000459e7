// How long a test waits for something that must come: a reply, an event, a
// request to a fake. Far above the slowest wait seen under a sanitizer on busy
// cores, it only ends a wait that would never end.
#pragma once

#include <chrono>

namespace torvi {

inline constexpr std::chrono::seconds hang_limit{120};

}  // namespace torvi
