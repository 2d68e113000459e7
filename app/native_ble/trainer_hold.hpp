// Whether the trainer may still hold resistance that this program gave it.
//
// From the first target or grade written until the trainer confirms a
// release, the trainer is held: a link loss or a crash in between must not
// leave it at its last ERG target. The trainer's connection task keeps this
// record (it is the one place every write passes) and, while it says held,
// writes a release first whenever the trainer becomes ready again. A marker
// file in the data directory mirrors the record, so that a run after an
// unclean exit knows to release the trainer when it is next connected.
#pragma once

#include <filesystem>
#include <mutex>

#include "app/sensors/fec.hpp"

namespace torvi::native_ble {

// The marker's name in the data directory.
inline constexpr std::string_view trainer_hold_marker_name = ".trainer-under-control";

class TrainerHold {
 public:
  // Held when `marker` exists (left by an earlier run). An empty path keeps
  // nothing on disk.
  explicit TrainerHold(std::filesystem::path marker);

  bool held() const;
  // Before `command` is written: a target or grade makes the trainer held
  // (the marker is written once, before the write, so a crash during it
  // still finds it); a release changes nothing until it is confirmed.
  void before_write(const sensors::TrainerCommand& command);
  // The trainer confirmed a release: nothing is held, the marker goes.
  void released();

 private:
  mutable std::mutex mutex_;
  std::filesystem::path marker_;
  bool held_ = false;
};

}  // namespace torvi::native_ble
