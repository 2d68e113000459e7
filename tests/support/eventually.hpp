// Waiting in tests for something that must come: a reply, an event, a request
// to a fake, a file. The limit is far above the slowest wait seen under a
// sanitizer on busy cores; it only ends a wait that would never end.
#pragma once

#include <chrono>
#include <thread>

namespace torvi {

inline constexpr std::chrono::seconds hang_limit{120};

// Polls `done` every `interval` until it holds; false only past the hang limit.
template <class Done>
bool eventually(Done&& done, std::chrono::milliseconds interval = std::chrono::milliseconds(50)) {
  const auto deadline = std::chrono::steady_clock::now() + hang_limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(interval);
  }
  return true;
}

}  // namespace torvi
