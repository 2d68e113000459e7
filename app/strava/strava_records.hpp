// The records of the Strava data files and their file form.
//
// Files are compact JSON with every key in table order, then one line break.
// Reading is strict: one JSON value, keys in any order, unknown keys ignored,
// a key given twice or a value of the wrong type makes the file invalid. A
// record may also be a JSON array of its values in key order; a short array
// fills the rest with the missing-key values where the record has them
// (`Credentials`, `Ledger`, `Entry`) and is invalid elsewhere.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace torvi::strava {

struct AthleteProfile {
  std::optional<std::string> avatar_url;
  bool operator==(const AthleteProfile&) const = default;
};

// "strava-connection.json". Default-constructed: the empty connection.
struct Credentials {
  bool managed = false;  // the broker's application, not the rider's own
  std::string client_id;
  std::string client_secret;
  std::optional<std::string> athlete_id;
  std::optional<AthleteProfile> athlete_profile;  // none: the profile was never read for this connection
  std::optional<std::string> access_token;
  std::optional<std::string> refresh_token;
  std::vector<std::string> scopes;  // in the order granted
  std::int64_t expires_at = 0;      // Unix seconds
  bool connected() const { return athlete_id.has_value() && refresh_token.has_value(); }
  // The athlete is known but the refresh token is gone (Strava refused it):
  // only a new authorization connects again.
  bool needs_authorization() const { return athlete_id.has_value() && !refresh_token.has_value(); }
  bool operator==(const Credentials&) const = default;
};

// One ride of the upload ledger.
struct Entry {
  bool is_explicit = false;  // the rider asked for this ride's upload
  std::string owner;
  std::string state;  // "queued", "processing", "synced", "failed", or any text as read
  std::optional<std::string> activity_id;
  std::optional<std::string> upload_id;
  std::optional<std::string> message;
  bool needs_authorization = false;
  std::int64_t next_attempt_at = 0;  // Unix ms
  std::uint32_t failures = 0;        // failed attempts
  // Answers without an activity while Strava processes the upload, counted
  // apart from the failures so that earlier failed attempts never shorten
  // its checks. Absent from older files: 0.
  std::uint32_t polls = 0;
  bool operator==(const Entry&) const = default;
};

// "strava-uploads.json".
struct Ledger {
  std::optional<std::string> owner;
  std::optional<std::int64_t> enabled_at;           // Unix ms of the upload opt-in
  std::map<std::string, Entry, std::less<>> rides;  // by session id, written in this order
  bool operator==(const Ledger&) const = default;
};

// "strava-route-catalog.json"; every key required.
struct RouteCatalog {
  std::string client_id;
  std::string athlete_id;
  bool private_routes = false;
  std::int64_t synced_at = 0;                                       // Unix ms
  nlohmann::ordered_json routes = nlohmann::ordered_json::array();  // route summaries, untyped
};

// One cached Strava ride.
struct StravaActivitySummary {
  std::string id;
  std::string name;
  std::string sport_type;
  std::int64_t start_ms = 0;
  std::string date;  // local "%Y-%m-%d" of the start
  std::uint64_t moving_time_s = 0;
  std::uint64_t elapsed_time_s = 0;
  double distance_km = 0.0;
  double climb_m = 0.0;
  std::optional<double> avg_power;
  std::optional<double> np_power;
  std::optional<double> avg_hr;
  std::optional<double> max_hr;
  std::optional<double> work_kj;
};

// "strava-activities.json"; every key required.
struct ActivityCache {
  std::string client_id;
  std::string athlete_id;
  std::int64_t synced_at = 0;                     // Unix ms
  std::vector<StravaActivitySummary> activities;  // newest first
};

// Each reader yields the record or why the text is not one (English).
std::expected<Credentials, std::string> parse_credentials(std::string_view text);
std::expected<Ledger, std::string> parse_ledger(std::string_view text);
std::expected<RouteCatalog, std::string> parse_route_catalog(std::string_view text);
std::expected<ActivityCache, std::string> parse_activity_cache(std::string_view text);

// The file text: compact JSON and one line break.
std::string encode_credentials(const Credentials& credentials);
std::string encode_ledger(const Ledger& ledger);
std::string encode_route_catalog(const RouteCatalog& catalog);
std::string encode_activity_cache(const ActivityCache& cache);

}  // namespace torvi::strava
