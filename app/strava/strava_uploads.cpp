/*
 * Moves rides through the upload ledger's states, from "queued" through "processing" to "synced"
 * or "failed"; the last two are not chosen again. enqueue_upload adds the entry and choose_upload
 * hands out a copy of a due one. After the request, classify_upload_answer reduces Strava's answer
 * to an outcome, apply_upload_outcome changes the copy, and store_upload_result puts it back. The
 * connection revision noted in the copy ties the two ends together: a result obtained under an
 * older connection is dropped.
 */
#include "app/strava/strava_uploads.hpp"

#include <algorithm>
#include <limits>

#include "app/recorder/ride_row.hpp"
#include "app/strava/strava_auth.hpp"
#include "app/support/ascii.hpp"
#include "app/support/utf8.hpp"

namespace torvi::strava {
namespace {

constexpr std::int64_t synced_recheck_ms = 5000;
// Fifteen minutes, used after a 429 in place of the growing back-off.
constexpr std::int64_t rate_limited_delay_ms = 900000;
// The answer to the upload itself counts as the first poll, so the 24th answer without an activity
// gives up. The waits before it add up to 5 + 10 + 20 + 20 × 30 = 635 s.
constexpr std::uint32_t max_polls = 23;

// Callers dereference athlete_id once this has returned true, so connected() must imply that it is
// set.
bool connected_for_upload(const Credentials& c) {
  return c.connected() && scopes_contain(c.scopes, "activity:write");
}

// Stays at the maximum, because a wrap to 0 would restart the back-off or the poll limit.
std::uint32_t saturating_increment(std::uint32_t n) {
  return n == std::numeric_limits<std::uint32_t>::max() ? n : n + 1;
}

// A member that is not a string is passed over: {"error": null, "message": "x"} gives "x".
std::optional<std::string> message_text(const nlohmann::json& body) {
  if (!body.is_object()) return std::nullopt;
  for (const char* key : {"error", "message"}) {
    const auto member = body.find(key);
    if (member != body.end() && member->is_string()) return member->get<std::string>();
  }
  return std::nullopt;
}

// As any Strava answer, except that a 404 here is the upload that is missing.
StravaError upload_status_failure(std::uint16_t status) {
  if (status == 404) return {404, "Strava 找不到此次上传记录。"};
  return strava_status_error(status);
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::expected<void, StravaError> check_upload_gate(const StravaState& state, std::string_view session_id) {
  if (state.ledger_unreadable) return std::unexpected(ledger_refusal(*state.ledger_unreadable));
  if (!connected_for_upload(state.connection)) {
    return std::unexpected(StravaError{409, "请先授权 Strava 活动上传，或选择仅保存本地。"});
  }
  if (!recorder::is_session_id(session_id)) return std::unexpected(StravaError{400, "无效的记录编号。"});
  return {};
}

std::expected<bool, StravaError> enqueue_upload(StravaState& state, const std::filesystem::path& data_dir,
                                                std::string_view session_id, std::int64_t now_ms) {
  // The gate comes first because the new entry below dereferences athlete_id and uses the session
  // id as its key.
  if (auto gate = check_upload_gate(state, session_id); !gate) return std::unexpected(gate.error());
  bool queued = false;
  const auto queue = [&](Ledger& ledger) {
    // emplace leaves an existing entry untouched and reports false, so saving a ride twice cannot
    // reset an upload that is under way or done. A new entry is due at once, since its next
    // attempt is `now_ms`.
    queued = ledger.rides
                 .emplace(std::string(session_id), Entry{.is_explicit = true,
                                                         .owner = *state.connection.athlete_id,
                                                         .state = "queued",
                                                         .next_attempt_at = now_ms})
                 .second;
  };
  if (auto saved = save_upload_ledger(state, data_dir, queue); !saved) return std::unexpected(saved.error());
  return queued;
}

std::optional<nlohmann::json> ride_upload_status_json(const StravaState& state, std::string_view session_id) {
  const auto entry = state.ledger.rides.find(session_id);
  // The order matters: the end iterator and a missing connection are ruled out before the owner is
  // compared. An entry of another athlete is treated as no entry.
  if (entry == state.ledger.rides.end() || !connected_for_upload(state.connection) ||
      entry->second.owner != *state.connection.athlete_id) {
    return std::nullopt;
  }
  return upload_status_json(entry->second, entry->first);
}

std::optional<UploadJob> choose_upload(StravaState& state, const std::filesystem::path& data_dir,
                                       std::int64_t now_ms) {
  // Both caches are checked before the early return, so stale ones go even when no upload is
  // possible.
  if (state.route_catalog && !valid_route_catalog(state, now_ms)) remove_route_catalog(state, data_dir);
  if (state.activity_cache && !valid_activity_cache(state, now_ms)) remove_activity_cache(state, data_dir);
  if (state.ledger_unreadable || !connected_for_upload(state.connection)) return std::nullopt;
  const std::string& athlete = *state.connection.athlete_id;
  const bool automatic = can_upload(state);
  // The first entry that passes every test wins, so taking the oldest ride rests on the map's
  // iteration order.
  for (const auto& [session_id, entry] : state.ledger.rides) {
    // The id becomes a file name when the GPX is read, so a ledger key that is no session id is
    // skipped.
    if (!recorder::is_session_id(session_id)) continue;
    // A ride the rider chose to upload does not depend on can_upload; the others wait until it
    // allows them.
    if (!entry.is_explicit && !automatic) continue;
    if (entry.owner != athlete) continue;
    if (entry.state != "queued" && entry.state != "processing") continue;
    if (entry.next_attempt_at > now_ms) continue;
    // Entry and revision are copied, so the caller can release the state lock during the network
    // call and compare the revision afterwards.
    return UploadJob{.session_id = session_id, .entry = entry, .revision = state.connection_revision};
  }
  return std::nullopt;
}

bool upload_job_current(const StravaState& state, const UploadJob& job) {
  return state.connection_revision == job.revision && !state.ledger_unreadable &&
         state.ledger.rides.contains(job.session_id);
}

std::expected<void, StravaError> store_upload_result(StravaState& state,
                                                     const std::filesystem::path& data_dir,
                                                     const UploadJob& job) {
  // A job that is no longer current is reported as success, because dropping its result is not a
  // write failure.
  if (!upload_job_current(state, job)) return {};
  // The ride's record only: a ride that left the file meanwhile stays gone.
  const auto record_result = [&job](Ledger& ledger) {
    if (const auto ride = ledger.rides.find(job.session_id); ride != ledger.rides.end())
      ride->second = job.entry;
  };
  return save_upload_ledger(state, data_dir, record_result);
}

std::optional<std::string> status_check_id(const Entry& entry) {
  if (!entry.upload_id) return std::nullopt;
  return json_id_string(*entry.upload_id);
}

std::vector<http_client::FormPart> upload_form(std::string_view session_id, std::string gpx,
                                               std::string_view web_address) {
  // The name depends on the session id alone, so each attempt for a ride sends the same file name
  // and external_id.
  const std::string file_name = std::string(session_id) + ".gpx";
  std::vector<http_client::FormPart> parts;
  parts.push_back({.name = "file",
                   .data = std::move(gpx),
                   .file_name = file_name,
                   .content_type = "application/gpx+xml"});
  parts.push_back({.name = "data_type", .data = "gpx"});
  parts.push_back({.name = "external_id", .data = "torvi-" + file_name});
  parts.push_back({.name = "sport_type", .data = "Ride"});
  parts.push_back({.name = "description", .data = "Recorded with Torvi 砾溪 · " + std::string(web_address)});
  return parts;
}

// A body of 1,000,000 bytes gets 12,000 + 10,000 ms, so 22 s.
std::chrono::milliseconds upload_deadline(std::size_t body_bytes) {
  // One millisecond per 100 bytes is a second per 100 kB.
  return std::chrono::milliseconds(12000 + static_cast<std::int64_t>(body_bytes / 100));
}

UploadOutcome classify_upload_answer(std::uint16_t status, const nlohmann::json& body) {
  const auto message = message_text(body);
  // This comes before the status and "error" checks, which would otherwise turn a ride Strava
  // already has into a failure. It also lets a repeated upload end as synced.
  if (message && ascii_lowercase(*message).find("duplicate") != std::string::npos) {
    return UploadSuccess{.activity_id = duplicate_activity_id(*message), .duplicate = true};
  }
  if (status < 200 || status > 299) return std::unexpected(upload_status_failure(status));
  // A null or empty "error" means no error; a value of another kind counts as one. The resulting
  // 422 is final for the ride.
  if (const auto error = body.is_object() ? body.find("error") : body.end();
      body.is_object() && error != body.end() && !error->is_null() && *error != "") {
    return std::unexpected(StravaError{422, "Strava 无法处理这份 GPX。"});
  }
  auto upload_id = json_id_member(body, "id_str", "id");
  // A 502 is transient, so the ride is tried again after the back-off.
  if (!upload_id) return std::unexpected(StravaError{502, "Strava 未返回上传编号，稍后重试。"});
  // The activity id is absent while Strava still processes the file; that absence is what keeps
  // the ride polling.
  return UploadSuccess{.upload_id = std::move(upload_id),
                       .activity_id = json_id_member(body, "activity_id_str", "activity_id")};
}

std::optional<std::string> duplicate_activity_id(std::string_view message) {
  std::vector<std::string_view> words;
  std::size_t start = std::string_view::npos;
  // Runs one step past the end, where a made-up space closes the last word. Positions advance by
  // whole code points, so a multi-byte space also separates words.
  for (std::size_t i = 0; i <= message.size();) {
    const auto [c, n] =
        i < message.size() ? code_point_at(message, i) : std::pair<char32_t, std::size_t>{' ', 1};
    if (is_unicode_space(c)) {
      if (start != std::string_view::npos) words.push_back(message.substr(start, i - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = i;
    }
    i += n;
  }
  // The word after the first "activity" decides: "duplicate of activity 123." gives "123." and,
  // with the non-digits trimmed from both ends, "123". A message that ends in "activity" names
  // none.
  for (std::size_t k = 0; k + 1 < words.size(); ++k) {
    if (!equals_ignoring_ascii_case(words[k], "activity")) continue;
    std::string_view id = words[k + 1];
    while (!id.empty() && !is_digit(id.front())) id.remove_prefix(1);
    while (!id.empty() && !is_digit(id.back())) id.remove_suffix(1);
    return json_id_string(std::string(id));
  }
  return std::nullopt;
}

std::int64_t upload_backoff_ms(std::uint32_t failures) {
  // Failures 1, 2 and 3 wait 30, 60 and 120 s. The eighth would reach 3840 s and is cut to an
  // hour; capping the doublings at 7 keeps the shift from overflowing.
  const std::uint32_t doublings = std::min<std::uint32_t>(failures == 0 ? 0 : failures - 1, 7);
  return std::min<std::int64_t>(std::int64_t{30000} << doublings, 3600000);
}

std::int64_t upload_poll_delay_ms(std::uint32_t polls) {
  // Polls 1, 2 and 3 wait 5, 10 and 20 s; from the fourth on, 40 s is cut to 30 s.
  const std::uint32_t doublings = std::min<std::uint32_t>(polls == 0 ? 0 : polls - 1, 3);
  return std::min<std::int64_t>(std::int64_t{5000} << doublings, 30000);
}

UploadProgress apply_upload_outcome(Entry& entry, const UploadOutcome& outcome, FailureSource source,
                                    std::int64_t now_ms) {
  if (outcome) {
    entry.activity_id = outcome->activity_id;
    // Keeping the upload id makes the next attempt a status question instead of a second upload.
    // The failure branch leaves it alone, so a failed check is repeated as a check.
    entry.upload_id = outcome->upload_id;
    entry.needs_authorization = false;
    // A duplicate is finished even when its message named no activity.
    if (outcome->activity_id || outcome->duplicate) {
      entry.state = "synced";
      entry.message = outcome->duplicate ? std::optional<std::string>("Strava 已有这笔骑行。") : std::nullopt;
      entry.failures = 0;
      entry.polls = 0;
      entry.next_attempt_at = now_ms + synced_recheck_ms;
      return UploadProgress::synced;
    }
    // Failures in between do not reset the poll count, so the limit covers the ride's whole wait.
    const std::uint32_t polls = saturating_increment(entry.polls);
    if (polls > max_polls) {
      entry.state = "failed";
      entry.message = "Strava 处理超时，请前往 Strava 确认活动是否已生成。";
      return UploadProgress::timed_out;
    }
    entry.state = "processing";
    entry.polls = polls;
    entry.message.reset();
    entry.next_attempt_at = now_ms + upload_poll_delay_ms(polls);
    return UploadProgress::processing;
  }
  const StravaError& error = outcome.error();
  entry.failures = saturating_increment(entry.failures);
  entry.message = std::string(error.message);
  const bool transient = error.status >= 500 || error.status == 429;
  // A token that could not be had is the connection's fault, not the ride's:
  // the ride waits. Only a 401 asks for a new authorization (a revoked refresh
  // token comes back as one, with the connection dropped); the token
  // endpoint's other refusals (a 422) keep the connection, so asking would
  // contradict its status.
  const bool token_failed = source == FailureSource::token && !transient;
  // Set again on each failure, so a later 500 clears the flag a 401 had raised.
  entry.needs_authorization = error.status == 401 || error.status == 403;
  if (error.status == 429) {
    entry.next_attempt_at = now_ms + rate_limited_delay_ms;
    return UploadProgress::retrying;
  }
  entry.next_attempt_at = now_ms + upload_backoff_ms(entry.failures);
  // The state is left as it was, so choose_upload finds the ride again once its delay has passed.
  // The number of such retries is not limited.
  if (transient || token_failed || error.status == 401 || error.status == 403 || error.status == 409) {
    return UploadProgress::retrying;
  }
  // Reached only by other failures of the request itself, such as an unreadable GPX or a 404 for
  // the upload.
  entry.state = "failed";
  return UploadProgress::failed;
}

}  // namespace torvi::strava
