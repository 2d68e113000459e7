// The trainer's hold and its marker file. See the header.
#include "app/native_ble/trainer_hold.hpp"

#include <cerrno>
#include <system_error>
#include <utility>
#include <variant>

#include <boost/asio/post.hpp>

#include "app/support/log.hpp"

namespace torvi::native_ble {

namespace {

constexpr std::string_view hold_log_target = "torvi::native_ble";

}  // namespace

// `calls` is kept as a pointer, so it must outlive the shared state, including work still queued
// on `disk`. No lock is needed yet because nothing else can reach the state.
TrainerHold::TrainerHold(std::filesystem::path marker, boost::asio::any_io_executor disk,
                         const FileCalls& calls)
    : state_(std::make_shared<State>()) {
  state_->marker = std::move(marker);
  state_->disk = std::move(disk);
  state_->calls = &calls;
  if (state_->marker.empty()) return;
  std::error_code error;
  state_->held = std::filesystem::exists(state_->marker, error);
  // A marker that was found already matches the record, so no disk work is queued until something
  // changes what is wanted.
  state_->on_disk = state_->held;
  if (state_->held)
    TORVI_LOG(warn, hold_log_target, "Trainer was left under control; it is released when next connected",
              {"path", state_->marker.string()});
}

bool TrainerHold::held() const {
  std::lock_guard lock(state_->mutex);
  return state_->held;
}

bool TrainerHold::marker_on_disk() const {
  std::lock_guard lock(state_->mutex);
  return state_->marker.empty() || state_->on_disk;
}

void TrainerHold::ask_for_marker(bool asked) {
  std::lock_guard lock(state_->mutex);
  state_->asked = asked;
  follow_on_disk(state_);
}

bool TrainerHold::before_write(const sensors::TrainerCommand& command) {
  if (std::holds_alternative<sensors::ReleaseResistance>(command)) return true;
  std::lock_guard lock(state_->mutex);
  if (!state_->marker.empty() && !state_->on_disk) return false;
  // Set under the same lock as the check above. A removal either sees the trainer held and leaves
  // the marker, or has already cleared `on_disk` and the command is refused.
  state_->held = true;  // while it is, the marker stays
  return true;
}

void TrainerHold::released() {
  std::lock_guard lock(state_->mutex);
  state_->held = false;
  follow_on_disk(state_);
}

void TrainerHold::follow_on_disk(const std::shared_ptr<State>& state) {
  if (state->marker.empty() || state->updating || state->wanted() == state->on_disk) return;
  state->updating = true;
  // The lambda shares ownership, so the state survives the TrainerHold while work is queued.
  // `post` never runs it inline, so the lock held here isn't taken twice by one thread.
  boost::asio::post(state->disk, [state] { update_marker(*state); });
}

// The state is read at each turn: a change made meanwhile is what gets
// written next, so the file ends in the record's last state.
void TrainerHold::update_marker(State& state) {
  for (;;) {
    bool write = false;
    {
      std::lock_guard lock(state.mutex);
      if (state.wanted() == state.on_disk) {
        // Cleared under the lock that made the comparison: a later change finds no update running
        // and queues its own, so none is lost.
        state.updating = false;
        return;
      }
      write = state.wanted();
      // From here on no target may count on the marker.
      state.on_disk = false;
    }
    if (!write) {
      // A file already missing counts as removed. After any other error `on_disk` is still false,
      // so the next turn finds nothing wanted and ends without another try.
      if (state.calls->unlink(state.marker.c_str()) != 0 && errno != ENOENT) {
        const std::error_code error(errno, std::generic_category());
        TORVI_LOG(warn, hold_log_target, "Could not remove the trainer control marker",
                  {"path", state.marker.string()}, {"error", error.message()});
      }
      continue;
    }
    const auto written = write_file_atomic(state.marker, "", *state.calls);
    bool tell_failure = false;
    bool tell_recovery = false;
    {
      std::lock_guard lock(state.mutex);
      if (written) {
        state.on_disk = true;
        tell_recovery = std::exchange(state.failed_warned, false);
      } else {
        // Tried again when the workout next asks for it.
        state.updating = false;
        // Failure, failure, success logs one warning and one recovery; the second failure stays
        // silent.
        tell_failure = !std::exchange(state.failed_warned, true);
      }
    }
    if (tell_failure)
      TORVI_LOG(warn, hold_log_target, "Could not write the trainer control marker; no target goes out",
                {"path", state.marker.string()}, {"error", written.error().message()});
    if (tell_recovery)
      TORVI_LOG(info, hold_log_target, "The trainer control marker is on the disk again",
                {"path", state.marker.string()});
    // `updating` was already cleared, so a new update may be queued by now; this one must leave
    // the state alone.
    if (!written) return;
  }
}

}  // namespace torvi::native_ble
