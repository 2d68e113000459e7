/*
 * Takes a rider from a started authorization to a stored Strava connection, along one of two
 * routes: the rider's own application or the broker. Starting one leaves a pending entry under a
 * random state text; the callback takes that entry out, and whether it holds a verifier decides
 * the route. Both routes end in complete_strava_connection, which saves the connection and, for
 * uploads, the ledger. The state lock is taken in short blocks and released before each remote
 * request, so whatever was read before a request has to be copied or compared again after it.
 */
#include "app/strava/strava_authorization.hpp"

#include <chrono>

#include "app/strava/strava_client.hpp"
#include "app/support/log.hpp"
#include "app/support/random.hpp"
#include "app/support/time_text.hpp"

namespace torvi::strava {
namespace {

using boost::asio::awaitable;
using Clock = std::chrono::steady_clock;
constexpr const char* auth_target = "torvi::strava::auth";

// The cast cuts off fractions, so 1.9 ms is logged as 1.
std::int64_t remote_ms_since(Clock::time_point start) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  return ms > 0 ? ms : 0;
}

std::optional<std::string> query_value(const CallbackQuery& query, const std::string& name) {
  const auto found = query.find(name);
  if (found == query.end()) return std::nullopt;
  return found->second;
}

// The broker's "scopes": an array of texts, else none.
std::optional<std::vector<std::string>> broker_scopes(const nlohmann::json& answer) {
  const auto scopes = answer.find("scopes");
  if (scopes == answer.end() || !scopes->is_array()) return std::nullopt;
  std::vector<std::string> list;
  for (const auto& scope : *scopes) {
    // One element that is not a text rejects the whole list instead of being skipped. An empty
    // array is still a list, with no scopes in it.
    if (!scope.is_string()) return std::nullopt;
    list.push_back(scope.get<std::string>());
  }
  return list;
}

// The outcome of a broker's finished authorization, or its error.
std::expected<std::string, StravaError> broker_outcome(StravaService& service, const nlohmann::json& answer,
                                                       const PendingAuthorization& entry,
                                                       const AppIdentity& started_with,
                                                       std::int64_t& lock_wait_ms) {
  // A non-object answer gets the end iterator, so the next line treats it like a missing "result"
  // and the outcome is "failed".
  const auto result = answer.is_object() ? answer.find("result") : answer.end();
  if (result == answer.end() || !result->is_string()) return "failed";
  const std::string& text = result->get_ref<const std::string&>();
  // These four words pass through unchanged. Apart from "ok", any other word becomes "failed", so
  // a caller never meets an outcome it does not know from here.
  if (text == "denied" || text == "scope" || text == "upload-scope" || text == "activities-scope")
    return text;
  if (text != "ok") return "failed";
  // After "ok", a missing part is an error with status 502 and not an outcome. Both parts are
  // checked before the lock is taken, so a rejected answer changes nothing.
  auto scopes = broker_scopes(answer);
  if (!scopes) return std::unexpected(StravaError{502, "Torvi 授权服务未返回权限。"});
  // A missing key gives a null value, which is no id. The number 12345 and the text "12345" both
  // give "12345".
  auto client_id = json_id_string(answer.value("client_id", nlohmann::json()));
  if (!client_id) return std::unexpected(StravaError{502, "Torvi 授权服务未返回应用 ID。"});
  // complete_strava_connection expects the lock to be held. It is held until the result is built,
  // and its wait is added to the caller's total for the log.
  auto lock = lock_strava_state(service);
  lock_wait_ms += lock.wait_ms;
  return complete_strava_connection(service.state, service.config, answer, std::move(*scopes), entry.upload,
                                    entry.activities, client_id, started_with, now_unix_ms());
}

}  // namespace

