/*
 * Checks each event time, then moves the scheduled tick forward in 1000 ms steps until it lies
 * past the event. A refused time changes neither stored time. A failed tick ends the call with the
 * event already accepted, so the same time can be sent again and resumes at the stored tick.
 */
#include "app/app/runtime/replay_clock.hpp"

#include "app/app/runtime/ride_tick.hpp"
#include "app/recorder/ride_recorder.hpp"

namespace torvi::app {

bool replay_time_acceptable(const ReplayClock& clock, std::int64_t t_ms) {
  if (t_ms < 1 || t_ms > replay_latest_ms) return false;
  // An equal time passes, so several events can share one stamp.
  if (clock.last_event_ms &&
      (t_ms < *clock.last_event_ms || t_ms - *clock.last_event_ms > replay_max_step_ms)) {
    return false;
  }
  return true;
}

std::expected<void, http::ApiError> advance_replay_clock(RideRuntime& runtime, std::int64_t t_ms,
                                                         std::optional<std::int64_t> start_tick_ms) {
  if (!runtime.replay_clock) runtime.replay_clock.emplace();
  ReplayClock& clock = *runtime.replay_clock;
  if (!replay_time_acceptable(clock, t_ms)) return std::unexpected(replay_time_refused);
  if (!clock.next_tick_ms) {
    if (!start_tick_ms) {
      clock.last_event_ms = t_ms;
      clock.next_tick_ms = t_ms + 1000;
      return {};
    }
    const std::int64_t s = *start_tick_ms;
    // With `t_ms` 5000, a start of 4000 stands and ticks run at 4000 and 5000; 3999 is too old, so
    // the first tick waits for 6000.
    clock.next_tick_ms = (t_ms - 1000 <= s && s < t_ms + 1000) ? s : t_ms + 1000;
  }
  clock.last_event_ms = t_ms;
  while (*clock.next_tick_ms <= t_ms) {
    const std::uint64_t rows_before = runtime.recorder.csv_row_count;
    auto ticked = ride_runtime_tick(runtime, *clock.next_tick_ms);
    // A tick whose row reached the file is done even when a later step of it
    // failed: running it again would record the same second twice.
    if (ticked || runtime.recorder.csv_row_count != rows_before) *clock.next_tick_ms += 1000;
    if (!ticked) {
      return std::unexpected(
          http::local_storage_error(ticked.error(), recorder::session_files_text(runtime.recorder)));
    }
  }
  return {};
}

}  // namespace torvi::app
