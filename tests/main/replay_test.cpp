// A whole ride through the real program in replay mode: recorded trainer
// packets in, the session's files and the parked ride out, across a restart.
#include <signal.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/http_client/http_client.hpp"
#include "app/recorder/ride_csv.hpp"
#include "tests/support/server_process.hpp"
#include "tests/support/temp_dir.hpp"

namespace torvi {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// In milliseconds: the events count on from here in steps of 250, four to a second.
constexpr std::int64_t t0 = 1700000000000;

// Requests bypass a proxy configured on the machine, and the time limit turns a server that hangs
// into a failed test.
const http_client::HttpClient replay_client({.use_system_proxy = false, .total_timeout = 10000ms});

http_client::HttpReply replay_post(const ServerProcess& server, const std::string& path,
                                   const nlohmann::json& body) {
  auto reply = replay_client.send({.method = "POST",
                                   .url = server.origin() + path,
                                   .headers = {{"content-type", "application/json"}},
                                   .body = body.dump()});
  // ASSERT_TRUE returns without a value, so it cannot be used in a function that returns one. The
  // failure is recorded here and the caller goes on with a default reply.
  EXPECT_TRUE(reply) << path;
  return reply.value_or(http_client::HttpReply{});
}

nlohmann::json get_json(const ServerProcess& server, const std::string& path) {
  auto reply = replay_client.send({.url = server.origin() + path});
  EXPECT_TRUE(reply && reply->status == 200) << path;
  // With exceptions switched off, a body that is not JSON comes back as a discarded value instead
  // of throwing out of the test.
  return reply ? nlohmann::json::parse(reply->body, nullptr, false) : nlohmann::json();
}

// A flat 5 km route prepared for the replay.
void seed_flat_route(const fs::path& dir) {
  fs::create_directories(dir / "strava-routes");
  nlohmann::ordered_json route;
  route["id"] = "strava-flat";
  route["name"] = "Flat";
  route["distanceKm"] = 5.0;
  route["climbM"] = 0.0;
  // No inner pair starts with a string, so the JSON library builds an array of arrays here and not
  // an object.
  route["elevationProfile"] = {{0.0, 12.0}, {5.0, 12.0}};
  // 5 km in steps of 250 m is 20 intervals, hence 21 points. They have to agree with the distance
  // above.
  route["elevationEvery250m"] = std::vector<double>(21, 12.0);
  route["finishElevationM"] = 12.0;
  // 0.045 degrees of latitude is about 5 km, which matches the distance in the last column.
  route["track"] = {{31.0, 121.0, 0.0}, {31.045, 121.0, 5.0}};
  // The temporary stream closes at the end of this statement, so the file is complete before a
  // server starts on the directory.
  std::ofstream(dir / "strava-routes" / "strava-flat.json") << route.dump();
}

// Repeats one packet with only the time changing, so each row of the ride must show the same
// values. The last of `count` events is at t0 + (count - 1) * 250.
nlohmann::json trainer_events(int count) {
  nlohmann::json events = nlohmann::json::array();
  for (int i = 0; i < count; ++i) {
    events.push_back({{"type", "packet"},
                      {"sensor", "trainer"},
                      {"service", "6e40fec1-b5a3-f393-e0a9-e50e24dcca9e"},
                      {"characteristic", "6e40fec2-b5a3-f393-e0a9-e50e24dcca9e"},
                      {"data", "A4094E0519005A0000C800006D"},
                      {"origin", "notify"},
                      {"replayAt", t0 + i * 250}});
  }
  return events;
}

// Looks at the top level only and returns an empty path when nothing matches. With several matches
// the directory order decides, so callers rely on a single ride per directory.
fs::path only_file_with(const fs::path& dir, std::string_view extension) {
  fs::path found;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.path().extension() == extension) found = entry.path();
  }
  return found;
}