// An own application with a secret wins over the broker, even when both are available. That route
// needs no remote request and finishes inside the first lock block; the broker route leaves the
// block with copies and registers its entry only after the broker has answered.
awaitable<JsonResult> begin_strava_authorization(StravaService& service, std::string redirect_address,
                                                 bool upload, bool activities) {
  const std::string state_text = random_hex(24);
  std::int64_t lock_wait_ms = 0;
  bool stored_write = false;
  bool stored_read_all = false;
  {
    auto lock = lock_strava_state(service);
    lock_wait_ms += lock.wait_ms;
    StravaState& state = service.state;
    // A reference into the shared state, valid only under this lock. What the broker request needs
    // from it is copied into the two flags before the block ends.
    const Credentials& c = state.connection;
    if (c.client_secret.empty() && !service.config.has_broker()) {
      co_return std::unexpected(StravaError{409, "请先配置 Strava API 应用。"});
    }
    const std::int64_t now_ms = now_unix_ms();
    // Pruning comes before the insert, which keeps the map at 12 entries or fewer: with 12 live
    // ones the earliest-expiring goes, 11 stay, and the new one makes 12.
    prune_pending_authorizations(state.pending, now_ms);
    if (!c.client_secret.empty()) {
      // The verifier stays unset here, which is how the callback recognises the own application's
      // route.
      state.pending[state_text] = {.redirect_address = redirect_address,
                                   .expires_at_ms = now_ms + pending_authorization_ms,
                                   .upload = upload,
                                   .activities = activities};
      // The "&" relies on the address already having a query. The state text is hex, so it needs
      // no encoding.
      const std::string url = own_authorization_url(service.config.web_base(), c.client_id, redirect_address,
                                                    upload, activities, c.scopes) +
                              "&state=" + state_text;
      TORVI_LOG(info, auth_target, "Prepared Strava authorization URL", {"managed", false},
                {"lock_wait_ms", lock_wait_ms}, {"remote_ms", 0});
      co_return nlohmann::json{{"url", url}};
    }
    stored_write = scopes_contain(c.scopes, "activity:write");
    stored_read_all = scopes_contain(c.scopes, "activity:read_all");
  }

  // Only the hash of the verifier goes to the broker now. The verifier itself waits in the pending
  // entry until the callback sends it with the receipt.
  const std::string verifier = random_hex(32);
  // "upload" and "activities" are what this request asks for; "write" and "readActivities" are
  // what the stored connection was already granted.
  nlohmann::json body = {{"callback", redirect_address},
                         {"state", state_text},
                         {"challenge", pkce_challenge(verifier)},
                         {"upload", upload},
                         {"write", stored_write},
                         {"activities", activities},
                         {"readActivities", stored_read_all}};
  const auto remote_start = Clock::now();
  const JsonResult answer =
      co_await broker_token_request(service, service.config.broker_base, "session", std::move(body));
  const std::int64_t remote_ms = remote_ms_since(remote_start);
  if (!answer) {
    TORVI_LOG(warn, auth_target, "Strava authorization broker session failed", {"managed", true},
              {"lock_wait_ms", lock_wait_ms}, {"remote_ms", remote_ms}, {"status", answer.error().status},
              {"reason", answer.error().message});
    co_return std::unexpected(answer.error());
  }
  // Checked before the entry is registered, so a refused address leaves nothing pending.
  auto url = broker_authorization_url(*answer, service.config.hosts.web_host);
  if (!url) co_return std::unexpected(StravaError{502, "Torvi 授权服务返回了无效地址。"});
  {
    auto lock = lock_strava_state(service);
    lock_wait_ms += lock.wait_ms;
    // The clock is read again because the broker may have taken seconds to answer: the ten minutes
    // count from now. Other authorizations may have started meanwhile, so the map is pruned again
    // too.
    const std::int64_t now_ms = now_unix_ms();
    prune_pending_authorizations(service.state.pending, now_ms);
    service.state.pending[state_text] = {.redirect_address = redirect_address,
                                         .verifier = verifier,
                                         .expires_at_ms = now_ms + pending_authorization_ms,
                                         .upload = upload,
                                         .activities = activities};
  }
  TORVI_LOG(info, auth_target, "Prepared Strava authorization URL", {"managed", true},
            {"lock_wait_ms", lock_wait_ms}, {"remote_ms", remote_ms});
  co_return nlohmann::json{{"url", std::move(*url)}};
}

