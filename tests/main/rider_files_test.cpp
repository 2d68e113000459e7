// The rider's files and their owners, in the test's process: whatever
// happened to a file after its owner read it (another file renamed over it,
// one put where there was none, an edit in place, a file that could not be
// read and now can), a save applies its change to what the file holds now.
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/app/handlers/profile_routes.hpp"
#include "app/app/network/network_port.hpp"
#include "app/native_ble/remembered_devices.hpp"
#include "app/strava/strava_activities.hpp"
#include "app/strava/strava_authorization.hpp"
#include "app/strava/strava_state.hpp"
#include "app/support/files.hpp"
#include "app/support/strict_json.hpp"
#include "tests/support/outside_write.hpp"
#include "tests/support/read_refused.hpp"
#include "tests/support/temp_dir.hpp"

namespace torvi {
namespace {

namespace fs = std::filesystem;

constexpr std::int64_t now_ms = 1800000000000;

// What happened to the file between its owner's read and the save.
enum class Meanwhile { renamed_over, appeared, changed_in_place, unreadable_then_readable };

// A rider's file, its owner and one change of it.
struct RiderFile {
  const char* file;
  std::string before;   // what the owner read
  std::string outside;  // what is on disk at the save: as long as `before`, so that an edit
                        // in place within one tick of the clock keeps the size and the times
  // Other files the owner reads beside it.
  std::vector<std::pair<const char*, std::string>> beside;
  // Loads the owner from the folder; the save of its change, false when refused.
  std::function<std::function<bool()>(const fs::path&)> load;
  // Whether the saved file holds `outside` with the change.
  std::function<bool(std::string_view)> holds;
};

std::string connection_text(const char* athlete, std::vector<std::string> scopes) {
  return strava::encode_credentials({.client_id = "12345",
                                     .client_secret = "abcdefghijklmnop",
                                     .athlete_id = std::string(athlete),
                                     .access_token = "a1",
                                     .refresh_token = "r1",
                                     .scopes = std::move(scopes),
                                     .expires_at = 1900000000});
}

std::string ledger_text(const char* session) {
  return strava::encode_ledger({.rides = {{session, {.owner = "5", .state = "synced"}}}});
}

std::string activity_cache_text(std::int64_t synced_at) {
  return strava::encode_activity_cache({.client_id = "12345", .athlete_id = "7", .synced_at = synced_at});
}

nlohmann::json json_of(std::string_view text) { return nlohmann::json::parse(text, nullptr, false); }

std::vector<RiderFile> rider_files() {
  const std::string application =
      strava::encode_credentials({.client_id = "12345", .client_secret = "abcdefghijklmnop"});
  return {
      {"profile.json",
       R"({"ftp": 312.0, "maxHr": 201.0})",
       R"({"ftp": 150.0, "maxHr": 181.0})",
       {},
       [](const fs::path& dir) {
         auto shared = std::make_shared<app::SharedRideRuntime>();
         handlers::apply_rider_profile(shared->state, handlers::load_rider_profile(dir));
         return [shared, dir] {
           const auto slope = parse_json_strict(R"({"slopeDifficultyPct":80})").value();
           return handlers::save_profile(*shared, slope, dir).has_value();
         };
       },
       [](std::string_view text) {
         const auto saved = json_of(text);
         return saved.value("ftp", 0.0) == 150.0 && saved.value("maxHr", 0) == 181 &&
                saved.value("slopeDifficultyPct", 0) == 80;
       }},
      {"bluetooth-devices.json",
       R"({"trainer":"F0:00:00:00:00:03"})",
       R"({"trainer":"F0:00:00:00:00:09"})",
       {},
       [](const fs::path& dir) {
         auto remembered = std::make_shared<native_ble::RememberedDevices>();
         remembered->path = dir / "bluetooth-devices.json";
         native_ble::load_remembered_devices(*remembered);
         return [remembered] {
           native_ble::remember_and_save(*remembered, sensors::Slot::heart, "F0:00:00:00:00:01");
           return true;
         };
       },
       [](std::string_view text) {
         return text == R"({"trainer":"F0:00:00:00:00:09","heart":"F0:00:00:00:00:01"})";
       }},
      // Strava refused the refresh token: the connection the file holds loses its tokens.
      {"strava-connection.json",
       connection_text("7", {"read"}),
       connection_text("8", {"read"}),
       {},
       [](const fs::path& dir) {
         auto state = std::make_shared<strava::StravaState>(strava::load_strava_state(dir, now_ms));
         return [state, dir] {
           strava::forget_refused_authorization(*state, dir, now_ms);
           return true;
         };
       },
       [](std::string_view text) {
         const auto saved = strava::parse_credentials(text);
         return saved && saved->athlete_id == "8" && saved->client_id == "12345" && !saved->refresh_token;
       }},
      // The rider authorizes uploads: every ride's upload record stays.
      {"strava-uploads.json",
       ledger_text("session-2026-01-01_10-00-00"),
       ledger_text("session-2026-01-02_10-00-00"),
       {{"strava-connection.json", application}},
       [](const fs::path& dir) {
         auto state = std::make_shared<strava::StravaState>(strava::load_strava_state(dir, now_ms));
         return [state, dir] {
           const nlohmann::json answer = {{"access_token", "a1"},
                                          {"refresh_token", "r1"},
                                          {"expires_at", 1900000000},
                                          {"athlete", {{"id", 5}}}};
           const strava::StravaConfig config{.data_dir = dir, .hosts = {"www.strava.com", "img.strava.com"}};
           return strava::complete_strava_connection(
                      *state, config, answer, {"read", "activity:write"}, true, false, std::nullopt,
                      strava::AppIdentity::of(state->connection), now_ms) == "upload-connected";
         };
       },
       [](std::string_view text) {
         const auto saved = strava::parse_ledger(text);
         return saved && saved->owner == "5" && saved->enabled_at == now_ms &&
                saved->rides.contains("session-2026-01-02_10-00-00") && saved->rides.size() == 1;
       }},
      // A sync replaces the cache: what it held before goes by design.
      {"strava-activities.json",
       activity_cache_text(now_ms - 1000),
       activity_cache_text(now_ms - 2000),
       {{"strava-connection.json", connection_text("7", {"activity:read_all"})}},
       [](const fs::path& dir) {
         auto state = std::make_shared<strava::StravaState>(strava::load_strava_state(dir, now_ms));
         return [state, dir] {
           const strava::ActivitySync sync{
               .client_id = "12345", .athlete_id = "7", .revision = state->connection_revision};
           return strava::store_activity_sync(*state, dir, sync, nlohmann::json::array(), now_ms).has_value();
         };
       },
       [](std::string_view text) {
         const auto saved = strava::parse_activity_cache(text);
         return saved && saved->synced_at == now_ms;
       }},
      // The port is saved whole: the file read first, as a start would.
      {"network-port.json",
       "9123",
       "9124",
       {},
       [](const fs::path& dir) {
         (void)network::load_network_port(dir);
         return [dir] { return network::save_network_port(dir, 9125).has_value(); };
       },
       [](std::string_view text) { return text == "9125"; }},
  };
}

TEST(RiderFiles, ASaveAppliesItsChangeToWhatTheFileHoldsNow) {
  struct Case {
    const char* name;
    Meanwhile meanwhile;
  };
  const Case cases[] = {
      {"replaced by a rename", Meanwhile::renamed_over},
      {"appeared after none", Meanwhile::appeared},
      {"changed in place", Meanwhile::changed_in_place},
      {"unreadable, then readable", Meanwhile::unreadable_then_readable},
  };
  for (const RiderFile& rider_file : rider_files()) {
    ASSERT_EQ(rider_file.before.size(), rider_file.outside.size()) << rider_file.file;
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(rider_file.file) + ", " + c.name);
      TempDir dir;
      const fs::path file = dir.path() / rider_file.file;
      for (const auto& [name, text] : rider_file.beside) write_from_outside(dir.path() / name, text);
      std::function<bool()> save;
      switch (c.meanwhile) {
        case Meanwhile::renamed_over:
        case Meanwhile::changed_in_place:
          write_from_outside(file, rider_file.before);
          save = rider_file.load(dir.path());
          write_from_outside(
              file, rider_file.outside,
              c.meanwhile == Meanwhile::renamed_over ? OutsideWrite::renamed_over : OutsideWrite::in_place);
          break;
        case Meanwhile::appeared:
          save = rider_file.load(dir.path());
          write_from_outside(file, rider_file.outside);
          break;
        case Meanwhile::unreadable_then_readable:
          write_from_outside(file, rider_file.outside);
          save = with_read_refused(file, [&] { return rider_file.load(dir.path()); });
          break;
      }
      EXPECT_TRUE(save());
      const std::string saved = read_file(file).value_or("");
      EXPECT_TRUE(rider_file.holds(saved)) << saved;
    }
  }
}

}  // namespace
}  // namespace torvi
