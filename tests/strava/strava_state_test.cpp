// The Strava state against real files in a temporary data folder.
#include "app/strava/strava_state.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "app/support/files.hpp"
#include "tests/support/outside_write.hpp"
#include "tests/support/read_refused.hpp"
#include "tests/support/temp_dir.hpp"

namespace torvi::strava {
namespace {

using nlohmann::json;

// A fixed time in milliseconds, handed to each call that needs one, so that cache ages do not
// depend on when the tests run.
constexpr std::int64_t now = 1800000000000;
constexpr std::int64_t hour = 3600000;

// The change that makes a record `value`, whatever it held.
template <class Record>
RecordChange<Record> becomes(Record value) {
  // The value is copied into the record and not moved, so the same change can be applied more than
  // once with the same effect.
  return [value = std::move(value)](Record& record) { record = value; };
}

// Gives each test its own temporary data folder and builders for the texts of the stored files. A
// test usually writes files, loads a StravaState from the folder, and then checks both the state
// in memory and what is left on disk, since the two have to agree.
class StravaStateTest : public ::testing::Test {
 protected:
  // The broker address is empty, so managedAvailable is false in the status and an application has
  // to be configured by its own id and secret.
  StravaConfig config() const {
    return {.data_dir = dir.path(),
            .hosts = {"www.strava.com", "dgalywyr863hv.cloudfront.net"},
            .broker_base = ""};
  }
  void write(const char* name, const std::string& text) const {
    // A failed ASSERT leaves only this helper: the calling test is marked as failed but runs on.
    ASSERT_TRUE(write_file_atomic(dir.path() / name, text));
  }
  bool exists(const char* name) const { return std::filesystem::exists(dir.path() / name); }
  // Athlete id and refresh token are both set, which the tests rely on for a connected state. The
  // access token ran out long ago (expires_at is 1), and that does not make the connection count
  // as lost.
  static Credentials connected(std::string athlete, std::vector<std::string> scopes) {
    return {.client_id = "1",
            .client_secret = "secretsecretsecret",
            .athlete_id = std::move(athlete),
            .access_token = "a",
            .refresh_token = "r",
            .scopes = std::move(scopes),
            .expires_at = 1};
  }
  // The client id equals the one in connected(), so only the athlete, the private flag and the age
  // can decide whether this cache is kept.
  static std::string catalog(std::string athlete, bool private_routes, std::int64_t synced_at) {
    return encode_route_catalog({.client_id = "1",
                                 .athlete_id = std::move(athlete),
                                 .private_routes = private_routes,
                                 .synced_at = synced_at});
  }
  static std::string activities(std::string athlete, std::int64_t synced_at) {
    return encode_activity_cache(
        {.client_id = "1", .athlete_id = std::move(athlete), .synced_at = synced_at});
  }
  TempDir dir;
};

TEST_F(StravaStateTest, no_files_gives_the_empty_status_and_writes_nothing) {
  const StravaState state = load_strava_state(dir.path(), now);
  // Checked right after loading, so that a load which creates default files is caught.
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
  EXPECT_EQ(strava_status_json(state, config(), now), json::parse(R"({
      "activitiesCount": 0, "activitiesSyncedAt": null, "authorizationResult": null, "authorizationVersion": 0,
      "canReadActivities": false, "canUpload": false, "configured": false, "connected": false,
      "managedAvailable": false, "needsAuthorization": false, "privateRoutes": false,
      "upload": {"enabled": false, "latest": null, "storageError": false, "unreadable": null}})"));
}

TEST_F(StravaStateTest, an_unreadable_ledger_is_never_overwritten) {
  write("strava-uploads.json", "not json");
  StravaState state = load_strava_state(dir.path(), now);
  EXPECT_TRUE(state.ledger_unreadable);
  // The save has to fail before it touches the file, because replacing the ledger would lose the
  // record of the rides already handled. The error names the full path and points to disconnecting
  // as the way out.
  const auto refused = save_upload_ledger(state, dir.path(), becomes(Ledger{.owner = "7"}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().status, 500);
  EXPECT_NE(refused.error().message.find((dir.path() / "strava-uploads.json").string() + " 已损坏"),
            std::string::npos);
  EXPECT_NE(refused.error().message.find("断开连接"), std::string::npos);
  EXPECT_EQ(read_file(dir.path() / "strava-uploads.json"), "not json");
  EXPECT_TRUE(strava_status_json(state, config(), now)["upload"]["storageError"]);
}

// A ledger that cannot be read for now is no damage: it is kept where it is,
// told and refused with its name, why and what to do, and read again by the
// next save or on the timer instead of refusing uploads for the run.
TEST_F(StravaStateTest, a_ledger_unreadable_for_now_is_read_again) {
  const std::string ledger = encode_ledger(Ledger{.owner = "7"});
  const std::filesystem::path file = dir.path() / "strava-uploads.json";
  write("strava-uploads.json", ledger);
  // The file itself is fine and only reading it is refused during the load. The state must still
  // be marked unreadable, or an empty ledger could later be saved over the real one.
  StravaState state = with_read_refused(file, [this] { return load_strava_state(dir.path(), now); });
  EXPECT_TRUE(state.ledger_unreadable);
  EXPECT_FALSE(exists("strava-uploads.json.damaged"));
  // The save tries to read the file again first. As that is still refused, it reports the reason
  // and leaves the stored owner "7" in place.
  with_read_refused(file, [&] {
    const auto refused = save_upload_ledger(state, dir.path(), becomes(Ledger{.owner = "8"}));
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().message.find(file.string() + " 无法读取（没有读取权限）"), std::string::npos);
    EXPECT_EQ(upload_section_json(state)["unreadable"]["file"], file.string());
  });
  EXPECT_EQ(read_file(file), ledger);
  // Reading is possible again here, so one call brings back the stored ledger and clears the mark
  // without a restart.
  read_files_again(state, dir.path(), now, ReadAgain::now);
  EXPECT_FALSE(state.ledger_unreadable);
  EXPECT_EQ(encode_ledger(state.ledger), ledger);

  // A damage stays unreadable until the file changes on disk.
  write("strava-uploads.json", "not json");
  state = load_strava_state(dir.path(), now);
  // The content on disk is the same as at the load, so this call changes nothing; the one after
  // the write from outside does.
  read_files_again(state, dir.path(), now, ReadAgain::now);
  EXPECT_TRUE(state.ledger_unreadable);
  write_from_outside(file, ledger);
  read_files_again(state, dir.path(), now, ReadAgain::now);
  EXPECT_FALSE(state.ledger_unreadable);
  EXPECT_EQ(encode_ledger(state.ledger), ledger);
}

// Files past their size are damaged unread, whatever they hold; the damaged
// connection is kept aside owner-only before a configure can replace it.
TEST_F(StravaStateTest, damaged_files_are_kept_aside_and_oversized_ones_unread) {
  // The JSON is valid and followed by 8 MiB of spaces, so nothing but the size can make this
  // ledger count as damaged.
  write("strava-uploads.json", encode_ledger(Ledger{.owner = "7"}) + std::string(8 * 1024 * 1024, ' '));
  write("strava-connection.json", "{\"client_id\":");
  StravaState state = load_strava_state(dir.path(), now);
  EXPECT_TRUE(state.ledger_unreadable);
  EXPECT_TRUE(exists("strava-uploads.json.damaged"));
  EXPECT_FALSE(state.connection.connected());
  // Unlike a damaged ledger, a damaged connection does not block saving: the new settings replace
  // it. The old bytes must be in the .damaged file by then, which the next check compares.
  ASSERT_TRUE(save_strava_app_settings(state, config(),
                                       {{"clientId", "12345"}, {"clientSecret", "abcdefghijklmnop"}}, now));
  EXPECT_EQ(read_file(dir.path() / "strava-connection.json.damaged"), "{\"client_id\":");
  struct stat info {};
  ASSERT_EQ(::stat((dir.path() / "strava-connection.json.damaged").c_str(), &info), 0);
  // The mask removes the file type bits from st_mode. The copy needs the same narrow mode as the
  // connection file, since it can hold a secret or tokens.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST_F(StravaStateTest, caches_are_kept_only_for_their_connection_and_age_at_start) {
  write("strava-connection.json", encode_credentials(connected("7", {"read", "activity:read_all"})));
  // The two caches age differently: 25 hours is too old for the route catalog, which is also
  // deleted from disk, while six days is still fine for the activities.
  write("strava-route-catalog.json", catalog("7", false, now - 25 * hour));
  write("strava-activities.json", activities("7", now - 6 * 24 * hour));
  StravaState state = load_strava_state(dir.path(), now);
  EXPECT_FALSE(state.route_catalog);
  EXPECT_FALSE(exists("strava-route-catalog.json"));
  ASSERT_TRUE(valid_activity_cache(state, now));
  EXPECT_EQ(strava_status_json(state, config(), now)["activitiesSyncedAt"], now - 6 * 24 * hour);

  // Without "activity:read_all" the activity cache goes; an invalid catalog file stays.
  write("strava-connection.json", encode_credentials(connected("7", {"read"})));
  // privateRoutes is missing, so the text does not parse. The file stays although its syncedAt of
  // 1 is far older than the one deleted above: only a catalog that could be read is judged by age.
  write("strava-route-catalog.json", R"({"clientId":"1","athleteId":"7","syncedAt":1,"routes":[]})");
  state = load_strava_state(dir.path(), now);
  EXPECT_FALSE(exists("strava-activities.json"));
  EXPECT_TRUE(exists("strava-route-catalog.json"));
}

TEST_F(StravaStateTest, saving_a_connection_is_private_and_drops_caches_of_another_athlete) {
  StravaState state = load_strava_state(dir.path(), now);
  // The file does not exist yet, so this covers the mode it is created with, not one taken over
  // from an older file.
  ASSERT_TRUE(save_strava_connection(state, dir.path(),
                                     becomes(connected("7", {"read", "read_all", "activity:read_all"})),
                                     ConnectionChange::new_connection, now));
  struct stat info {};
  ASSERT_EQ(::stat((dir.path() / "strava-connection.json").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600);

  // Both caches belong to athlete "7" and are written after the save, so the state has to be
  // loaded again to hold them.
  write("strava-route-catalog.json", catalog("7", true, now));
  write("strava-activities.json", activities("7", now));
  state = load_strava_state(dir.path(), now);
  Credentials refreshed = state.connection;
  refreshed.access_token = "a2";
  // Only the access token differs and the change is declared as the same connection, as after a
  // token refresh, so both caches must survive.
  ASSERT_TRUE(
      save_strava_connection(state, dir.path(), becomes(refreshed), ConnectionChange::same_connection, now));
  EXPECT_TRUE(state.route_catalog && state.activity_cache);

  // The caches describe athlete "7". If they stayed in memory or on disk, athlete "8" would be
  // shown the routes and rides of someone else.
  ASSERT_TRUE(save_strava_connection(state, dir.path(),
                                     becomes(connected("8", {"read", "read_all", "activity:read_all"})),
                                     ConnectionChange::new_connection, now));
  EXPECT_FALSE(state.route_catalog || state.activity_cache);
  EXPECT_FALSE(exists("strava-route-catalog.json") || exists("strava-activities.json"));
}

TEST_F(StravaStateTest, a_failed_save_changes_nothing_in_memory) {
  StravaState state;
  // The folder is never created, which makes the write fail without touching file permissions.
  const auto missing = dir.path() / "gone";
  EXPECT_EQ(save_strava_connection(state, missing, becomes(connected("7", {})),
                                   ConnectionChange::new_connection, now),
            std::unexpected(StravaError{500, "本地 Strava 设置或数据无法保存。"}));
  // The file is written first and memory follows only on success, so a refused save leaves no
  // connection that would vanish at the next start.
  EXPECT_EQ(state.connection, Credentials{});
}

// Strava retires the old refresh token at a refresh: losing the new one
// because the file could not be written would end the connection.
TEST_F(StravaStateTest, refreshed_tokens_stay_in_memory_when_their_file_cannot_be_written) {
  StravaState state;
  state.connection = connected("7", {});
  Credentials refreshed = state.connection;
  refreshed.refresh_token = "r2";
  // This is the exception to the rule in the test above: the result is false because nothing
  // reached the disk, yet memory takes the new token.
  EXPECT_FALSE(store_refreshed_connection(state, dir.path() / "gone", becomes(refreshed), now));
  EXPECT_EQ(state.connection, refreshed);

  // The copy is made from the state in memory, so the next ordinary save carries "r2" to disk
  // together with the profile.
  Credentials with_profile = state.connection;
  with_profile.athlete_profile = AthleteProfile{};
  ASSERT_TRUE(save_strava_connection(state, dir.path(), becomes(with_profile),
                                     ConnectionChange::same_connection, now));
  EXPECT_EQ(parse_credentials(read_file(dir.path() / "strava-connection.json").value()).value().refresh_token,
            "r2");
  refreshed.refresh_token = "r3";
  EXPECT_TRUE(store_refreshed_connection(state, dir.path(), becomes(refreshed), now));
}

// Strava refused the refresh token: the status asks for a new authorization
// and allows nothing, also after a restart; the file keeps what the new
// authorization needs.
TEST_F(StravaStateTest, a_refused_authorization_shows_in_the_status_and_survives_a_restart) {
  const std::vector<std::string> scopes = {"read", "read_all", "activity:write", "activity:read_all"};
  write("strava-connection.json", encode_credentials(connected("7", scopes)));
  // The ledger owner matches the athlete and enabled_at is set, so uploads are on before the
  // refusal. Otherwise the "enabled" check after it would prove nothing.
  write("strava-uploads.json", encode_ledger({.owner = "7", .enabled_at = 1}));
  write("strava-activities.json", activities("7", now));
  StravaState state = load_strava_state(dir.path(), now);
  ASSERT_TRUE(strava_status_json(state, config(), now)["canUpload"]);

  forget_refused_authorization(state, dir.path(), now);
  // The first state is the one just changed and the second is read fresh from the files. Running
  // the same checks on both shows that the refusal was stored and not only remembered.
  for (const StravaState& seen : {state, load_strava_state(dir.path(), now)}) {
    const json status = strava_status_json(seen, config(), now);
    EXPECT_EQ(status["needsAuthorization"], true);
    EXPECT_EQ(status["configured"], true);
    for (const char* key : {"connected", "canUpload", "canReadActivities", "privateRoutes"})
      EXPECT_EQ(status[key], false) << key;
    EXPECT_EQ(status["upload"]["enabled"], false);
    EXPECT_EQ(status["activitiesCount"], 0);
  }
  // Only the two tokens and the expiry are cleared. The client id, secret, athlete id and scopes
  // remain, which is why the status above still says configured.
  Credentials kept = connected("7", scopes);
  kept.access_token.reset();
  kept.refresh_token.reset();
  kept.expires_at = 0;
  EXPECT_EQ(parse_credentials(read_file(dir.path() / "strava-connection.json").value()).value(), kept);
  EXPECT_FALSE(exists("strava-activities.json"));
  // The two answers differ so that a rider whose authorization was refused is told to authorize
  // again, not to connect for the first time.
  EXPECT_EQ(not_connected_error(state.connection), (StravaError{401, "Strava 授权已失效，请重新授权。"}));
  EXPECT_EQ(not_connected_error(Credentials{}), (StravaError{401, "请先连接 Strava。"}));
}

TEST_F(StravaStateTest, latest_upload_is_the_newest_ride_of_the_connected_athlete) {
  StravaState state;
  state.connection = connected("7", {"activity:write"});
  // The ids contain the start time, so their text order is the order in time. The ride of January
  // 3 is the newest but belongs to athlete "8", which leaves the queued ride of January 2 as the
  // latest.
  state.ledger = {.owner = "7",
                  .enabled_at = 1,
                  .rides = {{"session-2026-01-01_10-00-00", {.owner = "7", .state = "synced"}},
                            {"session-2026-01-02_10-00-00", {.owner = "7", .state = "queued"}},
                            {"session-2026-01-03_10-00-00", {.owner = "8", .state = "failed"}}}};
  EXPECT_EQ(upload_section_json(state),
            json::parse(R"({"enabled": true, "storageError": false, "unreadable": null, "latest":
      {"activity": null, "id": "session-2026-01-02_10-00-00", "message": null, "needsAuthorization": false,
       "state": "queued"}})"));
  // The connected athlete is still "7", so a ledger owned by "8" turns uploads off although the
  // activity:write scope is there.
  state.ledger.owner = "8";
  EXPECT_FALSE(can_upload(state));
  state.connection.athlete_id.reset();  // scope stored but not connected
  state.connection.refresh_token.reset();
  // The status value follows the stored scope here and is true even though can_upload has just
  // refused the same ledger. The two are not interchangeable.
  EXPECT_TRUE(strava_status_json(state, config(), now)["canUpload"]);
  EXPECT_EQ(upload_section_json(state)["latest"], nullptr);
}

TEST_F(StravaStateTest, configure_replaces_the_application_and_disconnect_forgets_everything) {
  StravaState state = load_strava_state(dir.path(), now);
  // The entry expires one millisecond after now, so it is still valid and only the change of
  // application can remove it.
  state.pending["s"] = {.expires_at_ms = now + 1};
  // The client id is given as a number here and as text in the test of damaged files; both forms
  // are accepted.
  const json body = {{"clientId", 12345}, {"clientSecret", "abcdefghijklmnop"}};
  auto status = save_strava_app_settings(state, config(), body, now);
  ASSERT_TRUE(status);
  EXPECT_TRUE((*status)["configured"]);
  EXPECT_EQ(state.connection_revision, 1u);
  EXPECT_TRUE(state.pending.empty());
  EXPECT_TRUE(strava_is_configured(state, config()));

  // The same settings again keep an existing connection.
  state.connection.athlete_id = "7";
  state.connection.refresh_token = "r";
  // The revision stays at 1 because nothing changed. A higher one would make work begun under this
  // connection look outdated.
  ASSERT_TRUE(save_strava_app_settings(state, config(), body, now));
  EXPECT_TRUE(state.connection.connected());
  EXPECT_EQ(state.connection_revision, 1u);

  // Puts a ledger next to the connection file, so that the check for an empty folder below covers
  // both.
  write("strava-uploads.json", encode_ledger({.owner = "7"}));
  status = disconnect_strava(state, config(), now);
  ASSERT_TRUE(status);
  EXPECT_EQ((*status)["authorizationResult"], "disconnected");
  EXPECT_EQ((*status)["authorizationVersion"], 1);
  EXPECT_FALSE((*status)["configured"]);
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
  // The configure and the disconnect each raised the revision, while saving the same settings did
  // not, which gives 2. The authorizationVersion checked above is a separate count and stands at
  // 1.
  EXPECT_EQ(state.connection_revision, 2u);
  EXPECT_TRUE(disconnect_strava(state, config(), now));  // nothing left to delete
}

}  // namespace
}  // namespace torvi::strava
