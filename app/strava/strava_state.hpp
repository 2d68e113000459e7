// The Strava state: what the service remembers, the rules that keep its files
// and memory together, and the synchronous flows that only touch it (status,
// configure, disconnect). Every function here expects the caller to hold the
// Strava state lock and never waits for the network. Times are passed in so
// the rules test as plain functions.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <system_error>

#include <nlohmann/json.hpp>

#include "app/strava/strava_auth.hpp"
#include "app/strava/strava_error.hpp"
#include "app/strava/strava_records.hpp"
#include "app/support/files.hpp"

namespace torvi::strava {

// The service's files in the data directory.
inline constexpr const char* connection_file = "strava-connection.json";
inline constexpr const char* ledger_file = "strava-uploads.json";
inline constexpr const char* catalog_file = "strava-route-catalog.json";
inline constexpr const char* activities_file = "strava-activities.json";
inline constexpr std::array<const char*, 4> strava_files = {connection_file, ledger_file, catalog_file,
                                                            activities_file};

// The athlete's picture, kept in memory only.
struct AvatarImage {
  std::string url;  // as normalised by validate_avatar_url
  std::string bytes;
  std::string content_type;
};

// Why the upload ledger file did not load.
struct LedgerFault {
  std::filesystem::path file;
  std::optional<std::error_code> read_error;  // a read that failed for now; none: damaged
};

struct StravaState {
  Ledger ledger;
  std::optional<LedgerFault> ledger_unreadable;  // the ledger file exists but could not be read or decoded
  Credentials connection;
  std::optional<RouteCatalog> route_catalog;
  std::optional<ActivityCache> activity_cache;
  std::optional<AvatarImage> avatar;
  PendingAuthorizations pending;
  std::uint64_t authorization_version = 0;
  std::optional<std::string> authorization_result;
  // Raised whenever the connection is replaced (never by a token refresh), so
  // flows that waited on the network can tell that their copy is stale.
  std::uint64_t connection_revision = 0;
};

// The service's fixed settings beside its state.
struct StravaConfig {
  std::filesystem::path data_dir;
  StravaHosts hosts;
  std::string broker_base;  // "https://" and host; empty: this build has no broker
  std::string product_url;  // the product's web site, named in every upload's description
  std::string web_base() const { return "https://" + hosts.web_host; }
  bool has_broker() const { return !broker_base.empty(); }
};

// Reads the four files; a missing, unreadable or invalid file falls back to
// its empty value (only the ledger's failure is remembered), and caches that
// do not belong to the loaded connection are deleted.
StravaState load_strava_state(const std::filesystem::path& data_dir, std::int64_t now_ms);

// Reads again each file that could not be read for now (EACCES, EIO) when
// `when` allows, and each that changed on disk since it was read or written
// (read_data_file_again): the status's view, the data files' timer and a
// flow that acts on what they hold, never a poll. A connection that reads
// otherwise than the one in place raises `connection_revision`. Each save or
// deletion reads its own file again first, so that it changes what the file
// holds; one that still cannot be read refuses it by name. A damaged ledger
// stays unreadable until it changes on disk.
void read_files_again(StravaState& state, const std::filesystem::path& data_dir, std::int64_t now_ms,
                      ReadAgain when);

// The ledger alone, before an upload is queued or allowed.
void read_ledger_again(StravaState& state, const std::filesystem::path& data_dir);

// A change of one of the service's records, applied to what its file holds
// when it is saved (read again first when it changed on disk), never a copy
// made before: another program's change of the same file stays.
template <class Record>
using RecordChange = std::function<void(Record&)>;

// The refusal of every ledger save and every upload while the ledger did not
// load: the file, why and what to do.
StravaError ledger_refusal(const LedgerFault& fault);

// What a change of the connection means to the flows under way.
enum class ConnectionChange {
  same_connection,  // tokens, the athlete's picture: flows under way go on
  new_connection,   // another application or authorization: flows under way and the picture are stale
};

// Applies `change` to the connection as its file holds it, writes the file,
// then puts the result in place and drops the caches that no longer fit it
// (also when only the folder's flush failed, which is still reported); a new
// connection also raises `connection_revision` and drops the picture. A
// change that changes nothing writes nothing. On any other failure nothing
// in memory changes.
std::expected<void, StravaError> save_strava_connection(StravaState& state,
                                                        const std::filesystem::path& data_dir,
                                                        const RecordChange<Credentials>& change,
                                                        ConnectionChange kind, std::int64_t now_ms);
// Applies the change of a token refresh (new tokens, or none when the
// refresh token was refused) as save_strava_connection does. The old refresh
// token is dead by then, so when the file cannot be written the change is
// kept in memory all the same and reaches the file with the next save of the
// connection; false when that write failed (logged).
bool store_refreshed_connection(StravaState& state, const std::filesystem::path& data_dir,
                                const RecordChange<Credentials>& change, std::int64_t now_ms);
// Drops the tokens of a refresh token that Strava or the broker refused and
// keeps the application, the athlete and the scopes that a new authorization
// asks for again. Stored like a refresh, so that after a restart the status
// does not claim a connection that cannot work.
void forget_refused_authorization(StravaState& state, const std::filesystem::path& data_dir,
                                  std::int64_t now_ms);
// The 401 of a flow that needs the connection: a refused authorization asks
// for a new one, no connection at all for a first one.
StravaError not_connected_error(const Credentials& connection);
// Applies `change` to the ledger as its file holds it, writes the file, then
// puts the result in place (also when only the folder's flush failed, which
// is still reported); a change that changes nothing writes nothing. Refused
// while the ledger is unreadable.
std::expected<void, StravaError> save_upload_ledger(StravaState& state, const std::filesystem::path& data_dir,
                                                    const RecordChange<Ledger>& change);
// The same for the activity cache (an empty one when there is none); on
// failure memory keeps the old cache.
std::expected<void, StravaError> save_activity_cache(StravaState& state,
                                                     const std::filesystem::path& data_dir,
                                                     const RecordChange<ActivityCache>& change);
// The same for the route catalog, whose result is put in place however its
// write ends; a failed write is logged.
void save_route_catalog(StravaState& state, const std::filesystem::path& data_dir,
                        const RecordChange<RouteCatalog>& change);

const RouteCatalog* valid_route_catalog(const StravaState& state, std::int64_t now_ms);
const ActivityCache* valid_activity_cache(const StravaState& state, std::int64_t now_ms);
void remove_route_catalog(StravaState& state, const std::filesystem::path& data_dir);
void remove_activity_cache(StravaState& state, const std::filesystem::path& data_dir);

bool can_upload(const StravaState& state);
// Whether `ledger` has automatic uploads on for the athlete `athlete_id`.
bool uploads_enabled_for(const Ledger& ledger, const std::optional<std::string>& athlete_id);
bool strava_is_configured(const StravaState& state, const StravaConfig& config);

// The status document and its parts, keys in ascending order.
nlohmann::json strava_status_json(const StravaState& state, const StravaConfig& config, std::int64_t now_ms);
nlohmann::json upload_section_json(const StravaState& state);
nlohmann::json upload_status_json(const Entry& entry, const std::string& session_id);

// POST configure: stores the rider's own application; the status document.
std::expected<nlohmann::json, StravaError> save_strava_app_settings(StravaState& state,
                                                                    const StravaConfig& config,
                                                                    const nlohmann::json& body,
                                                                    std::int64_t now_ms);
// POST disconnect: deletes the four files and forgets everything; the status
// document. Nothing is deleted while one of them is a damage that could not
// be kept or could not be read.
std::expected<nlohmann::json, StravaError> disconnect_strava(StravaState& state, const StravaConfig& config,
                                                             std::int64_t now_ms);

}  // namespace torvi::strava
