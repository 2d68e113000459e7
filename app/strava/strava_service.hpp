// The Strava service as the rest of the program sees it: one object built at
// start and shared for the life of the process. Its state sits behind its own
// lock, held only for short sections (file writes included) and never across
// a network wait; the two HTTP clients are used without it, on the blocking
// pool. Token refreshes take the refresh lock (always before the state lock),
// the in-flight slots let concurrent identical fetches share one call, and a
// ride put in the upload queue wakes the upload task instead of waiting for
// its next poll.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <nlohmann/json.hpp>

#include "app/http_client/http_client.hpp"
#include "app/strava/inflight_slot.hpp"
#include "app/strava/strava_state.hpp"
#include "app/support/async_event.hpp"
#include "app/support/async_mutex.hpp"

namespace torvi::strava {

// A Strava JSON document, or why there is none.
using JsonResult = std::expected<nlohmann::json, StravaError>;
// The athlete's picture; none when there is no picture to show.
using AvatarResult = std::expected<std::optional<AvatarImage>, StravaError>;

// Where the service's work runs: the runtime its locks wake on, and the pool
// its blocking HTTP clients run on.
struct StravaExecutors {
  boost::asio::any_io_executor runtime;
  boost::asio::any_io_executor blocking;
};

struct StravaService {
  StravaService(StravaConfig c, http_client::HttpClient api, http_client::HttpClient image, StravaState s,
                const StravaExecutors& executors)
      : config(std::move(c)),
        api_client(std::move(api)),
        image_client(std::move(image)),
        blocking(executors.blocking),
        state(std::move(s)),
        refresh_lock(executors.runtime),
        upload_queue_lock(executors.runtime),
        upload_wakeup(executors.runtime) {}

  StravaConfig config;
  http_client::HttpClient api_client;    // Strava's API, its token endpoint, the broker
  http_client::HttpClient image_client;  // the athlete's picture only
  boost::asio::any_io_executor blocking;
  std::mutex state_mutex;  // guards `state`
  StravaState state;
  support::AsyncMutex refresh_lock;       // one token refresh at a time; taken before `state_mutex`
  support::AsyncMutex upload_queue_lock;  // one upload-queue step at a time; only ever tried
  support::Wakeup upload_wakeup;          // notified when a ride is queued; the upload task waits on it
  InflightSlot<JsonResult> activities_slot;
  InflightSlot<JsonResult> route_catalog_slot;
  InflightSlot<AvatarResult> avatar_slot;
};

// The held state lock and how long taking it waited, in whole milliseconds.
// It reads no file: a live poll takes it too. A file that could not be read,
// or changed on disk, is read again by the save that replaces it and on the
// data files' timer, one that could not be read also by the status's view
// (`read_files_again`).
struct StateLock {
  std::unique_lock<std::mutex> guard;
  std::int64_t wait_ms = 0;
};
StateLock lock_strava_state(StravaService& service);

// Reads the Strava files of the data folder and builds the clients over `transport`.
std::expected<std::shared_ptr<StravaService>, std::string> load_strava_service(
    StravaConfig config, const http_client::TransportSettings& transport, const StravaExecutors& executors);

// Whether the rider's own Strava application or the hosted connection is available.
bool strava_is_configured(StravaService& service);

// The ride's upload status for the connected athlete with upload rights, or
// none (no entry, or not theirs to see).
std::optional<nlohmann::json> ride_upload_status(StravaService& service, std::string_view session_id);

// Whether a ride may be saved with the upload choice (checked before saving).
std::expected<void, StravaError> check_strava_upload_allowed(StravaService& service,
                                                             std::string_view session_id);

// Puts the saved ride in the upload queue (a ride queued before stays as it
// is) and wakes the upload task.
std::expected<void, StravaError> queue_strava_upload(StravaService& service, std::string_view session_id);

}  // namespace torvi::strava
