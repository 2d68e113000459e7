/*
 * Keeps the connection, the upload ledger, the route catalog and the activity cache in memory in
 * step with their files. A save first reads its file again if needed, applies the caller's change
 * to a copy, writes the copy and then puts it in `state`, so a failed write leaves memory as it
 * was, except for refreshed tokens and the route catalog. The two caches depend on the connection:
 * they are handed out only while client, athlete, scopes and age fit, and are dropped when a
 * connection change makes them unfit. Nothing here locks, so the caller must guard `state`.
 */
#include "app/strava/strava_state.hpp"

#include <ranges>
#include <system_error>

#include <fmt/format.h>

#include "app/support/files.hpp"
#include "app/support/json_null.hpp"
#include "app/support/log.hpp"
#include "app/support/unread_file_json.hpp"

namespace torvi::strava {
namespace {

// 24 hours: 24 * 60 * 60 * 1000 ms.
constexpr std::int64_t catalog_life_ms = 86400000;
// Seven days: 7 * 86400000 ms.
constexpr std::int64_t activities_life_ms = 604800000;

// Size limits of the Strava files: a connection is a handful of tokens; the
// ledger, the catalog and the activity cache grow with the rider's rides and
// routes but stay far below theirs.
constexpr std::uint64_t max_connection_bytes = std::uint64_t{64} * 1024;
constexpr std::uint64_t max_record_list_bytes = std::uint64_t{8} * 1024 * 1024;
constexpr std::string_view state_target = "torvi::strava";

// A Strava file read back: none when it is missing; a file that would not
// load is set aside as damaged, with `message`, and gives none as well.
template <class Record>
std::optional<Record> read_or_set_aside(const std::filesystem::path& path, std::uint64_t max_bytes,
                                        std::expected<Record, std::string> (*parse)(std::string_view),
                                        std::string_view message) {
  // Joins two results into one: a failed load and a missing file both come out as none. The ledger
  // has to tell them apart and therefore does not load through here.
  return load_data_file(path, max_bytes, parse, state_target, message).value_or(std::nullopt);
}

// Logs on every call and then picks the most telling message: the checks run in order, the first
// that fits supplies the text, and the general storage failure is left for the rest.
StravaError storage_error(const std::filesystem::path& file, const std::error_code& error) {
  TORVI_LOG(warn, state_target, "Strava local storage operation failed", {"file", file.string()},
            {"error", error});
  if (const auto refusal = replacement_refusal(file, error)) return {500, *refusal};
  if (const auto refusal = unwritable_folder_refusal(file, error)) return {500, *refusal};
  if (const auto notice = unflushed_folder_notice(file, error)) return {500, *notice};
  return strava_storage_failure();
}

// Writes `next` as `file` of `data_dir` with `encode`, then `put` puts it in
// place once the file holds it (also when only the folder's flush failed,
// which is still reported).
template <class Record, class Encode, class Put>
std::expected<void, StravaError> write_record(const std::filesystem::path& data_dir, const char* file,
                                              Record&& next, Encode encode, Put put) {
  const std::filesystem::path path = data_dir / file;
  // The text is complete before `next` is moved from below.
  const auto written = write_file_atomic(path, encode(next));
  // Runs before the error is returned, so that memory follows the file. If the new content is in
  // place and only the folder's flush failed, `state` has the change and the caller still gets an
  // error.
  if (content_in_place(written)) put(std::forward<Record>(next));
  if (!written) return std::unexpected(storage_error(path, written.error()));
  return {};
}

// Leaves `state.ledger` untouched when the file would not load and records why in
// `ledger_unreadable`; while that is set, `can_upload` is false and `save_upload_ledger` refuses.
// A missing file is no fault and gives an empty ledger.
void load_upload_ledger(StravaState& state, const std::filesystem::path& data_dir) {
  const std::filesystem::path path = data_dir / ledger_file;
  auto ledger = load_data_file(path, max_record_list_bytes, parse_ledger, state_target,
                               "Could not load the Strava upload ledger");
  state.ledger_unreadable.reset();
  if (ledger) {
    state.ledger = std::move(*ledger).value_or(Ledger{});
  } else if (const auto unread = unread_data_file(path)) {
    state.ledger_unreadable = LedgerFault{path, unread->error};
  } else {
    // A fault without a read error stands for a damaged file. `ledger_refusal` and the status tell
    // the two kinds apart by this.
    state.ledger_unreadable = LedgerFault{path};
  }
}

Credentials load_connection(const std::filesystem::path& data_dir) {
  return read_or_set_aside<Credentials>(data_dir / connection_file, max_connection_bytes, parse_credentials,
                                        "Damaged Strava connection file, not connected")
      .value_or(Credentials{});
}

std::optional<RouteCatalog> load_route_catalog(const std::filesystem::path& data_dir) {
  return read_or_set_aside<RouteCatalog>(data_dir / catalog_file, max_record_list_bytes, parse_route_catalog,
                                         "Damaged Strava route catalog cache");
}

std::optional<ActivityCache> load_activity_cache(const std::filesystem::path& data_dir) {
  return read_or_set_aside<ActivityCache>(data_dir / activities_file, max_record_list_bytes,
                                          parse_activity_cache, "Damaged Strava activity cache");
}

// Reads `file` of `data_dir` again with `load` when its last read failed for
// now and `when` allows, or it changed on disk, and puts what it holds in
// `value` once it could be read. Whether it did.
template <class Value, class Load>
bool read_again(const std::filesystem::path& data_dir, const char* file, ReadAgain when, Value& value,
                Load load) {
  auto loaded = read_data_file_again(data_dir / file, when, [&] { return load(data_dir); });
  if (!loaded) return false;
  // Reached only when a read took place; otherwise `value` keeps what it had.
  value = std::move(*loaded);
  return true;
}

// The ledger is read again whole: `load_upload_ledger` puts it in place.
void ledger_read_again(StravaState& state, const std::filesystem::path& data_dir, ReadAgain when) {
  // The loaded ledger goes straight into `state`, so the `true` returned here only says that the
  // loader ran.
  const auto load = [&] {
    load_upload_ledger(state, data_dir);
    return true;
  };
  read_data_file_again(data_dir / ledger_file, when, load);
}

bool connection_read_again(StravaState& state, const std::filesystem::path& data_dir, ReadAgain when) {
  // Read into a copy so that it can be compared. A file that was rewritten with the same content
  // must not raise the revision, which would void running flows for nothing.
  Credentials stored = state.connection;
  if (!read_again(data_dir, connection_file, when, stored, load_connection) || stored == state.connection)
    return false;
  state.connection = std::move(stored);
  // Flows that began with another connection must not store what they got.
  ++state.connection_revision;
  return true;
}

// Judges the caches against the connection now in `state`, so it has to run after a new connection
// is in place. An unfit cache loses its file as well as its place in memory.
void drop_unfit_caches(StravaState& state, const std::filesystem::path& data_dir, std::int64_t now_ms) {
  if (state.route_catalog && !valid_route_catalog(state, now_ms)) remove_route_catalog(state, data_dir);
  if (state.activity_cache && !valid_activity_cache(state, now_ms)) remove_activity_cache(state, data_dir);
}

bool fresh(std::int64_t synced_at, std::int64_t now_ms, std::int64_t life_ms) {
  // Both ends count, and a time in the future is not fresh. With a life of 86400000 and now at
  // 100000000, times from 13600000 to 100000000 pass. The life is taken from `now_ms` and not
  // added to `synced_at`, which comes from a file and could overflow.
  return now_ms - life_ms <= synced_at && synced_at <= now_ms;
}

}  // namespace

StravaState load_strava_state(const std::filesystem::path& data_dir, std::int64_t now_ms) {
  StravaState state;
  state.connection = load_connection(data_dir);
  load_upload_ledger(state, data_dir);
  state.route_catalog = load_route_catalog(data_dir);
  state.activity_cache = load_activity_cache(data_dir);
  // Last, because it needs the connection and both caches: checked against an empty connection,
  // good caches would be deleted.
  drop_unfit_caches(state, data_dir, now_ms);
  return state;
}

void read_files_again(StravaState& state, const std::filesystem::path& data_dir, std::int64_t now_ms,
                      ReadAgain when) {
  ledger_read_again(state, data_dir, when);
  // Each result gets its own variable so that all three reads run; calls joined with `||` would
  // stop at the first that is true.
  const bool connection = connection_read_again(state, data_dir, when);
  const bool catalog = read_again(data_dir, catalog_file, when, state.route_catalog, load_route_catalog);
  const bool activities =
      read_again(data_dir, activities_file, when, state.activity_cache, load_activity_cache);
  // The ledger has no part in this, since neither cache is judged by it.
  if (connection || catalog || activities) drop_unfit_caches(state, data_dir, now_ms);
}

void read_ledger_again(StravaState& state, const std::filesystem::path& data_dir) {
  ledger_read_again(state, data_dir, ReadAgain::now);
}

StravaError ledger_refusal(const LedgerFault& fault) {
  constexpr std::string_view consequence = "Strava 上传记录无法更新";
  // A file that could not be read may become readable again, so its text comes from the read
  // error. A damaged one stays so, and the message names disconnecting as the way out.
  if (fault.read_error) return {500, unread_file_refusal({fault.file, *fault.read_error}, consequence)};
  return {500, lasting_refusal(
                   fmt::format("文件 {} 已损坏，{}。在 Strava 设置中断开连接会删除它，之后可重新连接。",
                               fault.file.string(), consequence))};
}

namespace {

// save_strava_connection; `kept_unsaved`: a change the file did not take is
// put in place all the same.
std::expected<void, StravaError> change_connection(StravaState& state, const std::filesystem::path& data_dir,
                                                   const RecordChange<Credentials>& change,
                                                   ConnectionChange kind, std::int64_t now_ms,
                                                   bool kept_unsaved) {
  // Read first, so that `change` works on what the file holds and not on an older copy in memory.
  connection_read_again(state, data_dir, ReadAgain::now);
  Credentials next = state.connection;
  change(next);
  // A change without effect writes nothing and leaves revision, avatar and caches alone.
  if (next == state.connection) return {};
  const auto put = [&](Credentials&& connection) {
    state.connection = std::move(connection);
    // Only a new connection raises the revision and drops the picture. A token refresh belongs to
    // the same connection, so flows already running may still store their results.
    if (kind == ConnectionChange::new_connection) {
      state.avatar.reset();
      ++state.connection_revision;
    }
    // Scopes, athlete or client may have changed, so the caches are judged again, now against the
    // connection just put in place.
    drop_unfit_caches(state, data_dir, now_ms);
  };
  const std::filesystem::path path = data_dir / connection_file;
  const auto written = write_file_atomic(path, encode_credentials(next));
  // With `kept_unsaved` memory takes the change even if the write failed; the error is still
  // returned below, so the caller can tell.
  if (content_in_place(written) || kept_unsaved) put(std::move(next));
  if (!written) return std::unexpected(storage_error(path, written.error()));
  return {};
}

}  // namespace

std::expected<void, StravaError> save_strava_connection(StravaState& state,
                                                        const std::filesystem::path& data_dir,
                                                        const RecordChange<Credentials>& change,
                                                        ConnectionChange kind, std::int64_t now_ms) {
  // Passes false: a connection the file did not take is not used, and the rider sees the error
  // with the earlier connection still in force.
  return change_connection(state, data_dir, change, kind, now_ms, false);
}

bool store_refreshed_connection(StravaState& state, const std::filesystem::path& data_dir,
                                const RecordChange<Credentials>& change, std::int64_t now_ms) {
  // Strava may replace the refresh token during a refresh and void the old one. The new tokens are
  // therefore kept in memory when the file cannot take them, and last until the process ends or
  // the file is read again.
  if (change_connection(state, data_dir, change, ConnectionChange::same_connection, now_ms, true))
    return true;
  TORVI_LOG(warn, "torvi::strava::auth", "Keeping the changed Strava authorization in memory only");
  return false;
}

void forget_refused_authorization(StravaState& state, const std::filesystem::path& data_dir,
                                  std::int64_t now_ms) {
  // Athlete and scopes stay, which makes `needs_authorization()` true where the athlete is known.
  // `connected()` turns false, so `change_connection` finds both caches unfit and drops them.
  const auto forget_tokens = [](Credentials& connection) {
    connection.access_token.reset();
    connection.refresh_token.reset();
    connection.expires_at = 0;
  };
  store_refreshed_connection(state, data_dir, forget_tokens, now_ms);
}

StravaError not_connected_error(const Credentials& connection) {
  // A known athlete without a refresh token gets the text for a refused authorization; otherwise
  // the rider is asked to connect first.
  if (connection.needs_authorization()) return strava_status_error(401);
  return {401, "请先连接 Strava。"};
}

std::expected<void, StravaError> save_upload_ledger(StravaState& state, const std::filesystem::path& data_dir,
                                                    const RecordChange<Ledger>& change) {
  ledger_read_again(state, data_dir, ReadAgain::now);
  // Checked after the reading again, which may have cleared the fault. Writing while it stands
  // would replace rides in the file that memory does not know.
  if (state.ledger_unreadable) return std::unexpected(ledger_refusal(*state.ledger_unreadable));
  Ledger next = state.ledger;
  change(next);
  // Saves the write when the change had no effect, such as one that sets a value to what it was.
  if (next == state.ledger) return {};
  const auto put = [&state](Ledger&& written) { state.ledger = std::move(written); };
  return write_record(data_dir, ledger_file, std::move(next), encode_ledger, put);
}

std::expected<void, StravaError> save_activity_cache(StravaState& state,
                                                     const std::filesystem::path& data_dir,
                                                     const RecordChange<ActivityCache>& change) {
  read_again(data_dir, activities_file, ReadAgain::now, state.activity_cache, load_activity_cache);
  // Without a cache the change starts from an empty one and has to fill in client, athlete and
  // time itself. The record has no comparison, so the file is written even when nothing changed.
  ActivityCache next = state.activity_cache.value_or(ActivityCache{});
  change(next);
  const auto put = [&state](ActivityCache&& written) { state.activity_cache = std::move(written); };
  return write_record(data_dir, activities_file, std::move(next), encode_activity_cache, put);
}

void save_route_catalog(StravaState& state, const std::filesystem::path& data_dir,
                        const RecordChange<RouteCatalog>& change) {
  read_again(data_dir, catalog_file, ReadAgain::now, state.route_catalog, load_route_catalog);
  RouteCatalog next = state.route_catalog.value_or(RouteCatalog{});
  change(next);
  const std::filesystem::path path = data_dir / catalog_file;
  // A failed write does not stop the catalog from being used: `storage_error` is called here for
  // its log line, and the new catalog goes into memory below in either case.
  if (auto written = write_file_atomic(path, encode_route_catalog(next)); !written)
    storage_error(path, written.error());
  state.route_catalog = std::move(next);
}

const RouteCatalog* valid_route_catalog(const StravaState& state, std::int64_t now_ms) {
  const auto& c = state.connection;
  const auto& catalog = state.route_catalog;
  // `connected()` is tested before the athlete id is read, since it guarantees that there is one.
  // The check of `read_all` works both ways: a catalog made without that scope may lack private
  // routes, and one made with it must not be shown after the scope is gone.
  if (!catalog || !c.connected() || catalog->client_id != c.client_id ||
      catalog->athlete_id != *c.athlete_id ||
      catalog->private_routes != scopes_contain(c.scopes, "read_all") ||
      !fresh(catalog->synced_at, now_ms, catalog_life_ms)) {
    return nullptr;
  }
  // Points into `state`, so it must not be used after the catalog is replaced or reset, nor after
  // the lock that guards `state` is given up.
  return &*catalog;
}

const ActivityCache* valid_activity_cache(const StravaState& state, std::int64_t now_ms) {
  const auto& c = state.connection;
  const auto& cache = state.activity_cache;
  // Unlike the catalog, which is compared with the scope it was made under, this cache is not
  // handed out at all without `activity:read_all`.
  if (!cache || !c.connected() || !scopes_contain(c.scopes, "activity:read_all") ||
      cache->client_id != c.client_id || cache->athlete_id != *c.athlete_id ||
      !fresh(cache->synced_at, now_ms, activities_life_ms)) {
    return nullptr;
  }
  // Points into `state` under the same limits as the catalog's pointer.
  return &*cache;
}

void remove_route_catalog(StravaState& state, const std::filesystem::path& data_dir) {
  read_again(data_dir, catalog_file, ReadAgain::now, state.route_catalog, load_route_catalog);
  // Memory lets go of the catalog even if the file cannot be removed; that is only logged. A file
  // left behind is judged again by `drop_unfit_caches` at the next start.
  state.route_catalog.reset();
  if (auto removed = remove_data_file(data_dir / catalog_file); !removed) {
    TORVI_LOG(warn, "torvi::strava::routes", "Could not remove Strava route catalog",
              {"path", (data_dir / catalog_file).string()}, {"error", removed.error().message()});
  }
}

void remove_activity_cache(StravaState& state, const std::filesystem::path& data_dir) {
  read_again(data_dir, activities_file, ReadAgain::now, state.activity_cache, load_activity_cache);
  // Reset after the reading again, which could otherwise have put the file's cache back in memory.
  state.activity_cache.reset();
  if (auto removed = remove_data_file(data_dir / activities_file); !removed) {
    TORVI_LOG(warn, "torvi::strava::activities", "Could not remove Strava activity cache",
              {"path", (data_dir / activities_file).string()}, {"error", removed.error().message()});
  }
}

bool uploads_enabled_for(const Ledger& ledger, const std::optional<std::string>& athlete_id) {
  // Tests whether a time is present, so an opt-in time of 0 counts as well. Two missing athletes
  // would compare equal here, which is why `can_upload` asks `connected()` first.
  return ledger.enabled_at && ledger.owner == athlete_id;
}

bool can_upload(const StravaState& state) {
  const auto& c = state.connection;
  // All four must hold: a ledger that can be written, a live connection, the right to write at
  // Strava, and the opt-in given by this same athlete. After connecting another athlete the old
  // opt-in does not carry over.
  return !state.ledger_unreadable && c.connected() && scopes_contain(c.scopes, "activity:write") &&
         uploads_enabled_for(state.ledger, c.athlete_id);
}

bool strava_is_configured(const StravaState& state, const StravaConfig& config) {
  // A broker is enough even before anything is connected, whereas the status's "configured" looks
  // only at the connection itself.
  return !state.connection.client_secret.empty() || config.has_broker();
}

nlohmann::json upload_status_json(const Entry& entry, const std::string& session_id) {
  return {{"activity", json_or_null(entry.activity_id)},
          {"id", session_id},
          {"message", json_or_null(entry.message)},
          {"needsAuthorization", entry.needs_authorization},
          {"state", entry.state}};
}

nlohmann::json upload_section_json(const StravaState& state) {
  const auto& c = state.connection;
  // Stays null when the athlete is unknown, lacks the upload scope or has no ride in the ledger.
  nlohmann::json latest = nullptr;
  // A refused authorization keeps the athlete: the ride that waits for the
  // new one still shows.
  if (c.athlete_id && scopes_contain(c.scopes, "activity:write")) {
    // The rides are sorted by session id, so walking backwards takes this athlete's greatest id as
    // the latest. Rides of another athlete are passed over, not shown.
    for (const auto& [session_id, entry] : std::views::reverse(state.ledger.rides)) {
      if (entry.owner == *c.athlete_id) {
        latest = upload_status_json(entry, session_id);
        break;
      }
    }
  }
  std::optional<UnreadFile> unread;
  // Only a failed read fills "unreadable". A damaged ledger sets "storageError" alone, so the two
  // cases can be told apart.
  if (const auto& fault = state.ledger_unreadable; fault && fault->read_error)
    unread = UnreadFile{fault->file, *fault->read_error};
  return {{"enabled", can_upload(state)},
          {"latest", std::move(latest)},
          {"storageError", state.ledger_unreadable.has_value()},
          {"unreadable", unread_file_json(unread)}};
}

nlohmann::json strava_status_json(const StravaState& state, const StravaConfig& config, std::int64_t now_ms) {
  const auto& c = state.connection;
  // Null for a cache that is missing, outdated or of another connection; the status then gives a
  // count of 0 and a null time.
  const ActivityCache* cache = valid_activity_cache(state, now_ms);
  // The scopes of a refused authorization are kept for the new one to ask
  // for, but allow nothing until then.
  const auto granted = [&c](std::string_view scope) {
    return !c.needs_authorization() && scopes_contain(c.scopes, scope);
  };
  // "canUpload" speaks of the granted scope alone, while "enabled" in the upload section also
  // needs the opt-in and a usable ledger, so the first can be true with the second false.
  return {
      {"activitiesCount", cache ? cache->activities.size() : 0},
      {"activitiesSyncedAt", cache ? nlohmann::json(cache->synced_at) : nlohmann::json(nullptr)},
      {"authorizationResult", json_or_null(state.authorization_result)},
      {"authorizationVersion", state.authorization_version},
      {"canReadActivities", granted("activity:read_all")},
      {"canUpload", granted("activity:write")},
      {"configured", c.managed || !c.client_secret.empty()},
      {"connected", c.connected()},
      {"managedAvailable", config.has_broker()},
      {"needsAuthorization", c.needs_authorization()},
      {"privateRoutes", granted("read_all")},
      {"upload", upload_section_json(state)},
  };
}

std::expected<nlohmann::json, StravaError> save_strava_app_settings(StravaState& state,
                                                                    const StravaConfig& config,
                                                                    const nlohmann::json& body,
                                                                    std::int64_t now_ms) {
  auto settings = parse_app_settings(body);
  if (!settings) return std::unexpected(settings.error());
  // Saving the same application again returns early, because going on would replace the connection
  // and with it the athlete and tokens.
  if (settings->client_id == state.connection.client_id &&
      settings->client_secret == state.connection.client_secret) {
    return strava_status_json(state, config, now_ms);
  }
  // The rider's own application replaces the whole connection.
  const Credentials own{.client_id = settings->client_id, .client_secret = settings->client_secret};
  const auto own_application = [&own](Credentials& connection) { connection = own; };
  const auto saved = save_strava_connection(state, config.data_dir, own_application,
                                            ConnectionChange::new_connection, now_ms);
  // Authorizations begun for another application are void once the file holds this one.
  if (state.connection == own) state.pending.clear();
  // Looked at only after the pending authorizations are handled: the save can report an error
  // although the new application is already in the file and in `state`.
  if (!saved) return std::unexpected(saved.error());
  return strava_status_json(state, config, now_ms);
}

std::expected<nlohmann::json, StravaError> disconnect_strava(StravaState& state, const StravaConfig& config,
                                                             std::int64_t now_ms) {
  const auto& dir = config.data_dir;
  // Brings memory and the records of damaged or unread files up to date, so that the checks below
  // judge the files as they are now.
  read_files_again(state, dir, now_ms, ReadAgain::now);
  // Nothing is deleted while one of the files is a damage that could not be
  // kept or a file that could not be read.
  for (const char* file : {ledger_file, catalog_file, activities_file, connection_file}) {
    if (is_held_damaged_file(dir / file))
      return std::unexpected(storage_error(dir / file, damaged_file_not_kept()));
    if (is_unread_data_file(dir / file))
      return std::unexpected(storage_error(dir / file, unread_file_not_replaced()));
  }
  // Cleared before the first removal, so an authorization begun earlier is void even if a later
  // step fails.
  state.pending.clear();
  auto step = [&dir](const char* file, auto reset) -> std::expected<void, StravaError> {
    if (auto removed = remove_data_file(dir / file); !removed) {
      return std::unexpected(storage_error(dir / file, removed.error()));
    }
    // Memory is cleared only once the file is gone; after a failure the two still agree for this
    // record.
    reset();
    return {};
  };
  // The connection goes last, and each step runs only if the one before it worked. If the catalog
  // cannot be removed, the ledger is gone but catalog, activities and connection remain, so the
  // rider is still connected and can disconnect again.
  std::expected<void, StravaError> done = step(ledger_file, [&state] {
    state.ledger = {};
    state.ledger_unreadable.reset();
  });
  if (done) done = step(catalog_file, [&state] { state.route_catalog.reset(); });
  if (done) done = step(activities_file, [&state] { state.activity_cache.reset(); });
  if (done) done = step(connection_file, [&state] { state.connection = {}; });
  if (!done) return std::unexpected(done.error());
  state.avatar.reset();
  // Flows that began before this must not store their results into the now empty connection.
  ++state.connection_revision;
  ++state.authorization_version;
  // Shown in the status next to the version raised above.
  state.authorization_result = "disconnected";
  return strava_status_json(state, config, now_ms);
}

}  // namespace torvi::strava
