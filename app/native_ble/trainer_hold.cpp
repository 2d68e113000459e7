// The trainer's hold and its marker file. See the header.
#include "app/native_ble/trainer_hold.hpp"

#include <cerrno>
#include <system_error>
#include <variant>

#include "app/support/files.hpp"
#include "app/support/log.hpp"

namespace torvi::native_ble {

namespace {

constexpr std::string_view hold_log_target = "torvi::native_ble";

}  // namespace

TrainerHold::TrainerHold(std::filesystem::path marker, const FileCalls& calls)
    : marker_(std::move(marker)), calls_(&calls) {
  if (marker_.empty()) return;
  std::error_code error;
  held_ = std::filesystem::exists(marker_, error);
  marker_held_ = held_;
  if (held_)
    TORVI_LOG(warn, hold_log_target, "Trainer was left under control; it is released when next connected",
              {"path", marker_.string()});
}

bool TrainerHold::held() const {
  std::lock_guard lock(mutex_);
  return held_;
}

void TrainerHold::before_write(const sensors::TrainerCommand& command) {
  if (std::holds_alternative<sensors::ReleaseResistance>(command)) return;
  {
    std::lock_guard lock(mutex_);
    if (held_) return;
    held_ = true;
  }
  update_marker();
}

void TrainerHold::released() {
  {
    std::lock_guard lock(mutex_);
    if (!held_) return;
    held_ = false;
  }
  update_marker();
}

void TrainerHold::update_marker() {
  if (marker_.empty()) return;
  std::lock_guard writing(marker_mutex_);
  // The state is read once this write's turn has come: a change made
  // meanwhile is what gets written, and the change's own turn finds nothing
  // left to do.
  const bool held_now = held();
  if (held_now == marker_held_) return;
  if (held_now) {
    // Without the marker only a crash goes unprotected; the ride goes on.
    if (auto written = write_file_atomic(marker_, "", *calls_); !written) {
      TORVI_LOG(warn, hold_log_target, "Could not write the trainer control marker",
                {"path", marker_.string()}, {"error", written.error().message()});
      return;
    }
  } else if (calls_->unlink(marker_.c_str()) != 0 && errno != ENOENT) {
    const std::error_code error(errno, std::generic_category());
    TORVI_LOG(warn, hold_log_target, "Could not remove the trainer control marker",
              {"path", marker_.string()}, {"error", error.message()});
    return;
  }
  marker_held_ = held_now;
}

}  // namespace torvi::native_ble
