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
// The marker is written on an executor for disk work, never on the
// connection task's own thread, and outside the record's lock, so that a
// slow disk holds up neither the Bluetooth side nor a reader of the record.
// Its writes go one at a time, each bringing the file to the record's latest
// state, so an older state never lands after a newer one.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "app/sensors/fec.hpp"
#include "app/support/files.hpp"

namespace torvi::native_ble {

// The marker's name in the data directory.
inline constexpr std::string_view trainer_hold_marker_name = ".trainer-under-control";

// How long a change of the hold waits for its marker: far above what a
// healthy disk takes to write and sync it.
inline constexpr std::chrono::seconds marker_wait_limit{2};

class TrainerHold {
 public:
  // Held when `marker` exists (left by an earlier run). An empty path keeps
  // nothing on disk. The marker's writes and removals go through `calls`, on
  // `disk` (the pool for blocking work).
  TrainerHold(std::filesystem::path marker, boost::asio::any_io_executor disk,
              const FileCalls& calls = system_file_calls());

  bool held() const;
  // Before `command` is written: a target or grade makes the trainer held,
  // and returns once the marker is on disk, so that a crash during the write
  // still finds it; a release changes nothing until it is confirmed.
  boost::asio::awaitable<void> before_write(sensors::TrainerCommand command);
  // The trainer confirmed a release: nothing is held, and the marker goes.
  boost::asio::awaitable<void> released();

 private:
  struct State {
    std::filesystem::path marker;
    boost::asio::any_io_executor disk;
    const FileCalls* calls;
    mutable std::mutex mutex;  // guards held; never held across a file write
    bool held = false;
    std::mutex marker_mutex;   // one marker write at a time; guards marker_held
    bool marker_held = false;  // what the marker on disk says
  };

  // Sets the record; true when it changed.
  bool change(bool held);
  // On the disk executor: brings the marker to the record's state.
  static void update_marker(State& state);
  // Brings the marker to the record's state on the disk executor and waits
  // for it, up to `marker_wait_limit`.
  boost::asio::awaitable<void> follow_on_disk();

  std::shared_ptr<State> state_;
};

}  // namespace torvi::native_ble
