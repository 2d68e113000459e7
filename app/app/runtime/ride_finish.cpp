#include "app/app/runtime/ride_finish.hpp"

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "app/app/runtime/ride_sessions.hpp"
#include "app/app/runtime/ride_tick.hpp"
#include "app/app/telemetry_reports.hpp"
#include "app/support/log.hpp"
#include "app/support/rider_profile.hpp"
#include "app/telemetry/telemetry_event.hpp"

namespace torvi::app {
namespace {

constexpr std::string_view finish_log_target = "torvi::app";

bool is_parked(const recorder::RideRecorder& rec, std::string_view session_id) {
  return rec.session_id == session_id && rec.pending_save;
}

// The connected sensors, in telemetry's order (power before heart).
std::vector<sensors::Slot> ready_sensor_slots(const sensors::SensorState& sensors) {
  std::vector<sensors::Slot> slots;
  constexpr sensors::Slot telemetry_order[] = {sensors::Slot::trainer, sensors::Slot::power,
                                               sensors::Slot::heart, sensors::Slot::cadence};
  const nlohmann::json& status = sensors.sensor_status;
  for (const sensors::Slot slot : telemetry_order) {
    const std::string_view name = sensors::slot_name(slot);
    if (!status.is_object() || !status.contains(name)) continue;
    const nlohmann::json& entry = status[name];
    if (entry.is_object() && entry.contains("status") && entry["status"].is_object() &&
        entry["status"].value("state", "") == sensors::state_name(sensors::SlotState::ready)) {
      slots.push_back(slot);
    }
  }
  return slots;
}

telemetry::RideFinished ride_finished_event(const RideRuntime& runtime, telemetry::RideOutcome outcome) {
  telemetry::RideFinished event;
  event.sensors = ready_sensor_slots(runtime.sensors);
  const native_workout::WorkoutSnapshot& workout = *runtime.workout_snapshot;
  event.mode = !workout.state                                       ? telemetry::TelemetryMode::free
               : workout.mode == native_workout::WorkoutMode::Slope ? telemetry::TelemetryMode::slope
                                                                    : telemetry::TelemetryMode::erg;
  const std::uint64_t seconds = runtime.recorder.csv_row_count;
  event.duration = seconds < 900    ? telemetry::RideDurationClass::under15m
                   : seconds < 1800 ? telemetry::RideDurationClass::m15_to30
                   : seconds < 3600 ? telemetry::RideDurationClass::m30_to60
                                    : telemetry::RideDurationClass::over60m;
  event.outcome = outcome;
  event.route_source = route_source_of(runtime.active_route_id);
  event.trainer_protocol = runtime.trainer_protocol;
  event.ble_dropouts = runtime.ble_dropouts == 0   ? telemetry::DropoutClass::none
                       : runtime.ble_dropouts <= 2 ? telemetry::DropoutClass::one_to_two
                                                   : telemetry::DropoutClass::three_plus;
  event.strava_upload = outcome == telemetry::RideOutcome::saved_strava;
  return event;
}

// The mark of a finish that holds the parked ride: set in the finish's first
// hold of the lock and cleared when it ends, whichever way, so a finish that
// fails midway leaves the ride to the rider's next try. Declared before the
// finish's lock guards, it is cleared after they are gone.
class FinishClaim {
 public:
  explicit FinishClaim(SharedRideRuntime& shared) : shared_(shared) {}
  FinishClaim(const FinishClaim&) = delete;
  FinishClaim& operator=(const FinishClaim&) = delete;
  ~FinishClaim() {
    if (!held_) return;
    auto runtime = lock_ride_runtime(shared_);
    release(runtime->recorder);
  }

  // Under the lock, on the parked ride.
  void hold(recorder::RideRecorder& rec) {
    rec.finishing = true;
    session_id_ = rec.session_id;
    held_ = true;
  }
  // Under the lock.
  void release(recorder::RideRecorder& rec) {
    if (held_ && rec.session_id == session_id_) rec.finishing = false;
    held_ = false;
  }

