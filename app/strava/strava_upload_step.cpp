/*
 * Carries one ride from the upload ledger to Strava and records how it went. run_upload_queue_step
 * takes a due ride as a copy, gets an access token and hands both to attempt_upload on the
 * blocking pool. There the connection is checked again, a file upload or status question is built
 * and sent, and the answer becomes an UploadOutcome. Failures with a known job, even a missing
 * token, end in finish_attempt, which updates the copy and stores it. The queue lock spans the
 * whole pass, while the state lock is taken only briefly around reads and writes of the shared
 * state.
 */
#include "app/strava/strava_upload_step.hpp"

#include <utility>

#include "app/http_client/multipart.hpp"
#include "app/support/files.hpp"
#include "app/support/log.hpp"
#include "app/support/run_blocking.hpp"
#include "app/support/time_text.hpp"

namespace torvi::strava {
namespace {

constexpr const char* log_target = "torvi::strava::uploads";

std::string uploads_url(const StravaConfig& config) { return config.web_base() + "/api/v3/uploads"; }

// `progress` must be the value apply_upload_outcome returned for this same `outcome`: the synced
// case reads its value and the retrying and failed cases read its error, and reading the wrong
// side of an std::expected is undefined.
void log_progress(const UploadJob& job, UploadProgress progress, const UploadOutcome& outcome,
                  std::int64_t now_ms) {
  const Entry& entry = job.entry;
  switch (progress) {
    case UploadProgress::synced:
      TORVI_LOG(info, log_target, "Strava confirmed the ride upload", {"session_id", job.session_id},
                {"duplicate", outcome->duplicate});
      return;
    case UploadProgress::processing:
      TORVI_LOG(debug, log_target, "Strava is still processing the upload", {"session_id", job.session_id},
                {"polls", entry.polls});
      return;
    case UploadProgress::timed_out:
      // A timeout leaves entry.polls at the last stored count, so the answer that ended the wait
      // is added here: 23 stored polls are logged as 24.
      TORVI_LOG(warn, log_target, "Strava upload processing timed out", {"session_id", job.session_id},
                {"polls", entry.polls + 1});
      return;
    case UploadProgress::retrying:
      TORVI_LOG(warn, log_target, "Strava upload attempt failed", {"session_id", job.session_id},
                {"status", outcome.error().status}, {"reason", outcome.error().message},
                {"state", entry.state}, {"failures", entry.failures},
                {"retry_in_ms", entry.next_attempt_at - now_ms});
      return;
    case UploadProgress::failed:
      TORVI_LOG(warn, log_target, "Strava upload attempt failed", {"session_id", job.session_id},
                {"status", outcome.error().status}, {"reason", outcome.error().message},
                {"state", entry.state}, {"failures", entry.failures});
      return;
  }
}

std::expected<void, StravaError> finish_attempt(StravaService& service, UploadJob& job,
                                                const UploadOutcome& outcome, FailureSource source) {
  // One clock reading serves both calls, so the logged retry_in_ms is exactly the delay that was
  // just set.
  const std::int64_t now_ms = now_unix_ms();
  const UploadProgress progress = apply_upload_outcome(job.entry, outcome, source, now_ms);
  log_progress(job, progress, outcome, now_ms);
  // The job's copy is already updated and logged by now; the lock covers only the check that the
  // job is still current and the ledger write.
  auto lock = lock_strava_state(service);
  return store_upload_result(service.state, service.config.data_dir, job);
}

}  // namespace

std::optional<UploadJob> take_due_upload(StravaService& service, std::int64_t now_ms) {
  auto lock = lock_strava_state(service);
  auto job = choose_upload(service.state, service.config.data_dir, now_ms);
  if (job) {
    TORVI_LOG(debug, log_target, "Processing Strava upload", {"session_id", job->session_id},
              {"state", job->entry.state}, {"failures", job->entry.failures});
  }
  return job;
}

std::expected<http_client::HttpRequest, StravaError> upload_request(const StravaConfig& config,
                                                                    const UploadJob& job,
                                                                    std::string_view access_token) {
  http_client::HttpRequest request{.headers = {{"authorization", "Bearer " + std::string(access_token)}}};
  // Once Strava has given an upload id the GPX file is not read again: id 42 leads to a request
  // for ".../uploads/42".
  if (const auto upload_id = status_check_id(job.entry)) {
    request.url = uploads_url(config) + "/" + *upload_id;
    return request;
  }
  auto gpx = read_file(config.data_dir / (job.session_id + ".gpx"));
  // With FailureSource::request a 422 is final, so a ride whose file cannot be read becomes
  // "failed" and is not retried.
  if (!gpx) return std::unexpected(StravaError{422, "本地 GPX 文件无法读取。"});
  auto form = http_client::encode_multipart(upload_form(job.session_id, std::move(*gpx), config.product_url));
  request.method = "POST";
  request.url = uploads_url(config);
  request.headers.push_back({"content-type", std::move(form.content_type)});
  // The size has to be read before the body is moved into the request on the next line.
  request.total_timeout = upload_deadline(form.body.size());
  request.body = std::move(form.body);
  return request;
}

UploadOutcome send_upload_request(const http_client::HttpClient& client,
                                  const http_client::HttpRequest& request) {
  auto reply = client.send(request);
  if (!reply) {
    TORVI_LOG(debug, log_target, "Strava upload request failed", {"error", reply.error().message});
    // A 503 counts as transient, so a lost connection leaves the ride's state alone and only
    // delays it.
    return std::unexpected(StravaError{503, "暂时连不上 Strava，稍后重试。"});
  }
  TORVI_LOG(debug, log_target, "Strava upload response received", {"status", reply->status});
  auto body = nlohmann::json::parse(reply->body, nullptr, false);
  // A body that is not JSON, such as a proxy's HTML error page, becomes null, so the answer is
  // judged by its status alone.
  if (body.is_discarded()) body = nullptr;
  return classify_upload_answer(reply->status, body);
}

std::expected<void, StravaError> attempt_upload(StravaService& service, UploadJob job,
                                                const std::expected<TokenContext, StravaError>& token) {
  // A missing token is recorded on the ride too, so its failure count and back-off grow although
  // nothing was sent.
  if (!token) return finish_attempt(service, job, std::unexpected(token.error()), FailureSource::token);
  {
    // The token is the current connection's: send nothing for another one.
    auto lock = lock_strava_state(service);
    // The connection may have changed while the token was fetched. Returning here stores nothing,
    // so the ledger entry keeps its old counters and due time.
    if (token->revision != job.revision || !upload_job_current(service.state, job)) return {};
  }
  auto request = upload_request(service.config, job, token->access_token);
  if (!request) return finish_attempt(service, job, std::unexpected(request.error()), FailureSource::request);
  const UploadOutcome outcome = send_upload_request(service.api_client, *request);
  return finish_attempt(service, job, outcome, FailureSource::request);
}

boost::asio::awaitable<std::expected<void, StravaError>> run_upload_queue_step(StravaService& service) {
  // Held until the coroutine ends, across both awaits, so two passes cannot pick and send the same
  // ride.
  const auto queue = service.upload_queue_lock.try_lock();
  if (!queue) co_return std::expected<void, StravaError>();
  auto job = take_due_upload(service, now_unix_ms());
  if (!job) co_return std::expected<void, StravaError>();
  const auto token = co_await ensure_access_token(service);
  // The references point into this coroutine's frame, which has to outlive the call. The job is
  // moved out, so the function may run only once.
  auto attempt = [&service, &job, &token] { return attempt_upload(service, std::move(*job), token); };
  co_return co_await support::run_blocking(service.blocking, attempt);
}

}  // namespace torvi::strava
