// Ride sessions, workout tracking and the Bluetooth event hook: the operations
// that tie the ride control to the recorder and to the Bluetooth side, each on
// the locked ride runtime (`ingest_ble_event`, `write_raw_log` and
// `save_last_session_gpx` take the lock themselves).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/app/ride_runtime.hpp"
#include "app/telemetry/telemetry_channel.hpp"

namespace torvi::app {

// Closes the current session (writing its GPX when it was still open) and
// starts a fresh one on the active route, at least a second after the last.
// On failure the old session stays current.
std::expected<void, std::error_code> create_ride_session(RideRuntime& runtime,
                                                         std::optional<std::int64_t> now_ms = std::nullopt);

// Stores a new workout snapshot of the active route; true when the workout
// that began in the current session has just stopped being busy.
bool track_workout_state(RideRuntime& runtime, native_workout::WorkoutSnapshot snapshot);

// The raw log's write a Bluetooth packet set off, the session files lent to
// it: their opening, which marks the ride in progress, and a full buffer.
// Dropped unrun, it gives the files back.
using RawLogWrite = RideFilesLoan<recorder::LentFiles>;

// The Bluetooth event sink: applies the event to the sensors at its receive
// time, records a packet and turns a status into dropout counts and
// telemetry. Never fails and never touches the disk: the raw log's write a
// packet sets off is returned, for the caller to run away from the Bluetooth
// thread; none when none is due.
[[nodiscard]] std::optional<RawLogWrite> ingest_ble_event(
    const std::optional<telemetry::TelemetrySender>& telemetry, SharedRideRuntime& shared,
    const sensors::BleEvent& event);

// Runs the raw log's write with the lock released, then brings its outcome
// back under the lock; a failure is logged. Blocking: the disk.
void write_raw_log(RawLogWrite& write);

// Under the lock: the save of the GPX of the parked ride on the active route,
// lent out for its disk work (`recorder::write_lent_gpx` without the lock,
// `recorder::settle_ride_gpx_save` under it); none when the ride is finished
// already.
std::optional<recorder::LentGpxSave> lend_ride_gpx_save(RideRuntime& runtime);

// The shutdown's last save, which takes the lock itself: the GPX of the
// current session unless it is finished or parked (a ride whose end a
// finished workout left owed is parked first), then its files closed;
// the build, the write and the close run with the lock released, the files
// lent to them. Files that other disk work holds past the wait's limit fail
// it with `device_or_resource_busy`. Once a ride of this run is saved, the
// ride-in-progress marker goes; one of an earlier run stays to be told again.
std::expected<void, std::error_code> save_last_session_gpx(SharedRideRuntime& shared);

// The recorder status document for the active route, at the last replayed
// time in replay mode, else now.
nlohmann::json ride_status_json(const RideRuntime& runtime, const nlohmann::json& strava_upload,
                                std::optional<std::int64_t> now_ms = std::nullopt);

// Start-up: the first session at `now_ms`, then the parked ride of the data
// directory on offer when one reads (`recorder::find_parked_rides`; its route
// becomes active when the library holds it, else the default route), and the
// idle snapshot. Every ride the rider must hear of is kept as an interrupted
// ride: the parked ride on offer and the others when they have rows to tell
// of, each with its file when it cannot be read, and the ride the last run
// left open (its marker stays until the next ride starts).
void start_first_session(RideRuntime& runtime, std::int64_t now_ms);

// The ride-in-progress marker of an earlier run's ride that a start leaves
// to be removed.
struct EarlierRideMarker {
  std::filesystem::path data_dir;
  std::string session_id;  // the ride it names; empty when it could not be read
};

// Once the ride on offer is saved or thrown away, leaving the session
// `left_session_id` in place: the oldest kept parked ride that reads is
// offered next (`recorder::oldest_kept_parked_ride`), read without the lock
// and put in place, its record moved to the name of the ride on offer, only
// while no ride has been parked or started since. True when one was put on
// offer. Blocking: the disk.
bool offer_next_parked_ride(SharedRideRuntime& shared, std::string_view left_session_id);

// The rider starts a ride: the recorder is armed, and the ride the last run
// left is no longer what the rider needs to hear about, nor its marker. The
// start runs under the ride lock (a workout's under the control lock too),
// so the marker is returned for `remove_earlier_ride_marker` to remove on a
// disk thread; none when there is none to remove.
[[nodiscard]] std::optional<EarlierRideMarker> arm_ride(RideRuntime& runtime);

// On a disk thread, without the ride lock: removes the earlier run's marker
// unless a ride of this run has marked itself since, then notes under the
// lock that it is gone (a failure is logged, and the ride it names is told
// once more at the next start). Blocking: the disk.
void remove_earlier_ride_marker(SharedRideRuntime& shared, const EarlierRideMarker& marker);

// The interrupted rides that still have something to say, the parked ride on
// offer first: that one until it is saved or thrown away, the others until
// the next ride starts.
std::vector<recorder::InterruptedRide> interrupted_rides_to_tell(const RideRuntime& runtime);

}  // namespace torvi::app
