/*
 * Converts the connection, upload ledger, route catalog and activity cache between file text and
 * structs. Parsing goes from the strict JSON parser to a RecordReader, which matches members to a
 * key table and keeps the first fault; nested records get a reader of their own, whose fault is
 * handed to the outer one. A single fault refuses the whole document, so no partly read record is
 * returned. The encoders write objects with the keys in table order, and absent optionals as null,
 * which the parsers read back as absent.
 */
#include "app/strava/strava_records.hpp"

#include <array>
#include <limits>
#include <span>
#include <type_traits>

#include "app/support/json_null.hpp"
#include "app/support/strict_json.hpp"

namespace torvi::strava {
namespace {

using Json = nlohmann::ordered_json;

// Reads the members of one record by their index in its key table. The first
// fault is kept and every later read yields a fallback, so a reader checks
// `error` once at the end.
class RecordReader {
 public:
  // Accepts a record as an object or as an array whose positions follow the key table. With
  // short_array_fills, a shorter array leaves the last members absent: seven values for the nine
  // connection keys leave "scopes" and "expiresAt" unset. Without it the length must match
  // exactly, and a longer array is a fault in both cases.
  RecordReader(const Json& value, std::span<const std::string_view> keys, bool short_array_fills,
               std::string_view record)
      : keys_(keys), members_(keys.size(), nullptr), record_(record) {
    if (value.is_array()) {
      if (value.size() > keys.size() || (value.size() < keys.size() && !short_array_fills)) {
        fail("has " + std::to_string(value.size()) + " values");
        return;
      }
      for (std::size_t i = 0; i < value.size(); ++i) members_[i] = &value[i];
      return;
    }
    if (!value.is_object()) {
      fail("is neither an object nor an array");
      return;
    }
    // Checked before the members are matched, because the loop below would otherwise quietly let
    // the last of two equal keys win.
    if (const auto duplicate = first_duplicate_key(value); !duplicate.empty()) {
      fail("repeats the key \"" + std::string(duplicate) + "\"");
      return;
    }
    // A key that is not in the table matches nothing and is ignored, so a file with additional
    // members still loads.
    for (const auto& [name, member] : value.items()) {
      for (std::size_t i = 0; i < keys.size(); ++i) {
        if (keys[i] == name) members_[i] = &member;
      }
    }
  }

  const std::string& error() const { return error_; }
  bool failed() const { return !error_.empty(); }
  // Later faults are ignored, so the message names the first cause, for example: activity lacks
  // "id".
  void fail(const std::string& why) {
    if (error_.empty()) error_ = std::string(record_) + " " + why;
  }

  // The member, or nullptr when absent; a required member's absence is a fault.
  const Json* member(std::size_t index, bool required) {
    if (members_[index] == nullptr && required) fail("lacks \"" + std::string(keys_[index]) + "\"");
    // After any fault even a present member is withheld. That lets the callers go on building
    // their struct with fallbacks and check for failure only once.
    return failed() ? nullptr : members_[index];
  }

  // Absent gives "", but null is a fault here, unlike in optional_text, because as_text accepts
  // only strings.
  std::string text(std::size_t index, bool required = false) {
    return read(index, required, as_text).value_or("");
  }
  std::optional<std::string> optional_text(std::size_t index) { return read_nullable(index, as_text); }
  bool boolean(std::size_t index, bool required = false) {
    return read(index, required, as_boolean).value_or(false);
  }
  std::int64_t i64(std::size_t index, bool required = false) {
    return read(index, required, json_as_i64).value_or(0);
  }
  std::optional<std::int64_t> optional_i64(std::size_t index) { return read_nullable(index, json_as_i64); }
  // A number above max is a fault instead of being cut down, which is what makes the narrowing
  // casts in read_entry lossless.
  std::uint64_t u64(std::size_t index, bool required = false, std::uint64_t max = UINT64_MAX) {
    auto at_most_max = [max](const Json& value) {
      const auto number = json_as_u64(value);
      return number && *number <= max ? number : std::nullopt;
    };
    return read(index, required, at_most_max).value_or(0);
  }
  double number(std::size_t index) { return read(index, true, json_as_f64).value_or(0.0); }
  std::optional<double> optional_number(std::size_t index) { return read_nullable(index, json_as_f64); }

 private:
  static std::optional<std::string> as_text(const Json& value) {
    return value.is_string() ? std::optional<std::string>(value.get<std::string>()) : std::nullopt;
  }
  static std::optional<bool> as_boolean(const Json& value) {
    return value.is_boolean() ? std::optional<bool>(value.get<bool>()) : std::nullopt;
  }