TEST(Replay, TenSecondsAt200WattsParkSaveAndRestart) {
  TempDir dir;
  seed_flat_route(dir.path());
  // Declared outside the block because the restarted server is asked about the same ride.
  std::string session_id;
  {
    ServerProcess server(dir.path().string(), {"--replay-mode"});
    ASSERT_EQ(replay_post(server, "/api/routes/select", {{"routeId", "strava-flat"}}).status, 200);
    ASSERT_EQ(replay_post(server, "/api/recording/start", nlohmann::json::object()).status, 200);
    // 41 events make 40 gaps of 250 ms, which is exactly ten seconds.
    const auto ingest = replay_post(server, "/api/replay/ingest", {{"events", trainer_events(41)}});
    ASSERT_EQ(ingest.status, 204) << ingest.body;

    const auto state = get_json(server, "/api/sensors");
    EXPECT_EQ(state["recording"]["state"], "recording");
    session_id = state["recording"]["sessionId"];
    // The server's time is that of the last event applied, not the wall clock: 40 * 250 = 10000.
    EXPECT_EQ(state["time"], t0 + 10000);
    EXPECT_EQ(state["nativeBle"], false);

    const fs::path csv_path = only_file_with(dir.path(), ".csv");
    const std::string csv_text = read_file(csv_path).value_or("");
    EXPECT_TRUE(
        csv_text.starts_with(std::string(recorder::utf8_bom) + std::string(recorder::ride_csv_header)));
    auto csv = recorder::read_ride_csv(csv_path, "x");
    ASSERT_TRUE(csv);
    ASSERT_EQ(csv->rows.size(), 10u);
    for (const auto& row : csv->rows) {
      EXPECT_EQ(row.power_w, 200.0);
      EXPECT_EQ(row.cadence_rpm, 90.0);
      EXPECT_EQ(row.speed_kmh, 34.0);
    }
    // 34 km/h for 10 s is 34 * 10 / 3600 = 0.0944 km, compared here at three decimals.
    EXPECT_EQ(csv->rows.back().total_distance_km, 0.094);

    // Each row took the packets before it to the disk: at most the second
    // after the last row (four packets) still waits in the buffer.
    const auto logged = read_file(only_file_with(dir.path(), ".jsonl")).value_or("");
    // 41 packets less the four that may still wait leave 37 lines.
    EXPECT_GE(std::count(logged.begin(), logged.end(), '\n'), 37);

    const auto ended = replay_post(server, "/api/recording/end", {{"sessionId", session_id}});
    ASSERT_EQ(ended.status, 200) << ended.body;
    const auto pending = read_file(dir.path() / "pending-ride.json");
    ASSERT_TRUE(pending);
    std::vector<std::string> keys;
    // The ordered type keeps the keys as they stand in the file, so the comparison below checks
    // their order as well as their names.
    const auto parked = nlohmann::ordered_json::parse(*pending);
    for (const auto& [key, value] : parked.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"session_id", "route", "started", "packets", "repeat_route",
                                              "end_distance"}));
    EXPECT_EQ(nlohmann::json::parse(*pending)["session_id"], session_id);
    const auto log = read_file(only_file_with(dir.path(), ".jsonl")).value_or("");
    // Ending the ride writes out what was still buffered: now all 41 packets are on the disk.
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 41);
    server.signal(SIGTERM);
    // Waiting for the exit keeps two servers from sharing the directory.
    EXPECT_EQ(server.wait_for_exit(exit_limit), 0) << server.err();
  }
  // A replay directory is used once; the rider's program then opens the parked ride.
  ServerProcess restarted(dir.path().string());
  const auto state = get_json(restarted, "/api/sensors");
  // The new process knows of the ride only through the files the first one left.
  EXPECT_EQ(state["recording"]["state"], "pending_save");
  const auto saved =
      replay_post(restarted, "/api/recording/finish", {{"sessionId", session_id}, {"choice", "local"}});
  EXPECT_EQ(saved.status, 200) << saved.body;
  EXPECT_TRUE(fs::exists(dir.path() / (session_id + ".gpx")));
  EXPECT_FALSE(fs::exists(dir.path() / "pending-ride.json"));
  // The first finish removed the parked ride, so repeating it is a conflict and not a second save.
  const auto again =
      replay_post(restarted, "/api/recording/finish", {{"sessionId", session_id}, {"choice", "local"}});
  EXPECT_EQ(again.status, 409) << again.body;
}

