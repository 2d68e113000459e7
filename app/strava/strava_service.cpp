/*
 * Joins the shared service object to the functions that work on plain state. Each entry point used
 * after start takes the state lock, lets those functions do the work and releases the lock on
 * return. The upload calls first read the ledger again, so that they judge what the file holds
 * now, and a queued ride ends by waking the upload task.
 */
#include "app/strava/strava_service.hpp"

#include <algorithm>
#include <chrono>

#include "app/strava/strava_uploads.hpp"
#include "app/support/log.hpp"
#include "app/support/time_text.hpp"

namespace torvi::strava {

// The lock is held as long as the returned `StateLock` lives, so callers must keep it in a
// variable. The mutex is not recursive: calling this again on the same thread while holding it
// would hang.
StateLock lock_strava_state(StravaService& service) {
  const auto start = std::chrono::steady_clock::now();
  std::unique_lock guard(service.state_mutex);
  const auto waited = std::chrono::steady_clock::now() - start;
  return {std::move(guard),
          std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(waited).count())};
}

std::expected<std::shared_ptr<StravaService>, std::string> load_strava_service(
    StravaConfig config, const http_client::TransportSettings& transport, const StravaExecutors& executors) {
  using namespace std::chrono_literals;
  // Must come before `config` is moved into the service below, since it reads `data_dir`. No lock
  // is needed yet because nobody else has the state.
  StravaState state = load_strava_state(config.data_dir, now_unix_ms());
  // Strava's JSON documents stay far below this; a larger answer is refused, not buffered.
  constexpr std::size_t api_body_limit = 32 << 20;
  http_client::HttpClient api_client({.total_timeout = 12000ms,
                                      .redirects = http_client::RedirectRule::same_host_https,
                                      .max_redirects = 10,
                                      .max_body_bytes = api_body_limit,
                                      .transport = transport});
  http_client::HttpClient image_client(
      {.total_timeout = 8000ms, .max_body_bytes = avatar_max_bytes, .transport = transport});
  return std::make_shared<StravaService>(std::move(config), std::move(api_client), std::move(image_client),
                                         std::move(state), executors);
}

bool strava_is_configured(StravaService& service) {
  auto lock = lock_strava_state(service);
  return strava_is_configured(service.state, service.config);
}

std::optional<nlohmann::json> ride_upload_status(StravaService& service, std::string_view session_id) {
  auto lock = lock_strava_state(service);
  return ride_upload_status_json(service.state, session_id);
}

std::expected<void, StravaError> check_strava_upload_allowed(StravaService& service,
                                                             std::string_view session_id) {
  auto lock = lock_strava_state(service);
  read_ledger_again(service.state, service.config.data_dir);
  // Asks without changing anything; the ride is entered later by `queue_strava_upload`.
  return check_upload_gate(service.state, session_id);
}

std::expected<void, StravaError> queue_strava_upload(StravaService& service, std::string_view session_id) {
  auto lock = lock_strava_state(service);
  read_ledger_again(service.state, service.config.data_dir);
  auto queued = enqueue_upload(service.state, service.config.data_dir, session_id, now_unix_ms());
  if (!queued) return std::unexpected(queued.error());
  // Three outcomes: an error ends the call above, true is a new entry and is logged, and false is
  // a call that added none but still wakes the task.
  if (*queued) {
    TORVI_LOG(info, "torvi::strava::uploads", "Queued ride for Strava upload", {"session_id", session_id});
  }
  service.upload_wakeup.notify();
  return {};
}

}  // namespace torvi::strava
