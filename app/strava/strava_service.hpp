// The Strava service as the rest of the program sees it: one object built at
// start and shared for the life of the process. Its state sits behind its own
// lock, held only for short sections (file writes included) and never across
// a network wait; the two HTTP clients are used without it.
//
// The upload queue and the activity cache are not part of this build yet: the
// queue step does nothing and rides cannot be queued for upload.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/http_client/http_client.hpp"
#include "app/strava/strava_state.hpp"

namespace torvi::strava {

struct StravaService {
  StravaService(StravaConfig c, http_client::HttpClient api, http_client::HttpClient image, StravaState s)
      : config(std::move(c)),
        api_client(std::move(api)),
        image_client(std::move(image)),
        state(std::move(s)) {}

  StravaConfig config;
  http_client::HttpClient api_client;    // Strava's API, its token endpoint, the broker
  http_client::HttpClient image_client;  // the athlete's picture only
  std::mutex state_mutex;                // guards `state`
  StravaState state;
};

// The held state lock and how long taking it waited, in whole milliseconds.
struct StateLock {
  std::unique_lock<std::mutex> guard;
  std::int64_t wait_ms = 0;
};
StateLock lock_strava_state(StravaService& service);

// Reads the Strava files of the data folder and builds the clients over `transport`.
std::expected<std::shared_ptr<StravaService>, std::string> load_strava_service(
    StravaConfig config, const http_client::TransportSettings& transport);

// Why a ride cannot be queued for upload; the API maps it to its reply.
enum class UploadRefusal : std::uint8_t {
  not_connected,  // no account connected with activity upload rights
};

struct UploadStepError {
  std::uint16_t status;
  std::string reason;
};

// Whether the rider's own Strava application or the hosted connection is available.
bool strava_is_configured(StravaService& service);

// One pass of the upload queue; nothing is ever queued here.
std::expected<void, UploadStepError> run_upload_queue_step(StravaService& service);

// The ride's upload status, or none when it has no upload entry.
std::optional<nlohmann::json> ride_upload_status(StravaService& service, std::string_view session_id);

// Refuses uploads: the account is not connected with activity upload rights.
std::expected<void, UploadRefusal> check_strava_upload_allowed(StravaService& service,
                                                               std::string_view session_id);

}  // namespace torvi::strava
