// The trainer's hold and its marker file. See the header.
#include "app/native_ble/trainer_hold.hpp"

#include <cerrno>
#include <system_error>
#include <utility>
#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include "app/native_ble/ble_clock.hpp"
#include "app/support/async_event.hpp"
#include "app/support/files.hpp"
#include "app/support/log.hpp"

namespace torvi::native_ble {

namespace {

constexpr std::string_view hold_log_target = "torvi::native_ble";

}  // namespace

TrainerHold::TrainerHold(std::filesystem::path marker, boost::asio::any_io_executor disk,
                         const FileCalls& calls)
    : state_(std::make_shared<State>()) {
  state_->marker = std::move(marker);
  state_->disk = std::move(disk);
  state_->calls = &calls;
  if (state_->marker.empty()) return;
  std::error_code error;
  state_->held = std::filesystem::exists(state_->marker, error);
  state_->marker_held = state_->held;
  if (state_->held)
    TORVI_LOG(warn, hold_log_target, "Trainer was left under control; it is released when next connected",
              {"path", state_->marker.string()});
}

bool TrainerHold::held() const {
  std::lock_guard lock(state_->mutex);
  return state_->held;
}

bool TrainerHold::change(bool held) {
  std::lock_guard lock(state_->mutex);
  return std::exchange(state_->held, held) != held;
}

boost::asio::awaitable<void> TrainerHold::before_write(sensors::TrainerCommand command) {
  if (std::holds_alternative<sensors::ReleaseResistance>(command) || !change(true)) co_return;
  co_await follow_on_disk();
}

boost::asio::awaitable<void> TrainerHold::released() {
  if (!change(false)) co_return;
  co_await follow_on_disk();
}

// The state is read once this write's turn has come: a change made
// meanwhile is what gets written, and the change's own turn finds nothing
// left to do.
void TrainerHold::update_marker(State& state) {
  std::lock_guard writing(state.marker_mutex);
  bool held_now = false;
  {
    std::lock_guard lock(state.mutex);
    held_now = state.held;
  }
  if (held_now == state.marker_held) return;
  if (held_now) {
    // Without the marker only a crash goes unprotected; the ride goes on.
    if (auto written = write_file_atomic(state.marker, "", *state.calls); !written) {
      TORVI_LOG(warn, hold_log_target, "Could not write the trainer control marker",
                {"path", state.marker.string()}, {"error", written.error().message()});
      return;
    }
  } else if (state.calls->unlink(state.marker.c_str()) != 0 && errno != ENOENT) {
    const std::error_code error(errno, std::generic_category());
    TORVI_LOG(warn, hold_log_target, "Could not remove the trainer control marker",
              {"path", state.marker.string()}, {"error", error.message()});
    return;
  }
  state.marker_held = held_now;
}

boost::asio::awaitable<void> TrainerHold::follow_on_disk() {
  using namespace boost::asio::experimental::awaitable_operators;
  if (state_->marker.empty()) co_return;
  const support::OneShotEvent on_disk;
  auto update = [state = state_, on_disk] {
    update_marker(*state);
    on_disk.set();
  };
  boost::asio::post(state_->disk, std::move(update));
  BleTimer timer(co_await boost::asio::this_coro::executor);
  timer.expires_after(marker_wait_limit);
  auto written = on_disk.wait();
  auto waited_out = timer_done(timer);
  const auto first = co_await (std::move(written) || std::move(waited_out));
  // The trainer is not kept waiting for a stuck disk: its marker lands when the disk lets it.
  if (first.index() == 1)
    TORVI_LOG(
        warn, hold_log_target, "The trainer control marker is still being written; going on without it",
        {"path", state_->marker.string()},
        {"waited_ms", std::chrono::duration_cast<std::chrono::milliseconds>(marker_wait_limit).count()});
}

}  // namespace torvi::native_ble