awaitable<std::expected<std::string, StravaError>> process_strava_callback(StravaService& service,
                                                                           std::string redirect_address,
                                                                           CallbackQuery query) {
  std::int64_t lock_wait_ms = 0;
  std::optional<PendingAuthorization> entry;
  AppIdentity started_with;
  const auto state_param = query_value(query, "state");
  {
    auto lock = lock_strava_state(service);
    lock_wait_ms += lock.wait_ms;
    auto& pending = service.state.pending;
    if (state_param) {
      if (auto found = pending.find(*state_param); found != pending.end()) {
        // Taken out before the checks below, so a late callback or one with the wrong redirect
        // address uses the entry up as well. Doing both steps under one lock means two callbacks
        // with the same state cannot both get it.
        entry = std::move(found->second);
        pending.erase(found);  // every state is usable once
      }
    }
    // Copied by value, because the exchange uses this id and secret after the lock is gone, and
    // the storing step later compares against the same copy.
    started_with = AppIdentity::of(service.state.connection);
  }
  // An unknown state, a passed deadline and a different redirect address all give the same
  // outcome. An entry made at 1000000 ms expires at 1600000, and a callback at exactly 1600000 is
  // already too late.
  if (!entry || now_unix_ms() >= entry->expires_at_ms || entry->redirect_address != redirect_address) {
    co_return "expired";
  }

  const auto remote_start = Clock::now();
  if (!entry->verifier) {
    if (query.contains("error")) co_return "denied";
    const auto scope = query_value(query, "scope");
    // Without a "scope" parameter the list is empty, so the "read" test below ends in "scope".
    // "read,activity:write" becomes two scopes, enough for uploads, while a request for activities
    // would end in "activities-scope".
    std::vector<std::string> scopes = scope ? split_scope_list(*scope) : std::vector<std::string>{};
    const auto code = query_value(query, "code");
    // A missing code gives "scope" too. These tests come before the exchange, so a code with too
    // few scopes is never sent; when both extra scopes are missing, "upload-scope" is reported
    // because it is tested first.
    if (!code || !scopes_contain(scopes, "read")) co_return "scope";
    if (entry->upload && !scopes_contain(scopes, "activity:write")) co_return "upload-scope";
    if (entry->activities && !scopes_contain(scopes, "activity:read_all")) co_return "activities-scope";
    FormPair grant{"grant_type", "authorization_code"};
    FormPair code_pair{"code", *code};
    const JsonResult answer =
        co_await strava_token_request(service, service.config.web_base(), started_with.client_id,
                                      started_with.client_secret, std::move(grant), std::move(code_pair));
    const std::int64_t remote_ms = remote_ms_since(remote_start);
    if (!answer) {
      TORVI_LOG(warn, auth_target, "Strava OAuth token exchange failed", {"managed", false},
                {"lock_wait_ms", lock_wait_ms}, {"remote_ms", remote_ms}, {"status", answer.error().status},
                {"reason", answer.error().message});
      co_return std::unexpected(answer.error());
    }
    // Declared outside the block so that the lock covers the storing but not the log line after
    // it.
    std::expected<std::string, StravaError> outcome;
    {
      auto lock = lock_strava_state(service);
      lock_wait_ms += lock.wait_ms;
      outcome =
          complete_strava_connection(service.state, service.config, *answer, std::move(scopes), entry->upload,
                                     entry->activities, std::nullopt, started_with, now_unix_ms());
    }
    if (outcome) {
      TORVI_LOG(info, auth_target, "Processed Strava callback", {"managed", false}, {"outcome", *outcome},
                {"lock_wait_ms", lock_wait_ms}, {"remote_ms", remote_ms});
    }
    co_return outcome;
  }

  const auto receipt = query_value(query, "receipt");
  if (!receipt) co_return "failed";
  // state_param has a value here, since an entry can only have been found through it.
  nlohmann::json body = {{"receipt", *receipt}, {"verifier", *entry->verifier}, {"state", *state_param}};
  const JsonResult answer =
      co_await broker_token_request(service, service.config.broker_base, "complete", std::move(body));
  const std::int64_t remote_ms = remote_ms_since(remote_start);
  if (!answer) {
    TORVI_LOG(warn, auth_target, "Strava managed callback completion failed", {"managed", true},
              {"lock_wait_ms", lock_wait_ms}, {"remote_ms", remote_ms}, {"status", answer.error().status},
              {"reason", answer.error().message});
    co_return std::unexpected(answer.error());
  }
  // No lock may be held at this call: broker_outcome takes it itself.
  auto outcome = broker_outcome(service, *answer, *entry, started_with, lock_wait_ms);
  // Of the broker's outcomes, the connected ones, "denied" and "expired" are logged; these four
  // are returned without a line.
  if (outcome && *outcome != "scope" && *outcome != "upload-scope" && *outcome != "activities-scope" &&
      *outcome != "failed") {
    TORVI_LOG(info, auth_target, "Processed Strava callback", {"managed", true}, {"outcome", *outcome},
              {"lock_wait_ms", lock_wait_ms}, {"remote_ms", remote_ms});
  }
  co_return outcome;
}

