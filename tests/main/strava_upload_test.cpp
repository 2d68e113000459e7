// A ride saved with the Strava choice, through the test build of the program
// against the fake Strava: the queue's states up to the activity, a queue
// that outlives a killed program, and a ride that waits for a new
// authorization after the refresh token was revoked. Each test waits for the
// program's 5 s upload step, two or three times.
#include <signal.h>

#include <ctime>
#include <optional>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/http_client/http_client.hpp"
#include "app/recorder/ride_csv.hpp"
#include "app/recorder/ride_recorder.hpp"
#include "app/support/files.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/fake_strava.hpp"
#include "tests/support/server_process.hpp"
#include "tests/support/temp_dir.hpp"

namespace torvi {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

const std::string parked_ride = "session-2026-12-01_08-00-00";

json call_program(const ServerProcess& server, const std::string& method, const std::string& path,
                  const json& body = nullptr) {
  const http_client::HttpClient client({.use_system_proxy = false, .total_timeout = 10000ms});
  http_client::HttpRequest request{.method = method, .url = server.origin() + path};
  if (!body.is_null()) {
    request.body = body.dump();
    request.headers.push_back({"content-type", "application/json"});
  }
  auto reply = client.send(request);
  if (!reply) return {{"error", reply.error().message}};
  json doc = reply->body.empty() ? json(nullptr) : json::parse(reply->body, nullptr, false);
  return {{"status", reply->status}, {"body", doc}};
}

class StravaUploadFlowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(fake.error(), "");
    park_ride();
  }

  // A minute of riding, ended and waiting to be saved.
  void park_ride() {
    std::string csv = recorder::ride_csv_file_head();
    const std::int64_t start_ms = 1'796'112'000'000;  // 2026-12-01 08:00 UTC
    for (int i = 0; i < 60; ++i) {
      recorder::RideRow row{.power_w = 180.0 + i % 7, .cadence_rpm = 88.0};
      row.timestamp_ms = start_ms + i * 1000;
      row.route_lat = 39.9 + i * 0.0001;
      row.route_lon = 116.3;
      row.route_elev_m = 50.0;
      row.total_distance_km = i * 0.01;
      recorder::append_ride_csv_record(csv, row, {.power_source = "trainer"});
    }
    ASSERT_TRUE(write_file_atomic(dir.path() / (parked_ride + ".csv"), csv));
    ASSERT_TRUE(write_file_atomic(
        dir.path() / "pending-ride.json",
        recorder::write_pending_ride_json({.session_id = parked_ride, .route = "flat", .packets = 60})));
  }

  // A connection with upload rights; `fresh` gives an access token that needs no refresh.
  void store_connection(bool fresh) {
    const json connection = {{"clientId", "12345"},
                             {"clientSecret", "abcdefghijklmnop"},
                             {"athleteId", "12345"},
                             {"athleteProfile", nullptr},
                             {"accessToken", "access-0"},
                             {"refreshToken", "refresh-0"},
                             {"scopes", {"read", "activity:write"}},
                             {"expiresAt", std::time(nullptr) + (fresh ? 6 * 3600 : 30)}};
    ASSERT_TRUE(write_file_atomic(dir.path() / "strava-connection.json", connection.dump() + "\n"));
  }

  void start() {
    server.emplace(dir.path().string(), std::vector<std::string>{}, fake.environment(),
                   torvi_test_build_binary());
    ASSERT_NE(server->out().find("Local:"), std::string::npos) << server->err();
  }

  json finish_with_upload() {
    const json reply = call_program(*server, "POST", "/api/recording/finish",
                                    {{"sessionId", parked_ride}, {"choice", "upload"}});
    EXPECT_EQ(reply.value("status", 0), 200) << reply.dump();
    return reply.value("body", json(nullptr));
  }

  // The ride's entry as the Strava status shows it (the latest upload).
  json upload_entry() const {
    return call_program(*server, "GET", "/api/strava/status")["body"]["upload"]["latest"];
  }

  // Waits until the entry matches.
  template <typename Match>
  json wait_for_entry(Match match) const {
    json entry;
    eventually([&] { return match(entry = upload_entry()); }, 200ms);
    return entry;
  }

  std::size_t uploads_sent() const {
    std::size_t count = 0;
    for (const json& request : fake.requests()) {
      if (request["method"] == "POST" && request["path"] == "/api/v3/uploads") ++count;
    }
    return count;
  }

  void script_upload_answers() const {
    fake.script(json::array({{{"method", "POST"},
                              {"path", "/api/v3/uploads"},
                              {"status", 201},
                              {"json", {{"id", 987}, {"activity_id", nullptr}, {"status", "processing"}}}},
                             {{"path", "/api/v3/uploads/987"},
                              {"json", {{"id", 987}, {"activity_id", 55501}, {"status", "ready"}}}}}));
  }

  FakeStrava fake;
  TempDir dir;
  std::optional<ServerProcess> server;
};

