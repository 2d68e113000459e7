// Finishing a parked ride: the rider's save choice applied to the ride
// runtime, away from any transport. Saving writes the GPX, queues a Strava
// upload when asked (which wakes the upload task at once) and runs the
// training analysis the profile asks for; discarding deletes the ride's files
// and starts a new session. Either way a kept parked ride that waited behind
// it is offered next. The ride lock is taken only for the steps that
// read or change the runtime, never across the GPX write (its files are lent
// to it), the Strava call or the analysis. One finish of a ride at a time: a
// save marks the parked ride as being finished in its first hold, and a second
// save or discard of it is refused at once until that finish ends. The ride's
// telemetry event goes out once its last step is done.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>
#include <system_error>
#include <variant>

#include <nlohmann/json.hpp>

#include "app/app/ride_runtime.hpp"
#include "app/physiology/threshold_detection.hpp"
#include "app/strava/strava_service.hpp"
#include "app/telemetry/telemetry_channel.hpp"

namespace torvi::app {

// What the rider chose for the parked ride.
enum class FinishChoice : std::uint8_t { local, upload, discard };

// The choice named by the finish command's "choice" text.
std::optional<FinishChoice> finish_choice_named(std::string_view name);

// Why a finish was refused; the ride stays parked.
enum class FinishRefusal : std::uint8_t {
  replay_upload,  // replay mode never uploads
  not_current,    // not the parked session (finished or switched), or another finish holds it
  workout_busy,   // a workout still holds the ride
  no_track,       // nothing to save: no row gives a track point
  files_busy,     // disk work still held the ride's files when the wait for them gave up
};

// A refusal, the Strava service's refusal of the upload, or a file error.
using FinishError = std::variant<FinishRefusal, strava::StravaError, std::error_code>;

// clang-tidy 16 takes nlohmann::json's noexcept move for one that may throw.
struct FinishedRide {     // NOLINT(bugprone-exception-escape)
  nlohmann::json status;  // the recorder status document after the finish
  bool new_session =
      false;  // a new session or the next parked ride is in place: the workout engine is the old one's
};

// What a finish reaches beside the ride runtime.
struct FinishServices {
  strava::StravaService& strava;
  const std::optional<telemetry::TelemetrySender>& telemetry;
  bool lan_share_active = false;  // reported with the ride's telemetry
  bool replay = false;            // replay mode: no upload
  // Called as the GPX write begins ("ride save"; `build_settings::BuildSettings`).
  void (*begin_section)(std::string_view section) = [](std::string_view) {};
};

// Applies `choice` to the parked ride `session_id` at `now_ms`. Blocking (file
// writes, the analysis reads the ride's CSV): run it on the blocking pool.
std::expected<FinishedRide, FinishError> finish_ride(SharedRideRuntime& runtime,
                                                     const FinishServices& services,
                                                     std::string_view session_id, FinishChoice choice,
                                                     std::int64_t now_ms);

// The last step of the training analysis after a ride is saved, under the
// lock, once `physiology::analyse_saved_ride` has run: only while the recorder
// still holds the saved session and the profile's `autoDetectTraining` is
// still true, keeps the estimates that beat the profile, stores them as the
// recorder's training suggestions and sets "trainingSuggestions" of the
// status document. False when the result is dropped.
bool apply_training_suggestions(RideRuntime& ride, std::string_view session_id,
                                const physiology::RideEstimates& estimates, nlohmann::json& status_document);

}  // namespace torvi::app
