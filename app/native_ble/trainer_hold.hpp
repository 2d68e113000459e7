// Whether the trainer may still hold resistance that this program gave it.
//
// From the first target or grade written until the trainer confirms a
// release, the trainer is held: a link loss or a crash in between must not
// leave it at its last ERG target. The trainer's connection task keeps this
// record (it is the one place every write passes) and, while it says held,
// writes a release first whenever the trainer becomes ready again. A marker
// file in the data directory mirrors the record, so that a run after an
// unclean exit knows to release the trainer when it is next connected. The
// marker is written outside the record's lock, so that a slow disk never
// holds up a reader of the record; its writes go one at a time, each
// bringing the file to the record's latest state, so an older state never
// lands after a newer one.
#pragma once

#include <filesystem>
#include <mutex>

#include "app/sensors/fec.hpp"
#include "app/support/files.hpp"

namespace torvi::native_ble {

// The marker's name in the data directory.
inline constexpr std::string_view trainer_hold_marker_name = ".trainer-under-control";

class TrainerHold {
 public:
  // Held when `marker` exists (left by an earlier run). An empty path keeps
  // nothing on disk. The marker's writes and removals go through `calls`.
  explicit TrainerHold(std::filesystem::path marker, const FileCalls& calls = system_file_calls());

  bool held() const;
  // Before `command` is written: a target or grade makes the trainer held
  // (the marker is written once, before the write, so a crash during it
  // still finds it); a release changes nothing until it is confirmed.
  void before_write(const sensors::TrainerCommand& command);
  // The trainer confirmed a release: nothing is held, the marker goes.
  void released();

 private:
  // Brings the marker to the record's state as it is now.
  void update_marker();

  mutable std::mutex mutex_;  // guards held_; never held across a file write
  std::filesystem::path marker_;
  const FileCalls* calls_;
  bool held_ = false;
  std::mutex marker_mutex_;   // one marker write at a time; guards marker_held_
  bool marker_held_ = false;  // what the marker on disk says
};

}  // namespace torvi::native_ble
