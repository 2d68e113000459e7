/*
 * Builds the live state document in two stages, so that no text is written while the ride lock is
 * held. live_state_json first copies a LiveSnapshot under that lock, then gathers the
 * LiveSurroundings, and hands both to write_live_state, which works from these two structures
 * alone. The snapshot has to come first because its session id selects the Strava upload status.
 * The only state kept between calls is the size of the last document, used as a capacity hint.
 */
#include "app/app/handlers/live_state.hpp"

#include <atomic>

#include "app/app/runtime/ride_sessions.hpp"
#include "app/app/runtime/ride_tick.hpp"
#include "app/native_ble/bluetooth_bridge.hpp"
#include "app/support/json_writer.hpp"
#include "app/support/time_text.hpp"

namespace torvi::handlers {
namespace {

// The size of the last document written, so the next one is written into a
// string of the right capacity at once instead of growing it step by step.
std::atomic<std::size_t> last_document_size{2048};

void append_features(TextOut& out, const app::Features& f) {
  ObjectWriter(out)
      .add("fan", f.fan)
      .add("fitnessTrends", f.fitness_trends)
      .add("lanShare", f.lan_share)
      .add("strava", f.strava)
      .add("telemetry", f.telemetry)
      .close();
}

void append_interrupted_ride(TextOut& out, const recorder::InterruptedRide& ride) {
  // A ride whose record could not be read is known by that file alone, told
  // apart from another one of the same name by its stamp.
  const auto session_id =
      ride.session_id.empty() ? std::nullopt : std::optional<std::string>(ride.session_id);
  // Time and size come from the one stamp, so either both have a value or neither does. In the
  // same way csvFile depends on sessionId: a ride without an id has neither.
  const auto& stamp = ride.unreadable_file_stamp;
  ObjectWriter(out)
      .add("activeSeconds", ride.active_seconds)
      .add("csvFile",
           session_id ? std::optional(recorder::session_file_name(*session_id, "csv")) : std::nullopt)
      .add("parked", ride.parked)
      .add("sessionId", session_id)
      .add("startedAt", ride.started_ms)
      .add("unreadableFile",
           ride.unreadable_file ? std::optional<std::string>(ride.unreadable_file->string()) : std::nullopt)
      .add("unreadableFileMtimeMs", stamp ? std::optional(stamp->mtime_ms) : std::nullopt)
      .add("unreadableFileSize", stamp ? std::optional(stamp->size) : std::nullopt)
      .add("waiting", ride.waiting)
      .close();
}

// "interruptedRide", the first of them (the parked ride on offer when there
// is one) or null, then "interruptedRides", all of them.
void append_interrupted_rides(TextOut& out, const std::vector<recorder::InterruptedRide>& rides) {
  // The first ride is written twice: rides A and B give
  // "interruptedRide":A,"interruptedRides":[A,B], and an empty list gives null and []. The leading
  // comma relies on a member having been written before this call.
  out += ",\"interruptedRide\":";
  if (rides.empty()) {
    out += "null";
  } else {
    append_interrupted_ride(out, rides.front());
  }
  out += ",\"interruptedRides\":[";
  for (std::size_t i = 0; i < rides.size(); ++i) {
    if (i > 0) out += ',';
    append_interrupted_ride(out, rides[i]);
  }
  out += ']';
}

// Writes null when nothing is on offer, the same text write_live_state gives when show_update is
// false, so a reader cannot tell the two cases apart.
void append_update(TextOut& out, const std::optional<desktop_update::DesktopUpdateStatus>& update) {
  if (!update) {
    out += "null";
    return;
  }
  ObjectWriter(out).add("filename", update->filename).add("version", update->version).close();
}

}  // namespace

LiveSnapshot take_live_snapshot(const app::RideRuntime& ride, std::int64_t now_ms) {
  LiveSnapshot snapshot;
  // With a last event at 5000 and now_ms at 9000 the snapshot is taken at 5000; before the first
  // replayed event it falls back to now_ms. The live values and the recording status below use
  // this time too, not now_ms, so they agree with the "time" the document shows.
  snapshot.time_ms =
      ride.replay_clock && ride.replay_clock->last_event_ms ? *ride.replay_clock->last_event_ms : now_ms;
  snapshot.sensors = ride.sensors.sensor_status;
  snapshot.live = sensors::live_sensor_values(ride.sensors, snapshot.time_ms);
  snapshot.recording =
      recorder::recorder_status(ride.recorder, ride.sensors, snapshot.time_ms, app::active_route(ride));
  snapshot.workout = ride.workout_snapshot;
  snapshot.selected_workout_id = ride.selected_workout_id;
  snapshot.interrupted_rides = app::interrupted_rides_to_tell(ride);
  return snapshot;
}

void write_live_state(std::string& out, const LiveSnapshot& snapshot, const LiveSurroundings& surroundings) {
  TextOut text(out);
  ObjectWriter document(text);
  // Members added through the writer and pieces appended to the text by hand share one object. The
  // pieces bring their own leading comma, which is right only because this member comes first.
  // Statement order is key order, so a new key belongs at its sorted place.
  document.add("canManageBle", surroundings.native_ble);
  text += ",\"desktopUpdate\":";
  if (surroundings.show_update) {
    append_update(text, surroundings.update);
  } else {
    text += "null";
  }
  text += ",\"features\":";
  append_features(text, surroundings.features);
  append_interrupted_rides(text, snapshot.interrupted_rides);
  document.add("live", snapshot.live).add("nativeBle", surroundings.native_ble);
  text += ",\"recording\":";
  recorder::append_recorder_status(text, snapshot.recording, surroundings.strava_upload);
  document.add("rememberedSlots", surroundings.remembered_slots)
      .add("selectedWorkoutId", snapshot.selected_workout_id)
      .add("sensors", snapshot.sensors)
      .add("time", snapshot.time_ms)
      .add("workout", snapshot.workout);
  document.close();
  // The text has to be complete in the string on return: live_state_json reads its size next.
  text.flush();
}

void live_state_json(std::string& out, const app::AppContext& context, bool local) {
  LiveSnapshot snapshot;
  {
    const auto ride = app::lock_ride_runtime(*context.ride_runtime);
    snapshot = take_live_snapshot(*ride, now_unix_ms());
  }
  // Replay turns native_ble off even when a Bluetooth bridge exists, but the remembered slots
  // below depend on the bridge alone and are still listed then.
  LiveSurroundings surroundings{.features = context.features,
                                .show_update = local,
                                .native_ble = !context.replay && context.bluetooth != nullptr};
  surroundings.strava_upload = strava::ride_upload_status(*context.strava, snapshot.recording.session_id)
                                   .value_or(nlohmann::json(nullptr));
  if (local) surroundings.update = desktop_update::current_update(*context.updates);
  if (context.bluetooth) {
    const std::lock_guard lock(context.bluetooth->remembered->mutex);
    for (const auto& [slot, id] : context.bluetooth->remembered->map) {
      surroundings.remembered_slots.push_back(sensors::slot_name(slot));
    }
  }
  out.clear();
  // After a document of 3000 bytes this reserves 3256, so small growth needs no reallocation.
  // Relaxed order is enough: concurrent requests may overwrite each other's size, and a stale one
  // costs at most an extra allocation or some spare room.
  out.reserve(last_document_size.load(std::memory_order_relaxed) + 256);
  write_live_state(out, snapshot, surroundings);
  last_document_size.store(out.size(), std::memory_order_relaxed);
}

}  // namespace torvi::handlers