TEST_F(StravaUploadFlowTest, a_ride_saved_for_strava_is_queued_processed_and_synced) {
  store_connection(true);
  script_upload_answers();
  start();
  const json saved = finish_with_upload();
  EXPECT_EQ(saved["state"], "finished");
  EXPECT_EQ(saved["stravaUpload"]["state"], "queued");
  EXPECT_EQ(saved["stravaUpload"]["id"], parked_ride);

  // The cockpit's view of the ride follows the queue.
  const auto live_upload = [this] {
    return call_program(*server, "GET", "/api/sensors")["body"]["recording"]["stravaUpload"];
  };
  json seen = wait_for_entry([](const json& e) { return e.is_object() && e["state"] != "queued"; });
  EXPECT_EQ(seen["state"], "processing");
  seen = wait_for_entry([](const json& e) { return e.is_object() && e["state"] == "synced"; });
  EXPECT_EQ(seen["activity"], "55501");
  EXPECT_EQ(live_upload()["state"], "synced");

  const json uploads = fake.requests();
  ASSERT_GE(uploads.size(), 2u);
  EXPECT_EQ(uploads[0]["path"], "/api/v3/uploads");
  EXPECT_EQ(uploads[0]["headers"]["authorization"], "Bearer access-0");
  EXPECT_EQ(uploads[0]["parts"][0]["filename"], parked_ride + ".gpx");
  EXPECT_NE(uploads[0]["parts"][0]["data"].get<std::string>().find("<trkpt lat=\"39.9"), std::string::npos);
  EXPECT_EQ(uploads[1]["path"], "/api/v3/uploads/987");
  EXPECT_EQ(uploads_sent(), 1u);
}

TEST_F(StravaUploadFlowTest, the_queue_outlives_a_killed_program_and_uploads_once) {
  store_connection(true);
  // The first upload is never answered: the program is killed while it waits,
  // so Strava made no activity of it.
  fake.script({{"method", "POST"}, {"path", "/api/v3/uploads"}, {"hold", true}});
  script_upload_answers();
  start();
  EXPECT_EQ(finish_with_upload()["stravaUpload"]["state"], "queued");
  ASSERT_TRUE(eventually([this] { return uploads_sent() == 1; }));
  server->signal(SIGKILL);
  server->wait_for_exit(hang_limit);

  start();
  const json entry = wait_for_entry([](const json& e) { return e.is_object() && e["state"] == "synced"; });
  EXPECT_EQ(entry["id"], parked_ride);
  EXPECT_EQ(entry["activity"], "55501");
  std::this_thread::sleep_for(5s);  // one more step: a synced ride is not sent again
  EXPECT_EQ(uploads_sent(), 2u);    // the one held at the kill and the one that made the activity
}

