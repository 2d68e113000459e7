// The ride's files through the real program while a save holds them: the
// requests that need them, and those that do not.
#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/http_client/http_client.hpp"
#include "app/recorder/ride_csv.hpp"
#include "app/recorder/ride_recorder.hpp"
#include "app/support/files.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/server_process.hpp"
#include "tests/support/temp_dir.hpp"

namespace torvi {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Far above an answer that waits for nothing on busy cores, far below the
// ten seconds each command waited, one after another, for a save's files.
constexpr auto ride_files_answer_limit = 30s;

const http_client::HttpClient ride_files_client({.use_system_proxy = false,
                                                 .total_timeout = ride_files_answer_limit});

struct TimedAnswer {
  std::uint16_t status = 0;  // 0: none within the limit
  std::string body;
  Clock::duration took{};
};

TimedAnswer timed_post(const ServerProcess& server, const std::string& path, const nlohmann::json& body) {
  const auto sent = Clock::now();
  auto reply = ride_files_client.send({.method = "POST",
                                       .url = server.origin() + path,
                                       .headers = {{"content-type", "application/json"}},
                                       .body = body.dump()});
  if (!reply) return TimedAnswer{.took = Clock::now() - sent};
  return TimedAnswer{reply->status, reply->body, Clock::now() - sent};
}

// A parked ride of `rows` seconds that the last run left, ready to be saved.
std::string seed_parked_ride(const std::filesystem::path& dir, int rows = 60) {
  constexpr std::int64_t t0 = 1'772'323'200'000;
  const std::string session_id = "session-2026-03-01_08-00-00";
  std::string csv = recorder::ride_csv_file_head();
  for (int i = 0; i < rows; ++i) {
    recorder::RideRow row;
    row.timestamp_ms = t0 + i * 1000;
    row.elapsed_s = i;
    row.power_w = 200.0;
    row.speed_kmh = 30.0;
    row.route_km = row.total_distance_km = i / 120.0;
    recorder::append_ride_csv_record(csv, row, {});
  }
  std::ofstream(dir / (session_id + ".csv"), std::ios::binary) << csv;
  EXPECT_TRUE(write_file_atomic(
      dir / recorder::pending_ride_file_name,
      recorder::write_pending_ride_json({.session_id = session_id, .route = "jietaisi", .started = t0})));
  return session_id;
}

// While a finish's save holds the ride's files on a stuck disk, forty
// commands that need them all answer at once that the files are being
// written, none behind another's wait; the workout control, under the lock
// those commands also take, answers; and a profile save, which needs none of
// the ride's files, goes through.
TEST(RideFiles, ASaveHeldOnTheDiskKeepsNoCommandWaiting) {
  TempDir dir;
  const std::string session_id = seed_parked_ride(dir.path());
  ServerProcess server(dir.path().string(), {}, {"TORVI_TEST_HANG_SECTION=ride save"},
                       torvi_test_build_binary());
  ASSERT_NE(server.out().find("Local:"), std::string::npos) << server.err();
  auto finish = std::async(std::launch::async, [&] {
    return timed_post(server, "/api/recording/finish", {{"sessionId", session_id}, {"choice", "local"}});
  });
  ASSERT_TRUE(eventually([&] { return server.err().find(R"(section="ride save")") != std::string::npos; }))
      << server.err();

  const std::vector<std::pair<std::string, nlohmann::json>> ride_commands = {
      {"/api/route/reset", nlohmann::json::object()},     {"/api/recording/new", nlohmann::json::object()},
      {"/api/recording/start", nlohmann::json::object()}, {"/api/recording/end", {{"sessionId", session_id}}},
      {"/api/routes/select", {{"routeId", "jietaisi"}}},
  };
  std::vector<std::future<TimedAnswer>> ride_answers;
  for (int i = 0; i < 40; ++i) {
    const auto& [path, body] = ride_commands[i % ride_commands.size()];
    ride_answers.push_back(
        std::async(std::launch::async, [&server, &path, &body] { return timed_post(server, path, body); }));
  }
  auto stop = std::async(std::launch::async, [&] {
    return timed_post(server, "/api/workout/command", {{"action", "stop"}});
  });
  auto profile = std::async(std::launch::async, [&] {
    return timed_post(server, "/api/profile", {{"ftp", 250}});
  });

  Clock::duration slowest{};
  for (std::size_t i = 0; i < ride_answers.size(); ++i) {
    const TimedAnswer answer = ride_answers[i].get();
    SCOPED_TRACE(ride_commands[i % ride_commands.size()].first);
    EXPECT_EQ(answer.status, 503);
    EXPECT_EQ(answer.body, R"({"message":"正在写入骑行记录文件，请稍后再试。"})");
    slowest = std::max(slowest, answer.took);
  }
  const TimedAnswer stopped = stop.get();
  EXPECT_EQ(stopped.status, 200) << stopped.body;
  const TimedAnswer saved = profile.get();
  EXPECT_EQ(saved.status, 200) << saved.body;
  EXPECT_EQ(nlohmann::json::parse(saved.body, nullptr, false)["ftp"], 250);
  const auto in_ms = [](Clock::duration d) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  };
  RecordProperty("slowest_ride_command_ms", std::to_string(in_ms(slowest)));
  RecordProperty("workout_stop_ms", std::to_string(in_ms(stopped.took)));
  RecordProperty("profile_save_ms", std::to_string(in_ms(saved.took)));