TEST(Replay, RefusesBadBatchesAndKeepsWhatWasApplied) {
  TempDir dir;
  seed_flat_route(dir.path());
  ServerProcess server(dir.path().string(), {"--replay-mode"});
  auto events = trainer_events(3);
  // Only the third event is spoiled. The two before it are valid, at t0 and t0 + 250.
  events[2].erase("replayAt");
  const auto missing = replay_post(server, "/api/replay/ingest", {{"events", events}});
  EXPECT_EQ(missing.status, 400);
  EXPECT_EQ(missing.body, R"({"message":"回放事件需要原始时间戳。"})");
  EXPECT_EQ(get_json(server, "/api/sensors")["time"], t0 + 250);  // the first two stayed applied
  // This single event is at t0, behind the t0 + 250 already reached, so it counts as out of order.
  const auto earlier = replay_post(server, "/api/replay/ingest", {{"events", trainer_events(1)}});
  EXPECT_EQ(earlier.status, 400);
  EXPECT_EQ(earlier.body, R"({"message":"回放时间戳无效或乱序。"})");
  // A bare array is refused too: the events must come inside an object.
  EXPECT_EQ(replay_post(server, "/api/replay/ingest", nlohmann::json::array()).status, 400);
}

TEST(Replay, AKilledRideReadsBackAfterARestart) {
  TempDir dir;
  seed_flat_route(dir.path());
  {
    ServerProcess server(dir.path().string(), {"--replay-mode"});
    ASSERT_EQ(replay_post(server, "/api/routes/select", {{"routeId", "strava-flat"}}).status, 200);
    ASSERT_EQ(replay_post(server, "/api/recording/start", nlohmann::json::object()).status, 200);
    ASSERT_EQ(replay_post(server, "/api/replay/ingest", {{"events", trainer_events(41)}}).status, 204);
    // SIGKILL cannot be handled, so the process gets no chance to flush or park anything.
    server.signal(SIGKILL);
    // The result is not checked, since a killed process has no normal exit code. The wait only
    // makes sure it is gone before the restart.
    server.wait_for_exit(exit_limit);
  }
  ServerProcess restarted(dir.path().string());
  EXPECT_EQ(restarted.out(), "Local:   " + restarted.origin() + "/\n") << restarted.err();
  auto csv = recorder::read_ride_csv(only_file_with(dir.path(), ".csv"), "x");
  ASSERT_TRUE(csv);
  // The same ten rows as in an orderly ride: no finished row was lost with the process.
  EXPECT_EQ(csv->rows.size(), 10u);
  for (const auto& entry : fs::recursive_directory_iterator(dir.path())) {
    // The packet log ends in .jsonl and is skipped. The recursion also takes in the route's file
    // in its subdirectory.
    if (entry.path().extension() != ".json") continue;
    const auto text = read_file(entry.path());
    EXPECT_TRUE(text && !nlohmann::json::parse(*text, nullptr, false).is_discarded()) << entry.path();
  }
}

// A shutdown whose last save never ends (held by the test build's seam) still
// ends within its limit, naming the step it cut short; the ride it was
// recording reads back after a restart as after a kill.
TEST(Replay, AShutdownStuckInItsLastSaveEndsAndLeavesTheRideAsAKillWould) {
  TempDir dir;
  seed_flat_route(dir.path());
  std::string session_id;
  {
    // The variable names the section to hang in, and the test build is passed as the binary to
    // run.
    ServerProcess server(dir.path().string(), {"--replay-mode"}, {"TORVI_TEST_HANG_SECTION=last save"},
                         torvi_test_build_binary());
    ASSERT_EQ(replay_post(server, "/api/routes/select", {{"routeId", "strava-flat"}}).status, 200);
    ASSERT_EQ(replay_post(server, "/api/recording/start", nlohmann::json::object()).status, 200);
    ASSERT_EQ(replay_post(server, "/api/replay/ingest", {{"events", trainer_events(41)}}).status, 204);
    // Asked for before the signal, while the server still answers.
    session_id = get_json(server, "/api/sensors")["recording"]["sessionId"];
    server.signal(SIGTERM);
    // Exit code 1 tells a shutdown that was cut short from the orderly 0.
    EXPECT_EQ(server.wait_for_exit(exit_limit), 1) << server.err();
    EXPECT_NE(server.err().find(R"(section="last save")"), std::string::npos) << server.err();
    EXPECT_NE(server.err().find(R"(exiting without it step="saving the last ride")"), std::string::npos);
  }
  ServerProcess restarted(dir.path().string());
  const auto ride = get_json(restarted, "/api/sensors")["interruptedRide"];
  EXPECT_EQ(ride["sessionId"], session_id);
  // The ride was never ended, so it comes back as interrupted and not as waiting to be saved.
  EXPECT_EQ(ride["parked"], false);
  EXPECT_EQ(ride["activeSeconds"], 10);
}

}  // namespace
}  // namespace torvi