// Everything that can refuse the answer comes before the first save: the application's identity,
// the athlete's id, then the tokens. The connection is saved before the ledger, so an error after
// that point leaves the new connection stored.
std::expected<std::string, StravaError> complete_strava_connection(
    StravaState& state, const StravaConfig& config, const nlohmann::json& answer,
    std::vector<std::string> scopes, bool upload, bool activities,
    const std::optional<std::string>& broker_client_id, const AppIdentity& started_with,
    std::int64_t now_ms) {
  // What the files hold now, which the rider may have restored meanwhile.
  read_files_again(state, config.data_dir, now_ms, ReadAgain::now);
  // The rider configured another application (or the broker's) while this
  // one was being exchanged: its tokens belong to neither.
  if (AppIdentity::of(state.connection) != started_with) return "expired";
  // value() throws on anything but an object, hence the test. A null athlete then has no id and
  // gives "failed".
  const nlohmann::json athlete = answer.is_object() ? answer.value("athlete", nlohmann::json()) : nullptr;
  auto athlete_id =
      athlete.is_object() ? json_id_string(athlete.value("id", nlohmann::json())) : std::nullopt;
  if (!athlete_id) return "failed";
  const auto grant = parse_token_grant(answer);
  if (!grant) return std::unexpected(grant.error());
  const auto avatar = athlete_avatar_url(athlete, config.hosts);
  // Passed to the save as a change to apply, not run on state.connection here. It captures locals
  // by reference, so it must not outlive this call.
  const auto connect = [&](Credentials& connection) {
    grant->apply_to(connection);
    // The empty secret sends the next authorization to the broker again. Without a broker id, the
    // managed flag, id and secret stay as they are.
    if (broker_client_id) {
      connection.managed = true;
      connection.client_id = *broker_client_id;
      connection.client_secret.clear();
    }
    // With no accepted picture the whole profile is left unset. The avatar code takes that as "not
    // asked yet" and reads the profile from Strava, whereas a profile without an address means
    // there is nothing to show.
    connection.athlete_profile = avatar ? std::optional(AthleteProfile{avatar}) : std::nullopt;
    connection.scopes = scopes;
    connection.athlete_id = athlete_id;
  };
  if (auto saved =
          save_strava_connection(state, config.data_dir, connect, ConnectionChange::new_connection, now_ms);
      !saved) {
    return std::unexpected(saved.error());
  }
  // The ledger stays untouched when uploads were not requested. When both were, the outcome is
  // "upload-connected".
  if (!upload) return activities ? "activities-connected" : "connected";

  const Credentials& c = state.connection;
  // Tests the connection as it was stored. For the broker's route this is the first comparison of
  // the granted scopes with the upload request.
  if (!c.connected() || !scopes_contain(c.scopes, "activity:write")) {
    return std::unexpected(StravaError{409, "请先授权 Strava 活动上传。"});
  }
  // Applied to the ledger as its file holds it, so that no ride's record is lost.
  const auto allow_uploads = [&](Ledger& ledger) {
    for (auto& [session_id, ride] : ledger.rides) {
      // Only this athlete's rides that wait for authorization are released, with their next
      // attempt set to now. Other rides keep their state and time.
      if (ride.owner == *athlete_id && ride.needs_authorization) {
        ride.needs_authorization = false;
        ride.next_attempt_at = now_ms;
      }
    }
    // Connecting the same athlete again keeps the first time: enabled at 1000 and reconnected at
    // 5000, enabled_at stays 1000.
    if (!uploads_enabled_for(ledger, athlete_id)) {
      ledger.owner = *athlete_id;
      ledger.enabled_at = now_ms;
    }
  };
  if (auto saved = save_upload_ledger(state, config.data_dir, allow_uploads); !saved) {
    return std::unexpected(saved.error());
  }
  return "upload-connected";
}

// The version moves even when the outcome repeats, so two "denied" in a row can still be told
// apart.
void record_authorization_outcome(StravaState& state, std::string outcome) {
  ++state.authorization_version;
  state.authorization_result = std::move(outcome);
}

}  // namespace torvi::strava
