// One upload-queue step: the due ride taken under the Strava state lock, its
// access token, and the attempt itself (the GPX read, the upload or status
// request, storing the result) on the blocking pool. The state lock is never
// held across the network.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "app/http_client/http_client.hpp"
#include "app/strava/strava_client.hpp"
#include "app/strava/strava_error.hpp"
#include "app/strava/strava_service.hpp"
#include "app/strava/strava_uploads.hpp"

namespace torvi::strava {

// Drops stale caches and takes the oldest due ride, if any.
std::optional<UploadJob> take_due_upload(StravaService& service, std::int64_t now_ms);

// The upload of the ride's GPX file or, once Strava has given an upload id,
// the question how far it got; the GPX file's read failure otherwise.
std::expected<http_client::HttpRequest, StravaError> upload_request(const StravaConfig& config,
                                                                    const UploadJob& job,
                                                                    std::string_view access_token);

// Sends the request and reads Strava's answer.
UploadOutcome send_upload_request(const http_client::HttpClient& client,
                                  const http_client::HttpRequest& request);

// One attempt with the access token, or with the reason there is none. No
// request goes out once the connection (or the token's) is no longer the
// job's; the result is stored only while it still is. Blocking. The error is
// the ledger's failed write.
std::expected<void, StravaError> attempt_upload(StravaService& service, UploadJob job,
                                                const std::expected<TokenContext, StravaError>& token);

// One pass of the queue, every 5 s: nothing when another pass still runs or
// no ride is due, else one attempt for the oldest due ride.
boost::asio::awaitable<std::expected<void, StravaError>> run_upload_queue_step(StravaService& service);

}  // namespace torvi::strava