  // The save is still held: its request has no answer.
  EXPECT_EQ(finish.wait_for(0s), std::future_status::timeout);
  server.signal(SIGKILL);
}

TimedAnswer timed_get(const ServerProcess& server, const std::string& path) {
  const auto sent = Clock::now();
  auto reply = ride_files_client.send({.url = server.origin() + path});
  if (!reply) return TimedAnswer{.took = Clock::now() - sent};
  return TimedAnswer{reply->status, reply->body, Clock::now() - sent};
}

// The bytes the process `pid` has read so far ("rchar" of its io record).
std::uint64_t bytes_read_by(pid_t pid) {
  std::ifstream io("/proc/" + std::to_string(pid) + "/io");
  std::string key;
  std::uint64_t value = 0;
  while (io >> key >> value) {
    if (key == "rchar:") return value;
  }
  return 0;
}

// While a save holds the parked ride's files, only that ride's downloads
// wait: another ride's CSV and raw log are served, and the list names the
// other rides without reading the parked ride's long CSV.
TEST(RideFiles, ASaveHoldsOnlyTheDownloadsOfItsOwnRide) {
  TempDir dir;
  const std::string parked = seed_parked_ride(dir.path(), 40'000);
  const auto parked_csv_bytes = std::filesystem::file_size(dir.path() / (parked + ".csv"));
  const std::string other = "session-2026-02-28_08-00-00";
  std::string other_csv = recorder::ride_csv_file_head();
  recorder::RideRow row;
  row.timestamp_ms = 1'772'236'800'000;
  row.power_w = 180.0;
  recorder::append_ride_csv_record(other_csv, row, {});
  const std::string other_jsonl = R"({"ts":1772236800000})"
                                  "\n";
  ASSERT_TRUE(write_file_atomic(dir.path() / (other + ".csv"), other_csv));
  ASSERT_TRUE(write_file_atomic(dir.path() / (other + ".jsonl"), other_jsonl));
  ServerProcess server(dir.path().string(), {}, {"TORVI_TEST_HANG_SECTION=ride save"},
                       torvi_test_build_binary());
  ASSERT_NE(server.out().find("Local:"), std::string::npos) << server.err();
  auto finish = std::async(std::launch::async, [&] {
    return timed_post(server, "/api/recording/finish", {{"sessionId", parked}, {"choice", "local"}});
  });
  ASSERT_TRUE(eventually([&] { return server.err().find(R"(section="ride save")") != std::string::npos; }))
      << server.err();

  const std::uint64_t read_before = bytes_read_by(server.pid());
  const TimedAnswer listed = timed_get(server, "/api/recordings");
  const std::uint64_t list_read = bytes_read_by(server.pid()) - read_before;
  ASSERT_EQ(listed.status, 200) << listed.body;
  std::vector<std::string> names;
  const auto list = nlohmann::json::parse(listed.body, nullptr, false);
  for (const auto& file : list["files"]) names.push_back(file["name"]);
  std::ranges::sort(names);
  EXPECT_EQ(names, (std::vector<std::string>{other + ".csv", other + ".jsonl"}));
  EXPECT_LT(list_read, parked_csv_bytes / 4);
  RecordProperty("list_bytes_read", std::to_string(list_read));

  for (const auto& [file, content] :
       {std::pair(other + ".csv", other_csv), std::pair(other + ".jsonl", other_jsonl)}) {
    const TimedAnswer downloaded = timed_get(server, "/api/recordings/download?file=" + file);
    EXPECT_EQ(downloaded.status, 200) << file << ": " << downloaded.body;
    EXPECT_EQ(downloaded.body, content) << file;
  }
  const TimedAnswer held = timed_get(server, "/api/recordings/download?file=" + parked + ".csv");
  EXPECT_EQ(held.status, 503);
  EXPECT_EQ(held.body, R"({"message":"正在写入骑行记录文件，请稍后再试。"})");
  EXPECT_EQ(finish.wait_for(0s), std::future_status::timeout);
  server.signal(SIGKILL);
}

}  // namespace
}  // namespace torvi
