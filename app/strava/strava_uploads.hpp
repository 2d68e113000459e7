// The upload queue's rules without the network: the gate and enqueueing at
// ride save, the choice of the next due ride, the form of an upload, how an
// answer of Strava's upload API is read, and how an attempt's outcome moves
// the ride on (polling while Strava processes the file, back-off after a
// failure). Functions that take the state expect the Strava state lock held;
// times are passed in.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/http_client/multipart.hpp"
#include "app/strava/strava_error.hpp"
#include "app/strava/strava_records.hpp"
#include "app/strava/strava_state.hpp"

namespace torvi::strava {

// Checked before a ride is saved with the upload choice, in this order: the
// ledger is unreadable (500), no connection with "activity:write" (409), not a
// session id (400).
std::expected<void, StravaError> check_upload_gate(const StravaState& state, std::string_view session_id);

// The gate, then a new "queued" entry saved to the ledger (true), or nothing
// when the ride already has an entry, whatever its state (false).
std::expected<bool, StravaError> enqueue_upload(StravaState& state, const std::filesystem::path& data_dir,
                                                std::string_view session_id, std::int64_t now_ms);

// The ride's upload status document, or none when it has no entry of the
// connected athlete with upload rights.
std::optional<nlohmann::json> ride_upload_status_json(const StravaState& state, std::string_view session_id);

// One ride taken out of the ledger for an attempt: the attempt changes only
// this copy, which goes back only if the connection is still `revision`.
struct UploadJob {
  std::string session_id;
  Entry entry;
  std::uint64_t revision = 0;
};

// Drops caches that are no longer valid, then picks the oldest due ride of the
// connected athlete, if uploads are possible at all.
std::optional<UploadJob> choose_upload(StravaState& state, const std::filesystem::path& data_dir,
                                       std::int64_t now_ms);

// Whether the connection is still the one the job was chosen under and its
// ride is still in a readable ledger: only then may a request go out for it
// or its result be stored.
bool upload_job_current(const StravaState& state, const UploadJob& job);

// Writes the job's entry back when `upload_job_current`; otherwise the attempt
// is forgotten and nothing is stored.
std::expected<void, StravaError> store_upload_result(StravaState& state,
                                                     const std::filesystem::path& data_dir,
                                                     const UploadJob& job);

// The upload id to ask about, when the entry has a valid one; none: upload the file.
std::optional<std::string> status_check_id(const Entry& entry);

// The upload form of a ride's GPX file; `web_address` ends the description.
std::vector<http_client::FormPart> upload_form(std::string_view session_id, std::string gpx,
                                               std::string_view web_address);

// An upload's whole deadline: 12 s, and a second more for every 100 kB of body.
std::chrono::milliseconds upload_deadline(std::size_t body_bytes);

struct UploadSuccess {
  std::optional<std::string> upload_id;
  std::optional<std::string> activity_id;
  bool duplicate = false;
};
using UploadOutcome = std::expected<UploadSuccess, StravaError>;

// An answer of the upload or status-check request (its body as JSON, null
// when it is not JSON).
UploadOutcome classify_upload_answer(std::uint16_t status, const nlohmann::json& body);

// The activity of a "duplicate of activity N" message, when it names one.
std::optional<std::string> duplicate_activity_id(std::string_view message);

// Where the failure of an attempt came from: the access token, or the upload
// request itself.
enum class FailureSource : std::uint8_t { token, request };

// What an applied outcome did, for the log.
enum class UploadProgress : std::uint8_t { synced, processing, timed_out, retrying, failed };

// Moves the entry on by an attempt's outcome at `now_ms`.
UploadProgress apply_upload_outcome(Entry& entry, const UploadOutcome& outcome, FailureSource source,
                                    std::int64_t now_ms);

// Delay after the failure that brought `failures` to its value.
std::int64_t upload_backoff_ms(std::uint32_t failures);
// Delay before the next status check after `polls` checks without an activity.
std::int64_t upload_poll_delay_ms(std::uint32_t polls);

}  // namespace torvi::strava
