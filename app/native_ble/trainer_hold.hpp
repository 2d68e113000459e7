// Whether the trainer may still hold resistance that this program gave it.
//
// From the first target or grade written until the trainer confirms a
// release, the trainer is held: a link loss or a crash in between must not
// leave it at its last ERG target. The trainer's connection task keeps this
// record (it is the one place every write passes) and, while it says held,
// writes a release first whenever the trainer becomes ready again. A marker
// file in the data directory mirrors the record, so that a run after an
// unclean exit knows to release the trainer when it is next connected.
//
// The marker is on the disk (written, synced, its folder synced) before any
// target or grade goes out: a write that would make the trainer held is
// refused while it is not. A workout under way asks for it ahead of its first
// target and waits for it itself (the workout engine's arming), so neither
// the connection task nor the asker ever waits for the disk. The marker is
// written on an executor for disk work and outside the record's lock; its
// changes go one at a time, each bringing the file to the record's latest
// state, so an older state never lands after a newer one.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>

#include <boost/asio/any_io_executor.hpp>

#include "app/sensors/fec.hpp"
#include "app/support/files.hpp"

namespace torvi::native_ble {

// The marker's name in the data directory.
inline constexpr std::string_view trainer_hold_marker_name = ".trainer-under-control";

class TrainerHold {
 public:
  // Held when `marker` exists (left by an earlier run). An empty path keeps
  // nothing on disk and counts as always on it. The marker's writes and
  // removals go through `calls`, on `disk` (threads that do disk work only).
  TrainerHold(std::filesystem::path marker, boost::asio::any_io_executor disk,
              const FileCalls& calls = system_file_calls());

  bool held() const;
  // Whether the marker is on the disk: a target or grade may be written.
  bool marker_on_disk() const;
  // A workout under way that will write a target (`asked`) wants the marker
  // on the disk ahead of it; asked no more, the marker goes once nothing is
  // held. Starts the disk's work when needed (again after a failed write)
  // and returns at once.
  void ask_for_marker(bool asked);
  // Before `command` is written: a target or grade is allowed only while the
  // marker is on the disk, and makes the trainer held; a release is always
  // allowed and changes nothing until it is confirmed.
  bool before_write(const sensors::TrainerCommand& command);
  // The trainer confirmed a release: nothing is held, and the marker goes
  // unless a workout still asks for it. A removal the disk loses only costs a
  // needless release at the next connection.
  void released();

 private:
  struct State {
    std::filesystem::path marker;
    boost::asio::any_io_executor disk;
    const FileCalls* calls;
    mutable std::mutex mutex;  // guards every field below; never held across a file call
    bool held = false;
    bool asked = false;
    bool on_disk = false;        // written and synced; false from the moment a removal begins
    bool updating = false;       // a change of the marker is queued or running on `disk`
    bool failed_warned = false;  // the last write failed and was told; told again once it lands

    bool wanted() const { return held || asked; }
  };

  // Under the lock: queues the change of the marker to `disk` unless one is
  // queued or the file already is as the record wants it.
  static void follow_on_disk(const std::shared_ptr<State>& state);
  // On `disk`: brings the marker to the record's state, as often as the
  // record changes meanwhile, or until a change fails.
  static void update_marker(State& state);

  std::shared_ptr<State> state_;
};

}  // namespace torvi::native_ble
