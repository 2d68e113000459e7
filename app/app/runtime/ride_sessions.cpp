#include "app/app/runtime/ride_sessions.hpp"

#include <algorithm>
#include <iterator>
#include <limits>
#include <string>

#include "app/app/runtime/ride_tick.hpp"
#include "app/app/telemetry_reports.hpp"
#include "app/gpx/session_gpx.hpp"
#include "app/history/stored_ride.hpp"
#include "app/native_workout/workout_engine.hpp"
#include "app/recorder/parked_rides.hpp"
#include "app/recorder/recorder_status.hpp"
#include "app/support/json_members.hpp"
#include "app/support/log.hpp"

namespace torvi::app {
namespace {

// The telemetry protocol each slot's device speaks.
telemetry::TrainerProtocol slot_protocol(sensors::Slot slot) {
  switch (slot) {
    case sensors::Slot::trainer:
      return telemetry::TrainerProtocol::fe_c;
    case sensors::Slot::heart:
      return telemetry::TrainerProtocol::hrs;
    case sensors::Slot::power:
      return telemetry::TrainerProtocol::cps;
    case sensors::Slot::cadence:
      return telemetry::TrainerProtocol::csc;
  }
  return telemetry::TrainerProtocol::fe_c;
}

// Turns a slot's connection change into drop-out counts and telemetry.
void report_slot_status(const std::optional<telemetry::TelemetrySender>& telemetry, RideRuntime& runtime,
                        const sensors::SlotStatus& status) {
  if (status.state == sensors::SlotState::searching) {
    const recorder::RideRecorder& rec = runtime.recorder;
    if (rec.armed && !rec.pending_save && !rec.finished) {
      if (runtime.ble_dropouts < std::numeric_limits<std::uint32_t>::max()) runtime.ble_dropouts += 1;
      report_runtime_error(telemetry, telemetry::TelemetryErrorCode::ble_mid_ride_dropout);
    }
  } else if (status.state == sensors::SlotState::ready) {
    const telemetry::TrainerProtocol protocol = slot_protocol(status.slot);
    if (status.slot == sensors::Slot::trainer) runtime.trainer_protocol = protocol;
    telemetry::send_telemetry_event(telemetry,
                                    telemetry::BleConnected{status.slot, protocol, status.can_control});
  }
}

// Puts the parked ride on offer in the recorder's place, on its route when
// the library holds it (else the default route), and tells it first, in
// place of any note of it as waiting.
void offer_parked_ride(RideRuntime& runtime, recorder::RestoredRide parked) {
  runtime.recorder = std::move(parked.recorder);
  runtime.active_route_id =
      runtime.routes.contains(parked.route_id) ? parked.route_id : runtime.default_route_id;
  runtime.workout_snapshot = native_workout::idle_workout_snapshot(runtime.active_route_id);
  runtime.workout_session_id.reset();
  runtime.ble_dropouts = 0;
  const recorder::RideRecorder& offered = runtime.recorder;
  std::erase_if(runtime.interrupted_rides, [&offered](const recorder::InterruptedRide& ride) {
    return ride.session_id == offered.session_id;
  });
  // A ride saved before the finish could remove its record is no news either.
  if (offered.csv_row_count > 0 && !recorder::session_gpx_saved(offered)) {
    runtime.interrupted_rides.insert(runtime.interrupted_rides.begin(),
                                     recorder::InterruptedRide{.session_id = offered.session_id,
                                                               .parked = true,
                                                               .started_ms = offered.start_ms,
                                                               .active_seconds = offered.csv_row_count});
  }
}

// The GPX of the recorder's ride on the active route: called under the
// runtime's lock, its build holds copies of the route and the rows.
recorder::GpxBuilder active_route_gpx(const RideRuntime& runtime) {
  return [&runtime](const recorder::RideRecorder& rec) {
    return gpx::current_ride_gpx(rec, active_route(runtime), profile_weight_kg(runtime));
  };
}

}  // namespace

std::expected<void, std::error_code> create_ride_session(RideRuntime& runtime,
                                                         std::optional<std::int64_t> now_ms) {
  if (auto saved = recorder::save_session_gpx(runtime.recorder, active_route_gpx(runtime)); !saved) {
    return saved;
  }
  const std::int64_t start = std::max(now_ms_or(now_ms), runtime.session_base_ms + 1000);
  recorder::StartedSession session = recorder::start_recorder_session(runtime.data_dir, start);
  runtime.recorder = std::move(session.recorder);
  runtime.session_base_ms = session.start_ms;
  TORVI_LOG(debug, "torvi::recorder", "Created new ride session",
            {"session_id", runtime.recorder.session_id});
  runtime.workout_snapshot = native_workout::idle_workout_snapshot(active_route(runtime).id);
  runtime.ble_dropouts = 0;
  runtime.workout_session_id.reset();
  return {};
}

bool track_workout_state(RideRuntime& runtime, native_workout::WorkoutSnapshot snapshot) {
  if (snapshot.route_id != runtime.active_route_id) return false;
  const native_workout::WorkoutSnapshot& current = *runtime.workout_snapshot;
  const bool was_busy = native_workout::snapshot_is_busy(current);
  if (!was_busy && snapshot.state == native_workout::WorkoutState::Pedaling) {
    runtime.workout_session_id = runtime.recorder.session_id;
  }
  if (current.state != snapshot.state) {
    TORVI_LOG(debug, "torvi::app::runtime", "Workout state changed",
              {"session_id", runtime.recorder.session_id},
              {"previous", native_workout::snapshot_state_name(current)},
              {"state", native_workout::snapshot_state_name(snapshot)});
  }
  // A stopped workout's status line says only what the rider needs; the log keeps why.
  if (snapshot.end_reason == native_workout::EndReason::program_stalled &&
      current.end_reason != native_workout::EndReason::program_stalled) {
    TORVI_LOG(warn, "torvi::app::runtime", "Workout stopped: the program itself did not run",
              {"session_id", runtime.recorder.session_id}, {"stalled_ms", snapshot.stalled_ms});
  }
  const bool now_idle = !native_workout::snapshot_engine_busy(snapshot);
  runtime.workout_snapshot = std::move(snapshot);
  return runtime.workout_session_id && *runtime.workout_session_id == runtime.recorder.session_id &&
         was_busy && now_idle;
}

std::optional<RawLogWrite> ingest_ble_event(const std::optional<telemetry::TelemetrySender>& telemetry,
                                            SharedRideRuntime& shared, const sensors::BleEvent& event) {
  std::optional<RawLogWrite> write;
  auto runtime = lock_ride_runtime(shared);
  const auto* packet = std::get_if<sensors::BlePacket>(&event);
  if (packet == nullptr) {
    const auto& status = std::get<sensors::SlotStatus>(event);
    sensors::apply_slot_status(runtime->sensors, status);
    report_slot_status(telemetry, *runtime, status);
    return write;
  }
  recorder::ingest_ble_packet(runtime->recorder, runtime->sensors, *packet);
  if (recorder::raw_log_write_due(runtime->recorder))
    write.emplace(shared, recorder::lend_raw_log(runtime->recorder));
  return write;
}

void write_raw_log(RawLogWrite& write) {
  recorder::write_lent_raw_log(*write);
  const std::filesystem::path jsonl_path = write->jsonl_path;
  const auto written = write.settle([](RideRuntime& runtime, recorder::LentFiles files) {
    return recorder::settle_raw_log(runtime.recorder, std::move(files));
  });
  if (!written) {
    TORVI_LOG(warn, "torvi::app", "Could not record a Bluetooth event", {"path", jsonl_path.string()},
              {"error", written.error()});
  }
}

std::optional<recorder::LentGpxSave> lend_ride_gpx_save(RideRuntime& runtime) {
  return recorder::lend_ride_gpx_save(runtime.recorder, active_route_gpx(runtime));
}

std::expected<void, std::error_code> save_last_session_gpx(SharedRideRuntime& shared) {
  std::optional<RideFilesLoan<recorder::LentGpxSave>> save;
  std::filesystem::path data_dir;
  bool earlier_ride_marked = false;
  {
    auto runtime = lock_ride_files(shared);
    if (!runtime) return std::unexpected(std::make_error_code(std::errc::device_or_resource_busy));
    // A ride a finished workout ended is parked, as its stop or the next
    // tick would have: offered at the next start, not saved unasked.
    park_owed_ride(**runtime);
    data_dir = (*runtime)->data_dir;
    earlier_ride_marked = (*runtime)->earlier_ride_marker.has_value();
    recorder::GpxBuilder build = active_route_gpx(**runtime);
    // A session whose route has left the library since (a deleted GPX route)
    // cannot be laid on a track: its files are closed and the GPX is skipped
    // rather than written without a road.
    if (routes::active_route((*runtime)->routes, (*runtime)->active_route_id) == nullptr) {
      TORVI_LOG(warn, "torvi", "Skipped the last ride GPX: its route is gone",
                {"route", (*runtime)->active_route_id});
      build = [](const recorder::RideRecorder&) { return recorder::GpxBuild(); };
    }
    save.emplace(shared, recorder::lend_session_gpx_save((*runtime)->recorder, build));
  }
  recorder::write_lent_gpx(**save);
  auto saved = save->settle([](RideRuntime& runtime, recorder::LentGpxSave settled) {
    return recorder::settle_session_gpx_save(runtime.recorder, std::move(settled));
  });
  // The program quits cleanly: the ride is saved and needs no word at the next
  // start. A failed save keeps the marker, as a crash would, and so does a
  // quit before any ride started: the marker then names an earlier ride.
  if (saved && !earlier_ride_marked) recorder::unmark_ride_in_progress(data_dir);
  return saved;
}

nlohmann::json ride_status_json(const RideRuntime& runtime, const nlohmann::json& strava_upload,
                                std::optional<std::int64_t> now_ms) {
  std::optional<std::int64_t> status_ms = now_ms;
  if (runtime.replay_clock && runtime.replay_clock->last_event_ms)
    status_ms = runtime.replay_clock->last_event_ms;
  return recorder::recorder_status_json(strava_upload, runtime.recorder, runtime.sensors,
                                        now_ms_or(status_ms), active_route(runtime));
}

void start_first_session(RideRuntime& runtime, std::int64_t now_ms) {
  recorder::StartedSession session = recorder::start_recorder_session(runtime.data_dir, now_ms);
  runtime.recorder = std::move(session.recorder);
  runtime.session_base_ms = session.start_ms;
  runtime.interrupted_rides.clear();
  recorder::ParkedRides parked = recorder::find_parked_rides(runtime.data_dir, &history::read_back_ride);
  std::ranges::move(parked.told, std::back_inserter(runtime.interrupted_rides));
  if (parked.offered) offer_parked_ride(runtime, std::move(*parked.offered));
  // The ride the last run left open, unless it is a parked ride told already.
  auto left = recorder::ride_left_in_progress(runtime.data_dir, &history::read_back_ride);
  runtime.earlier_ride_marker = left ? std::optional(left->session_id) : std::nullopt;
  const auto told_already = [&left](const recorder::InterruptedRide& told) {
    return !left->session_id.empty() && told.session_id == left->session_id;
  };
  if (left && std::ranges::none_of(runtime.interrupted_rides, told_already)) {
    runtime.interrupted_rides.push_back(std::move(*left));
  }
  runtime.workout_snapshot = native_workout::idle_workout_snapshot(runtime.active_route_id);
}

std::optional<EarlierRideMarker> arm_ride(RideRuntime& runtime) {
  // A new ride's marker is written with its first row: until then one names
  // an earlier ride, which the rider no longer needs to hear about.
  std::optional<EarlierRideMarker> due;
  if (runtime.earlier_ride_marker && !runtime.recorder.armed && !runtime.recorder.csv)
    due = EarlierRideMarker{.data_dir = runtime.data_dir, .session_id = *runtime.earlier_ride_marker};
  recorder::arm_recording(runtime.recorder);
  runtime.interrupted_rides.clear();
  return due;
}

void remove_earlier_ride_marker(SharedRideRuntime& shared, const EarlierRideMarker& marker) {
  if (!recorder::unmark_earlier_ride(marker.data_dir, marker.session_id)) return;
  auto runtime = lock_ride_runtime(shared);
  if (runtime->earlier_ride_marker == marker.session_id) runtime->earlier_ride_marker.reset();
}

bool offer_next_parked_ride(SharedRideRuntime& shared, std::string_view left_session_id) {
  std::filesystem::path data_dir;
  {
    auto runtime = lock_ride_runtime(shared);
    data_dir = runtime->data_dir;
  }
  // Read where it lies, with no lock held: a long ride's CSV takes a while.
  auto next = recorder::oldest_kept_parked_ride(data_dir, &history::read_back_ride);
  if (!next) return false;
  auto runtime = lock_ride_files(shared);
  if (!runtime) return false;  // a later finish or start offers it
  const recorder::RideRecorder& rec = (*runtime)->recorder;
  // Only where the finish left the runtime: no ride parked or started since.
  if (rec.session_id != left_session_id || rec.pending_save || rec.armed || rec.csv) return false;
  if (!recorder::offer_kept_parked_ride(data_dir, next->number)) return false;
  offer_parked_ride(**runtime, std::move(next->restored));
  return true;
}

std::vector<recorder::InterruptedRide> interrupted_rides_to_tell(const RideRuntime& runtime) {
  const recorder::RideRecorder& current = runtime.recorder;
  const auto on_offer_no_more = [&current](const recorder::InterruptedRide& ride) {
    return ride.parked && !ride.waiting && (current.session_id != ride.session_id || !current.pending_save);
  };
  std::vector<recorder::InterruptedRide> told;
  std::ranges::remove_copy_if(runtime.interrupted_rides, std::back_inserter(told), on_offer_no_more);
  return told;
}

}  // namespace torvi::app
