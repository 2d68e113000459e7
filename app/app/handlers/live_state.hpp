// GET "/api/sensors": everything that changes while the rider rides, in one
// document the interface polls every 750 ms (so do up to 32 shared screens).
// The ride lock is shared with the trainer-control and recording ticks, so it
// is held only to copy the few values the document shows into a
// `LiveSnapshot`; the text is written after the lock is released, directly
// into the caller's buffer, without a JSON tree.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/app/app_context.hpp"
#include "app/recorder/recorder_status.hpp"
#include "app/sensors/live_metrics.hpp"
#include "app/support/shared_json.hpp"

namespace torvi::handlers {

// What the document shows of the ride runtime at one instant.
struct LiveSnapshot {
  std::int64_t time_ms = 0;  // the last replayed time in replay mode, else now
  SharedJson sensors;        // the per-slot connection status
  sensors::LiveSensorValues live;
  recorder::RecorderStatus recording;
  app::SharedWorkoutSnapshot workout;
  std::string selected_workout_id;
  std::vector<recorder::InterruptedRide> interrupted_rides;  // while the rider still needs to hear of them
};

// Taken under the ride lock: shared parts, small copies and a few sums, no text.
LiveSnapshot take_live_snapshot(const app::RideRuntime& ride, std::int64_t now_ms);

// The parts of the document that come from outside the ride runtime.
struct LiveSurroundings {
  nlohmann::json strava_upload;  // the current session's upload status, or null
  app::Features features;
  bool show_update = false;  // only the local interface offers the desktop update
  std::optional<desktop_update::DesktopUpdateStatus> update;
  bool native_ble = false;
  std::vector<std::string_view> remembered_slots;  // the slots with a device to connect again, in slot order
};

// Appends the document's compact JSON text (keys ascending) to `out`.
void write_live_state(std::string& out, const LiveSnapshot& snapshot, const LiveSurroundings& surroundings);

// Replaces `out` with the document: the snapshot under the ride lock, then the
// Strava upload status under the Strava lock and the remembered devices under
// theirs (never two at once), then the text. `local` decides whether the
// offered desktop update is shown.
void live_state_json(std::string& out, const app::AppContext& context, bool local);

}  // namespace torvi::handlers