  // The member through `convert` (an optional of its value): none when absent
  // (a fault when required) or when `convert` refuses it (a fault).
  template <typename Convert>
  std::invoke_result_t<Convert, const Json&> read(std::size_t index, bool required, Convert convert) {
    const Json* value = member(index, required);
    if (value == nullptr) return std::nullopt;
    auto converted = convert(*value);
    if (!converted) wrong(index);
    return converted;
  }
  // The same for a member that may be absent or null.
  template <typename Convert>
  std::invoke_result_t<Convert, const Json&> read_nullable(std::size_t index, Convert convert) {
    const Json* value = member(index, false);
    // Null must be caught before convert sees it, or it would be reported as a wrong value.
    if (value == nullptr || value->is_null()) return std::nullopt;
    return read(index, false, convert);
  }

  void wrong(std::size_t index) { fail("has a wrong value for \"" + std::string(keys_[index]) + "\""); }

  std::span<const std::string_view> keys_;
  // Points into the parsed document, one slot for each key, nullptr when absent. The document must
  // therefore outlive the reader and stay unchanged while it is in use.
  std::vector<const Json*> members_;
  std::string_view record_;
  std::string error_;
};

// In this and the following tables the order carries meaning: the readers below address members by
// index, and the array form of a record uses the same positions. A new key belongs at the end,
// with its index added to the reader. The encoders spell the names out themselves, so a renamed
// key has to change in both places.
constexpr std::array<std::string_view, 1> profile_keys = {"avatarUrl"};
constexpr std::array<std::string_view, 9> credentials_keys = {
    "managed",     "clientId",     "clientSecret", "athleteId", "athleteProfile",
    "accessToken", "refreshToken", "scopes",       "expiresAt"};
constexpr std::array<std::string_view, 3> ledger_keys = {"owner", "enabledAt", "rides"};
constexpr std::array<std::string_view, 10> entry_keys = {
    "explicit",           "owner",         "state",    "activityId", "uploadId", "message",
    "needsAuthorization", "nextAttemptAt", "failures", "polls"};
constexpr std::array<std::string_view, 5> catalog_keys = {"clientId", "athleteId", "privateRoutes",
                                                          "syncedAt", "routes"};
constexpr std::array<std::string_view, 4> cache_keys = {"clientId", "athleteId", "syncedAt", "activities"};
constexpr std::array<std::string_view, 14> summary_keys = {
    "id",         "name",   "sportType", "startMs", "date",  "movingTimeS", "elapsedTimeS",
    "distanceKm", "climbM", "avgPower",  "npPower", "avgHr", "maxHr",       "workKj"};

std::expected<Json, std::string> parse_document(std::string_view text) {
  auto value = parse_json_strict(text);
  if (!value) return std::unexpected("not JSON: " + value.error().message);
  return std::move(*value);
}

// Absent and null both mean no profile, whereas {} gives a profile without an avatar. The nested
// fault is passed on with both names in front, as in "connection athleteProfile has 2 values".
std::optional<AthleteProfile> read_profile(RecordReader& outer, std::size_t index) {
  const Json* value = outer.member(index, false);
  if (value == nullptr || value->is_null()) return std::nullopt;
  RecordReader reader(*value, profile_keys, false, "athleteProfile");
  AthleteProfile profile{.avatar_url = reader.optional_text(0)};
  if (reader.failed()) outer.fail(reader.error());
  return profile;
}

// An absent member gives an empty list, but null is a fault, since only an array is accepted.
std::vector<std::string> read_scopes(RecordReader& outer, std::size_t index) {
  std::vector<std::string> scopes;
  const Json* value = outer.member(index, false);
  if (value == nullptr) return scopes;
  if (!value->is_array()) {
    outer.fail("has a wrong value for \"scopes\"");
    return scopes;
  }
  for (const Json& scope : *value) {
    if (!scope.is_string()) {
      outer.fail("has a scope that is not text");
      return {};
    }
    scopes.push_back(scope.get<std::string>());
  }
  return scopes;
}

// Returns an entry even after a fault, filled with fallbacks, so the caller must look at error
// before relying on it.
Entry read_entry(const Json& value, std::string& error) {
  RecordReader r(value, entry_keys, true, "upload entry");
  // The limit passed to u64 keeps both counters within 32 bits: 4294967296 is reported as a wrong
  // value, where the cast alone would turn it into 0.
  Entry entry{
      .is_explicit = r.boolean(0),
      .owner = r.text(1),
      .state = r.text(2),
      .activity_id = r.optional_text(3),
      .upload_id = r.optional_text(4),
      .message = r.optional_text(5),
      .needs_authorization = r.boolean(6),
      .next_attempt_at = r.i64(7),
      .failures = static_cast<std::uint32_t>(r.u64(8, false, std::numeric_limits<std::uint32_t>::max())),
      .polls = static_cast<std::uint32_t>(r.u64(9, false, std::numeric_limits<std::uint32_t>::max()))};
  error = r.error();
  return entry;
}

// An empty result comes with a non-empty error, which parse_activity_cache passes on. The first
// nine members are required; the five measurements after them may be absent or null.
std::optional<StravaActivitySummary> read_summary(const Json& value, std::string& error) {
  RecordReader r(value, summary_keys, false, "activity");
  StravaActivitySummary summary{.id = r.text(0, true),
                                .name = r.text(1, true),
                                .sport_type = r.text(2, true),
                                .start_ms = r.i64(3, true),
                                .date = r.text(4, true),
                                .moving_time_s = r.u64(5, true),
                                .elapsed_time_s = r.u64(6, true),
                                .distance_km = r.number(7),
                                .climb_m = r.number(8),
                                .avg_power = r.optional_number(9),
                                .np_power = r.optional_number(10),
                                .avg_hr = r.optional_number(11),
                                .max_hr = r.optional_number(12),
                                .work_kj = r.optional_number(13)};
  error = r.error();
  if (!error.empty()) return std::nullopt;
  return summary;
}

// Text that is not UTF-8 (it never is when it came through the strict reader)
// is written with replacement characters rather than failing the save.
std::string file_text(const Json& value) {
  // An indent of -1 puts the whole document on one line, and the newline ends the file's text.
  return value.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
}

}  // namespace

// No member is required, so {} parses to a connection with empty texts, no tokens and expiry 0. A
// member that is present with the wrong type still refuses the whole text.
std::expected<Credentials, std::string> parse_credentials(std::string_view text) {
  auto document = parse_document(text);
  if (!document) return std::unexpected(document.error());
  RecordReader r(*document, credentials_keys, true, "connection");
  Credentials credentials{.managed = r.boolean(0),
                          .client_id = r.text(1),
                          .client_secret = r.text(2),
                          .athlete_id = r.optional_text(3),
                          .athlete_profile = read_profile(r, 4),
                          .access_token = r.optional_text(5),
                          .refresh_token = r.optional_text(6),
                          .scopes = read_scopes(r, 7),
                          .expires_at = r.i64(8)};
  // One check is enough for all nine members, because read_profile and read_scopes report their
  // faults to the same reader.
  if (r.failed()) return std::unexpected(r.error());
  return credentials;
}

std::expected<Ledger, std::string> parse_ledger(std::string_view text) {
  auto document = parse_document(text);
  if (!document) return std::unexpected(document.error());
  RecordReader r(*document, ledger_keys, true, "upload ledger");
  Ledger ledger{.owner = r.optional_text(0), .enabled_at = r.optional_i64(1), .rides = {}};
  if (const Json* rides = r.member(2, false)) {
    // The fault is picked up by the check at the top of the loop, so the content of a wrong value
    // is not read as entries.
    if (!rides->is_object()) r.fail("has a wrong value for \"rides\"");
    for (const auto& [session_id, value] : rides->items()) {
      if (r.failed()) break;
      std::string error;
      Entry entry = read_entry(value, error);
      // One bad entry refuses the whole ledger. The message carries both record names but not the
      // session id.
      if (!error.empty()) r.fail(error);
      ledger.rides.insert_or_assign(session_id, std::move(entry));  // a repeated id keeps the later entry
    }
  }
  if (r.failed()) return std::unexpected(r.error());
  return ledger;
}

// Unlike the connection and the ledger, every member is required, and the array form needs exactly
// five values.
std::expected<RouteCatalog, std::string> parse_route_catalog(std::string_view text) {
  auto document = parse_document(text);
  if (!document) return std::unexpected(document.error());
  RecordReader r(*document, catalog_keys, false, "route catalog");
  RouteCatalog catalog{.client_id = r.text(0, true),
                       .athlete_id = r.text(1, true),
                       .private_routes = r.boolean(2, true),
                       .synced_at = r.i64(3, true)};
  if (const Json* routes = r.member(4, true)) {
    if (routes->is_array()) {
      // The routes are taken over as raw JSON; only the array around them is checked, so whoever
      // uses a route has to cope with its content.
      catalog.routes = *routes;
    } else {
      r.fail("has a wrong value for \"routes\"");
    }
  }
  if (r.failed()) return std::unexpected(r.error());
  return catalog;
}

std::expected<ActivityCache, std::string> parse_activity_cache(std::string_view text) {
  auto document = parse_document(text);
  if (!document) return std::unexpected(document.error());
  RecordReader r(*document, cache_keys, false, "activity cache");
  ActivityCache cache{
      .client_id = r.text(0, true), .athlete_id = r.text(1, true), .synced_at = r.i64(2, true)};
  if (const Json* activities = r.member(3, true)) {
    // As in parse_ledger, the check at the top of the loop stops a wrong value from being read as
    // activities.
    if (!activities->is_array()) r.fail("has a wrong value for \"activities\"");
    for (const Json& value : *activities) {
      if (r.failed()) break;
      std::string error;
      auto summary = read_summary(value, error);
      if (summary) {
        cache.activities.push_back(std::move(*summary));
      } else {
        // A single bad activity refuses the whole cache, so a caller cannot mistake a shortened
        // list for a complete one.
        r.fail(error);
      }
    }
  }
  if (r.failed()) return std::unexpected(r.error());
  return cache;
}

std::string encode_credentials(const Credentials& c) {
  Json profile = nullptr;
  // Keeps the two cases apart that read_profile distinguishes: no profile is written as null, a
  // profile without an avatar as {"avatarUrl":null}.
  if (c.athlete_profile) profile = Json{{"avatarUrl", json_or_null<Json>(c.athlete_profile->avatar_url)}};
  Json value = Json::object();
  value["managed"] = c.managed;
  value["clientId"] = c.client_id;
  value["clientSecret"] = c.client_secret;
  value["athleteId"] = json_or_null<Json>(c.athlete_id);
  value["athleteProfile"] = std::move(profile);
  value["accessToken"] = json_or_null<Json>(c.access_token);
  value["refreshToken"] = json_or_null<Json>(c.refresh_token);
  // An empty list is written as [], which read_scopes accepts, while it would refuse null.
  value["scopes"] = c.scopes;
  value["expiresAt"] = c.expires_at;
  return file_text(value);
}

std::string encode_ledger(const Ledger& ledger) {
  Json rides = Json::object();
  for (const auto& [session_id, e] : ledger.rides) {
    Json entry = Json::object();
    entry["explicit"] = e.is_explicit;
    entry["owner"] = e.owner;
    entry["state"] = e.state;
    // These three may be null because they are read with optional_text. The owner and state above
    // are read with text, which refuses null, and so are written as plain strings.
    entry["activityId"] = json_or_null<Json>(e.activity_id);
    entry["uploadId"] = json_or_null<Json>(e.upload_id);
    entry["message"] = json_or_null<Json>(e.message);
    entry["needsAuthorization"] = e.needs_authorization;
    entry["nextAttemptAt"] = e.next_attempt_at;
    entry["failures"] = e.failures;
    entry["polls"] = e.polls;
    rides[session_id] = std::move(entry);
  }
  Json value = Json::object();
  value["owner"] = json_or_null<Json>(ledger.owner);
  value["enabledAt"] = json_or_null<Json>(ledger.enabled_at);
  value["rides"] = std::move(rides);
  return file_text(value);
}

std::string encode_route_catalog(const RouteCatalog& catalog) {
  Json value = Json::object();
  value["clientId"] = catalog.client_id;
  value["athleteId"] = catalog.athlete_id;
  value["privateRoutes"] = catalog.private_routes;
  value["syncedAt"] = catalog.synced_at;
  // Written just as it is held. It has to be an array, or parse_route_catalog will refuse the file
  // on the next load.
  value["routes"] = catalog.routes;
  return file_text(value);
}

std::string encode_activity_cache(const ActivityCache& cache) {
  Json activities = Json::array();
  for (const auto& a : cache.activities) {
    Json summary = Json::object();
    summary["id"] = a.id;
    summary["name"] = a.name;
    summary["sportType"] = a.sport_type;
    summary["startMs"] = a.start_ms;
    summary["date"] = a.date;
    summary["movingTimeS"] = a.moving_time_s;
    summary["elapsedTimeS"] = a.elapsed_time_s;
    summary["distanceKm"] = a.distance_km;
    summary["climbM"] = a.climb_m;
    // A missing measurement is written as null and not as 0, so that it comes back as absent and
    // not as a measured zero.
    summary["avgPower"] = json_or_null<Json>(a.avg_power);
    summary["npPower"] = json_or_null<Json>(a.np_power);
    summary["avgHr"] = json_or_null<Json>(a.avg_hr);
    summary["maxHr"] = json_or_null<Json>(a.max_hr);
    summary["workKj"] = json_or_null<Json>(a.work_kj);
    activities.push_back(std::move(summary));
  }
  Json value = Json::object();
  value["clientId"] = cache.client_id;
  value["athleteId"] = cache.athlete_id;
  value["syncedAt"] = cache.synced_at;
  // An array even without activities, so an empty cache reads back as a valid one with its sync
  // time.
  value["activities"] = std::move(activities);
  return file_text(value);
}

}  // namespace torvi::strava