TEST_F(StravaUploadFlowTest, a_revoked_refresh_token_keeps_the_ride_until_a_new_authorization) {
  store_connection(false);
  // Strava's answer to a revoked refresh token.
  fake.script(json::parse(R"({"method": "POST", "path": "/oauth/token", "status": 400, "json": {
      "message": "Bad Request",
      "errors": [{"resource": "RefreshToken", "field": "refresh_token", "code": "invalid"}]}})"));
  start();
  finish_with_upload();
  json waiting;
  EXPECT_TRUE(eventually(
      [&] {
        const auto ledger = read_file(dir.path() / "strava-uploads.json");
        if (!ledger) return false;
        waiting = json::parse(*ledger)["rides"][parked_ride];
        return waiting.is_object() && waiting["needsAuthorization"] == true;
      },
      200ms));
  EXPECT_EQ(waiting["state"], "queued");
  // The status asks for the new authorization instead of showing a
  // connection, and shows the ride that waits for it.
  const json status = call_program(*server, "GET", "/api/strava/status")["body"];
  EXPECT_EQ(status["needsAuthorization"], true);
  EXPECT_EQ(status["upload"]["enabled"], false);
  const json& latest = status["upload"]["latest"];
  ASSERT_TRUE(latest.is_object()) << status.dump();
  EXPECT_EQ(latest["id"], parked_ride);
  EXPECT_EQ(latest["needsAuthorization"], true);
  EXPECT_EQ(uploads_sent(), 0u);

  // The rider connects again, granting uploads: the waiting ride goes out.
  script_upload_answers();
  const json authorize = call_program(*server, "POST", "/api/strava/authorize", {{"upload", true}});
  ASSERT_EQ(authorize["status"], 200) << authorize.dump();
  const std::string url = authorize["body"]["url"];
  const std::size_t state_at = url.find("state=") + 6;
  const std::string state = url.substr(state_at, url.find('&', state_at) - state_at);
  const json callback = call_program(
      *server, "GET", "/strava/callback?state=" + state + "&code=again&scope=read,activity:write");
  EXPECT_EQ(callback["status"], 303);

  const json entry = wait_for_entry([](const json& e) { return e.is_object() && e["state"] == "synced"; });
  EXPECT_EQ(entry["needsAuthorization"], false);
  EXPECT_EQ(entry["activity"], "55501");
  EXPECT_EQ(uploads_sent(), 1u);
}

// A ride that failed 23 times (hours without network) and then goes through
// gets every status check: Strava's "still processing" does not end it.
TEST_F(StravaUploadFlowTest, earlier_failed_attempts_take_no_status_check_away) {
  store_connection(true);
  ASSERT_TRUE(write_file_atomic(dir.path() / (parked_ride + ".gpx"), "<gpx>ride</gpx>\n"));
  // As an earlier version wrote it: no count of status checks.
  const json ledger = {{"owner", nullptr},
                       {"enabledAt", nullptr},
                       {"rides",
                        {{parked_ride,
                          {{"explicit", true},
                           {"owner", "12345"},
                           {"state", "queued"},
                           {"activityId", nullptr},
                           {"uploadId", nullptr},
                           {"message", "暂时连不上 Strava，稍后重试。"},
                           {"needsAuthorization", false},
                           {"nextAttemptAt", 0},
                           {"failures", 23}}}}}};
  ASSERT_TRUE(write_file_atomic(dir.path() / "strava-uploads.json", ledger.dump() + "\n"));
  const json processing = {
      {"id", 987}, {"activity_id", nullptr}, {"status", "Your activity is still being processed."}};
  fake.script(
      json::array({{{"method", "POST"}, {"path", "/api/v3/uploads"}, {"status", 201}, {"json", processing}},
                   {{"path", "/api/v3/uploads/987"}, {"json", processing}},
                   {{"path", "/api/v3/uploads/987"},
                    {"json", {{"id", 987}, {"activity_id", 55501}, {"status", "ready"}}}}}));
  start();
  const json entry = wait_for_entry(
      [](const json& e) { return e.is_object() && e["state"] != "queued" && e["state"] != "processing"; });
  EXPECT_EQ(entry["state"], "synced");
  EXPECT_EQ(entry["activity"], "55501");
  EXPECT_EQ(entry["message"], nullptr);
  EXPECT_EQ(uploads_sent(), 1u);
}

}  // namespace
}  // namespace torvi