 private:
  SharedRideRuntime& shared_;
  std::string session_id_;
  bool held_ = false;
};

// Deletes the parked ride and starts a new session; the ride's telemetry
// event when it recorded anything.
std::expected<std::optional<telemetry::RideFinished>, FinishError> discard_parked_ride(RideRuntime& runtime,
                                                                                       std::int64_t now_ms) {
  const std::uint64_t seconds = runtime.recorder.csv_row_count;
  telemetry::RideFinished event = ride_finished_event(runtime, telemetry::RideOutcome::discarded);
  if (auto discarded = recorder::discard_recording(runtime.recorder); !discarded) {
    return std::unexpected(discarded.error());
  }
  TORVI_LOG(info, finish_log_target, "Ride discarded", {"session_id", runtime.recorder.session_id});
  if (auto created = create_ride_session(runtime, now_ms); !created) return std::unexpected(created.error());
  if (seconds == 0) return std::nullopt;
  return event;
}

}  // namespace

std::optional<FinishChoice> finish_choice_named(std::string_view name) {
  if (name == "local") return FinishChoice::local;
  if (name == "upload") return FinishChoice::upload;
  if (name == "discard") return FinishChoice::discard;
  return std::nullopt;
}

std::expected<FinishedRide, FinishError> finish_ride(SharedRideRuntime& shared,
                                                     const FinishServices& services,
                                                     std::string_view session_id, FinishChoice choice,
                                                     std::int64_t now_ms) {
  const bool upload = choice == FinishChoice::upload;
  if (upload) {
    if (services.replay) return std::unexpected(FinishRefusal::replay_upload);
    if (auto allowed = strava::check_strava_upload_allowed(services.strava, session_id); !allowed) {
      return std::unexpected(allowed.error());
    }
  }

  FinishedRide finished;
  std::optional<telemetry::RideFinished> event;
  bool discarded = false;
  std::string left_session_id;  // the session the finish leaves in place
  bool analysis_due = false;
  std::filesystem::path data_dir;
  FinishClaim claim(shared);
  std::optional<RideFilesLoan<recorder::LentGpxSave>> gpx_save;
  {
    // A finish under way holds the ride until it ends: a second one, from
    // another screen, is refused at once, without waiting for the files the
    // first has lent to its GPX write, instead of acting in its gaps.
    auto runtime = lock_ride_runtime(shared);
    if (runtime->recorder.finishing) return std::unexpected(FinishRefusal::not_current);
    if (!runtime.wait_for_files()) return std::unexpected(FinishRefusal::files_busy);
    // A save sent at once after a workout stop comes before the tick that
    // parks its ride.
    park_owed_ride(*runtime);
    data_dir = runtime->data_dir;
    if (!is_parked(runtime->recorder, session_id) || runtime->recorder.finishing) {
      return std::unexpected(FinishRefusal::not_current);
    }
    if (workout_is_busy(*runtime)) return std::unexpected(FinishRefusal::workout_busy);
    if (choice == FinishChoice::discard) {
      auto thrown_away = discard_parked_ride(*runtime, now_ms);
      if (!thrown_away) return std::unexpected(thrown_away.error());
      event = std::move(*thrown_away);
      finished.status = ride_status_json(*runtime, nullptr, now_ms);
      finished.new_session = true;
      discarded = true;
      left_session_id = runtime->recorder.session_id;
    } else {
      // Suggestions measured against the defaults that stand in for an
      // unreadable profile would mislead the rider.
      analysis_due =
          !runtime->recorder.finished && runtime->profile.auto_detect_training && !runtime->profile_unread;
      event = ride_finished_event(
          *runtime, upload ? telemetry::RideOutcome::saved_strava : telemetry::RideOutcome::saved_local);
      if (auto lent = lend_ride_gpx_save(*runtime)) gpx_save.emplace(shared, std::move(*lent));
      claim.hold(runtime->recorder);
    }
  }
  if (gpx_save) {
    services.begin_section("ride save");
    recorder::write_lent_gpx(**gpx_save);
    const auto saved = gpx_save->settle([](RideRuntime& runtime, recorder::LentGpxSave settled) {
      return recorder::settle_ride_gpx_save(runtime.recorder, std::move(settled));
    });
    if (!saved) return std::unexpected(saved.error());
    if (!*saved) return std::unexpected(FinishRefusal::no_track);
  }
  // The ride's telemetry goes out once, after the finish's last step: a save
  // that fails on the way and is tried again reports only the try that ends it.
  const auto report_finished = [&] {
    if (!event) return;
    event->lan_share = services.lan_share_active;
    telemetry::send_telemetry_event(services.telemetry, std::move(*event));
  };
  // The kept parked ride that waited behind this one takes its place.
  const auto offer_next = [&] {
    if (!offer_next_parked_ride(shared, left_session_id)) return;
    finished.status = ride_status_json(*lock_ride_runtime(shared), nullptr, now_ms);
    finished.new_session = true;
  };
  if (discarded) {
    report_finished();
    offer_next();
    return finished;
  }

  nlohmann::json upload_status = nullptr;
  if (upload) {
    if (auto queued = strava::queue_strava_upload(services.strava, session_id); !queued) {
      return std::unexpected(queued.error());
    }
    upload_status = strava::ride_upload_status(services.strava, session_id).value_or(nlohmann::json(nullptr));
  }
  {
    auto runtime = lock_ride_files(shared);
    if (!runtime) return std::unexpected(FinishRefusal::files_busy);
    recorder::RideRecorder& rec = (*runtime)->recorder;
    if (!is_parked(rec, session_id)) return std::unexpected(FinishRefusal::not_current);
    if (auto removed = recorder::remove_pending_ride(rec); !removed) return std::unexpected(removed.error());
    claim.release(rec);
    TORVI_LOG(info, finish_log_target, "Ride save completed", {"session_id", session_id},
              {"choice", upload ? "upload" : "local"});
    finished.status = ride_status_json(**runtime, upload_status, now_ms);
  }
  report_finished();

  if (analysis_due) {
    auto estimates = physiology::analyse_saved_ride(data_dir, session_id);
    if (!estimates) {
      TORVI_LOG(warn, finish_log_target, "Ride training analysis failed", {"session_id", session_id},
                {"error", estimates.error()});
    } else {
      auto runtime = lock_ride_runtime(shared);
      apply_training_suggestions(*runtime, session_id, *estimates, finished.status);
    }
  }
  left_session_id = session_id;
  offer_next();
  return finished;
}

bool apply_training_suggestions(RideRuntime& ride, std::string_view session_id,
                                const physiology::RideEstimates& estimates, nlohmann::json& status_document) {
  if (ride.recorder.session_id != session_id || !ride.profile.auto_detect_training) return false;
  const nlohmann::json entries =
      physiology::threshold_entries_json(physiology::training_suggestions(estimates, ride.profile));
  status_document["trainingSuggestions"] = entries;
  ride.recorder.training_suggestions = recorder::TrainingSuggestions{entries.at("ftp"), entries.at("maxHr")};
  return true;
}

}  // namespace torvi::app
