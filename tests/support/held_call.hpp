// A gate for a fault seam: the call it is armed for waits inside until the
// test lets it go, so that a test can change something while a disk call is
// under way and know it is.
#pragma once

#include <condition_variable>
#include <mutex>

namespace torvi {

class HeldCall {
 public:
  // The next call to `hold_if_armed` waits; the ones after it pass.
  void arm() {
    std::lock_guard lock(mutex_);
    armed_ = true;
    entered_ = released_ = false;
  }
  void hold_if_armed() {
    std::unique_lock lock(mutex_);
    if (!armed_) return;
    armed_ = false;
    entered_ = true;
    changed_.notify_all();
    changed_.wait(lock, [this] { return released_; });
  }
  // Whether the armed call has come and waits.
  bool entered() {
    std::lock_guard lock(mutex_);
    return entered_;
  }
  void wait_until_entered() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return entered_; });
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool armed_ = false;
  bool entered_ = false;
  bool released_ = false;
};

}  // namespace torvi
