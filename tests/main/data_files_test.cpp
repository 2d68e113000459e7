// The data files through the real program: a damaged state file never stops
// a ride, a rider's file that cannot be kept or could not be read is refused
// by name, one made readable counts without a restart, and no file that is
// not a regular one, nor a ride file larger than any ride, stops the start, a
// request or the exit.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/http_client/http_client.hpp"
#include "app/strava/strava_records.hpp"
#include "app/support/files.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/parked_ride.hpp"
#include "tests/support/read_refused.hpp"
#include "tests/support/server_process.hpp"
#include "tests/support/temp_dir.hpp"

namespace torvi {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const http_client::HttpClient data_files_client({.use_system_proxy = false, .total_timeout = 30000ms});

http_client::HttpReply request_of(const ServerProcess& server, http_client::HttpRequest request) {
  request.url = server.origin() + request.url;
  auto reply = data_files_client.send(request);
  EXPECT_TRUE(reply) << request.url << ": " << (reply ? "" : reply.error().message);
  return reply.value_or(http_client::HttpReply{});
}

http_client::HttpReply post_to(const ServerProcess& server, const std::string& path, std::string body) {
  // The network API answers only pages of the program's own origin.
  return request_of(server, {.method = "POST",
                             .url = path,
                             .headers = {{"content-type", "application/json"}, {"origin", server.origin()}},
                             .body = std::move(body)});
}

// The value at `pointer` of the document a GET answers, or null.
nlohmann::json shown_at(const ServerProcess& server, const std::string& path, const std::string& pointer) {
  const auto document = nlohmann::json::parse(request_of(server, {.url = path}).body, nullptr, false);
  const nlohmann::json::json_pointer at(pointer);
  return document.contains(at) ? document[at] : nlohmann::json();
}

std::string message_of(const http_client::HttpReply& reply) {
  return nlohmann::json::parse(reply.body, nullptr, false).value("message", "");
}

// The profile of a rider who has set every value.
const std::string stored_profile = R"({
  "autoDetectTraining": false,
  "ftp": 312.0,
  "heartName": "胸带",
  "maxHr": 201.0,
  "powerName": "踏频",
  "restHr": 48.0,
  "slopeDifficultyPct": 80.0,
  "title": "周末",
  "weight": 83.5,
  "wheelCircumferenceMm": 2105.0
})";

// A rider's file that could not be read at the start is never replaced
// unseen: a save is refused with its name, why and what to do, and leaves it
// byte for byte. While it cannot be read, what stands in for it is marked as
// such, with the file. Made readable, it shows without a restart, and a save
// changes only what it asks.
TEST(DataFiles, ARiderFileThatCouldNotBeReadIsReadAgainAndNeverReplacedUnseen) {
  struct Shown {
    const char* by;  // the GET that shows it
    const char* at;  // where in its document
    nlohmann::json unread;
    nlohmann::json read;
    const char* told = nullptr;  // where the document names the file while it cannot be read
  };
  struct Save {
    const char* by;        // the POST that replaces it
    std::string body;      // "PORT" stands for the program's port
    nlohmann::json holds;  // members the saved file holds (or the whole file)
  };
  struct Case {
    const char* file;
    std::string content;
    Shown shown;
    std::optional<Save> save;  // none: no request replaces it
  };
  const std::string connection =
      strava::encode_credentials({.client_id = "12345", .client_secret = "abcdefghijklmnop"});
  const nlohmann::json profile_kept = {
      {"ftp", 250}, {"weight", 83.5}, {"maxHr", 201}, {"title", "周末"}, {"autoDetectTraining", false}};
  const Case cases[] = {
      {"profile.json",
       stored_profile,
       {"/api/profile", "/ftp", 200, 312, "/unreadable"},
       Save{"/api/profile", R"({"ftp":250})", profile_kept}},
      {"network-port.json",
       "9123",
       {"/api/network", "/savedPort", nullptr, 9123},
       Save{"/api/network", R"({"action":"port","port":PORT})", "PORT"}},
      {"strava-connection.json",
       connection,
       {"/api/strava/status", "/configured", false, true},
       Save{"/api/strava/configure",
            R"({"clientId":"54321","clientSecret":"ponmlkjihgfedcba"})",
            {{"clientId", "54321"}}}},
      {"bluetooth-devices.json",
       R"({"trainer":"F0:00:00:00:00:01"})",
       {"/api/sensors", "/rememberedSlots", nlohmann::json::array(), {"trainer"}},
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    TempDir dir;
    const fs::path file = dir.path() / c.file;
    ASSERT_TRUE(write_file_atomic(file, c.content));
    fs::permissions(file, fs::perms::none);
    ServerProcess server(dir.path().string(), {}, {}, torvi_binary(), without_permission_override());
    const auto shown = [&] { return shown_at(server, c.shown.by, c.shown.at); };
    EXPECT_EQ(shown(), c.shown.unread);
    if (c.shown.told) {
      const std::string told = c.shown.told;
      EXPECT_EQ(shown_at(server, c.shown.by, told + "/file"), file.string());
      EXPECT_EQ(shown_at(server, c.shown.by, told + "/reason"), "没有读取权限");
      EXPECT_NE(shown_at(server, c.shown.by, told + "/remedy").dump().find("可以读取它"), std::string::npos);
    }
    const auto port_in = [&server](std::string text) {
      if (const auto at = text.find("PORT"); at != std::string::npos) {
        text.replace(at, 4, std::to_string(server.port()));
      }
      return text;
    };
    if (c.save) {
      const auto refused = post_to(server, c.save->by, port_in(c.save->body));
      EXPECT_EQ(refused.status, 500) << refused.body;
      EXPECT_NE(message_of(refused).find(file.string()), std::string::npos) << refused.body;
      EXPECT_NE(message_of(refused).find("没有读取权限"), std::string::npos) << refused.body;
    }
    fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(read_file(file), c.content);
    // Read again by its view or the data files' timer, at most every few seconds.
    EXPECT_TRUE(eventually([&] { return shown() == c.shown.read; }, 200ms)) << shown();
    if (c.shown.told) {
      EXPECT_EQ(shown_at(server, c.shown.by, c.shown.told), nullptr);
    }
    if (!c.save) continue;
    const auto saved = post_to(server, c.save->by, port_in(c.save->body));
    EXPECT_EQ(saved.status, 200) << saved.body;
    const auto holds = nlohmann::json::parse(read_file(file).value_or(""), nullptr, false);
    if (!c.save->holds.is_object()) {
      EXPECT_EQ(holds, nlohmann::json::parse(port_in(c.save->holds.get<std::string>())));
      continue;
    }
    ASSERT_TRUE(holds.is_object()) << read_file(file).value_or("");
    for (const auto& [key, value] : c.save->holds.items())
      EXPECT_EQ(holds.value(key, nlohmann::json()), value) << key;
  }
}

// The lines of the log that name `file` and say it still cannot be read.
std::size_t reads_again_logged(const std::string& log, const fs::path& file) {
  std::size_t count = 0;
  std::size_t line_start = 0;
  while (line_start < log.size()) {
    std::size_t line_end = log.find('\n', line_start);
    if (line_end == std::string::npos) line_end = log.size();
    const std::string_view line(log.data() + line_start, line_end - line_start);
    if (line.find("A data file still cannot be read") != std::string_view::npos &&
        line.find(file.string()) != std::string_view::npos)
      ++count;
    line_start = line_end + 1;
  }
  return count;
}

// The live state every screen polls never reads again a file that could not
// be read: the remembered devices and the Strava files are read again on a
// timer, once every few seconds, however many polls come.
TEST(DataFiles, ALivePollNeverReadsAgainAFileThatCouldNotBeRead) {
  TempDir dir;
  const std::vector<fs::path> files = {dir.path() / "bluetooth-devices.json",
                                       dir.path() / "strava-uploads.json"};
  ASSERT_TRUE(write_file_atomic(files[0], R"({"trainer":"F0:00:00:00:00:01"})"));
  ASSERT_TRUE(write_file_atomic(files[1], strava::encode_ledger({})));
  for (const fs::path& file : files) fs::permissions(file, fs::perms::none);
  ServerProcess server(dir.path().string(), {}, {}, torvi_binary(), without_permission_override());
  const auto start = std::chrono::steady_clock::now();
  constexpr int polls = 40;
  for (int i = 0; i < polls; ++i) ASSERT_EQ(request_of(server, {.url = "/api/sensors"}).status, 200);
  const auto periods = (std::chrono::steady_clock::now() - start) / read_again_period;
  const std::string log = server.err();
  for (const fs::path& file : files) {
    SCOPED_TRACE(file.filename().string());
    EXPECT_LE(reads_again_logged(log, file), static_cast<std::size_t>(periods) + 2) << log;
  }
}

// The upload ledger that could not be read refuses a ride's upload with its
// name, why and what to do; the ride stays parked. Once it can be read, the
// upload is judged on the connection again.
TEST(DataFiles, AnUploadLedgerThatCouldNotBeReadIsNamedWhenARideWouldBeUploaded) {
  TempDir dir;
  seed_parked_ride(dir.path(), true);
  const fs::path ledger = dir.path() / "strava-uploads.json";
  ASSERT_TRUE(write_file_atomic(ledger, strava::encode_ledger({})));
  fs::permissions(ledger, fs::perms::none);
  ServerProcess server(dir.path().string(), {}, {}, torvi_binary(), without_permission_override());
  const std::string finish =
      nlohmann::json{{"sessionId", std::string(parked_session)}, {"choice", "upload"}}.dump();
  const auto refused = post_to(server, "/api/recording/finish", finish);
  EXPECT_EQ(refused.status, 500) << refused.body;
  const std::string message = message_of(refused);
  EXPECT_NE(message.find(ledger.string()), std::string::npos) << message;
  EXPECT_NE(message.find("没有读取权限"), std::string::npos) << message;
  EXPECT_NE(message.find("可以读取它"), std::string::npos) << message;
  EXPECT_EQ(shown_at(server, "/api/strava/status", "/upload/unreadable/file"), ledger.string());
  EXPECT_EQ(shown_at(server, "/api/sensors", "/recording/state"), "pending_save");

  fs::permissions(ledger, fs::perms::owner_read | fs::perms::owner_write);
  const auto judged = post_to(server, "/api/recording/finish", finish);
  EXPECT_EQ(judged.status, 409) << judged.body;
  EXPECT_EQ(message_of(judged), "请先授权 Strava 活动上传，或选择仅保存本地。");
}

// A save into a data folder that cannot be written names the folder and why.
TEST(DataFiles, ASaveIntoAFolderThatCannotBeWrittenNamesIt) {
  struct Case {
    const char* path;
    const char* body;
  };
  TempDir dir;
  ServerProcess server(dir.path().string(), {}, {}, torvi_binary(), without_permission_override());
  fs::permissions(dir.path(), fs::perms::owner_read | fs::perms::owner_exec);
  for (const Case& c :
       {Case{"/api/profile", R"({"ftp":217})"},
        Case{"/api/strava/configure", R"({"clientId":"12345","clientSecret":"abcdefghijklmnop"})"}}) {
    SCOPED_TRACE(c.path);
    const auto refused = post_to(server, c.path, c.body);
    EXPECT_EQ(refused.status, 500) << refused.body;
    const std::string message = message_of(refused);
    EXPECT_NE(message.find("文件夹 " + dir.path().string() + " 无法写入（没有写入权限）"), std::string::npos)
        << message;
  }
  fs::permissions(dir.path(), fs::perms::owner_all);
}

// A folder in a rider's file's place is refused by name too, and stays.
TEST(DataFiles, AFolderInARiderFilesPlaceIsRefusedByName) {
  struct Case {
    const char* file;
    const char* path;
    const char* body;
  };
  const Case cases[] = {
      {"profile.json", "/api/profile", R"({"ftp":217})"},
      {"strava-connection.json", "/api/strava/configure",
       R"({"clientId":"12345","clientSecret":"abcdefghijklmnop"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    TempDir dir;
    const fs::path folder = dir.path() / c.file;
    fs::create_directories(folder / "inside");
    ServerProcess server(dir.path().string());
    const auto refused = post_to(server, c.path, c.body);
    EXPECT_EQ(refused.status, 500) << refused.body;
    EXPECT_NE(message_of(refused).find(folder.string()), std::string::npos) << refused.body;
    EXPECT_NE(message_of(refused).find("文件夹"), std::string::npos) << refused.body;
    EXPECT_TRUE(fs::is_directory(folder / "inside"));
  }
}

// Takes every name a damage of `file` could be kept under.
void take_every_damaged_name(const fs::path& file) {
  for (unsigned number = 1; number <= max_damaged_copies; ++number) {
    ASSERT_TRUE(write_file_atomic(damaged_copy_path(file, number), "older damage " + std::to_string(number)));
  }
}

// Starts and ends a ride of the current session; the end's reply.
http_client::HttpReply start_and_end_a_ride(const ServerProcess& server) {
  const auto state = nlohmann::json::parse(request_of(server, {.url = "/api/sensors"}).body);
  const std::string session = state["recording"]["sessionId"];
  EXPECT_EQ(post_to(server, "/api/recording/start", "{}").status, 200);
  return post_to(server, "/api/recording/end", nlohmann::json{{"sessionId", session}}.dump());
}

// The parked ride's record describes a ride, not the rider's settings: one
// that cannot be copied aside is moved aside or removed, and rides end as ever.
TEST(DataFiles, AParkedRideRecordThatCannotBeCopiedNeverStopsARide) {
  struct Case {
    const char* name;
    bool too_large;  // else every damaged-copy name is taken
  };
  for (const Case& c : {Case{"too large to copy", true}, Case{"every name taken", false}}) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path record = dir.path() / "pending-ride.json";
    if (!c.too_large) take_every_damaged_name(record);
    ASSERT_TRUE(write_file_atomic(record, "{"));
    if (c.too_large) fs::resize_file(record, max_damaged_copy_bytes + 1);
    ServerProcess server(dir.path().string());
    const auto ended = start_and_end_a_ride(server);
    EXPECT_EQ(ended.status, 200) << ended.body << "\n" << server.err();
    EXPECT_NE(read_file(record).value_or("").find("session_id"), std::string::npos);
    if (c.too_large) {
      EXPECT_EQ(fs::file_size(damaged_copy_path(record)), max_damaged_copy_bytes + 1);
    } else {
      EXPECT_EQ(read_file(damaged_copy_path(record)), "older damage 1");
    }
    EXPECT_NE(server.err().find(record.string()), std::string::npos) << server.err();
  }
}

// A folder in the parked ride record's place is moved aside at the start;
// one that comes later fails the end, and the log names the record.
TEST(DataFiles, AParkedRideRecordThatCannotBeWrittenIsNamed) {
  {
    TempDir dir;
    const fs::path record = dir.path() / "pending-ride.json";
    fs::create_directories(record / "inside");
    ServerProcess server(dir.path().string());
    EXPECT_EQ(start_and_end_a_ride(server).status, 200);
    EXPECT_TRUE(fs::is_directory(damaged_copy_path(record) / "inside"));
  }
  TempDir dir;
  const fs::path record = dir.path() / "pending-ride.json";
  ServerProcess server(dir.path().string());
  fs::create_directories(record / "inside");
  EXPECT_EQ(start_and_end_a_ride(server).status, 500);
  const std::string log = server.err();
  EXPECT_NE(log.find("Local storage operation failed path=\"" + record.string() + "\""), std::string::npos)
      << log;
}

// A save or a deletion that would lose a damaged rider's file that could not
// be copied is refused, with the file and what to do; the file stays.
TEST(DataFiles, ARefusalToReplaceADamagedFileNamesItAndWhatToDo) {
  struct Case {
    const char* file;
    const char* damage;
    const char* path;  // the request that would replace or delete it
    const char* body;
  };
  const Case cases[] = {
      {"profile.json", "{", "/api/profile", R"({"ftp":217})"},
      {"strava-connection.json", R"({"client_id":)", "/api/strava/configure",
       R"({"clientId":"12345","clientSecret":"abcdefghijklmnop"})"},
      {"strava-uploads.json", "[", "/api/strava/disconnect", "{}"},
      {"strava-activities.json", "[", "/api/strava/disconnect", "{}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    TempDir dir;
    const fs::path file = dir.path() / c.file;
    take_every_damaged_name(file);
    ASSERT_TRUE(write_file_atomic(file, c.damage));
    ServerProcess server(dir.path().string());
    const auto refused = post_to(server, c.path, c.body);
    EXPECT_EQ(refused.status, 500);
    const std::string message = nlohmann::json::parse(refused.body, nullptr, false).value("message", "");
    EXPECT_NE(message.find(file.string()), std::string::npos) << refused.body;
    EXPECT_NE(message.find("移到别处"), std::string::npos) << refused.body;
    EXPECT_EQ(read_file(file), c.damage);
  }
}

// Started with --port, the program does not read its saved port; a save of
// the port still keeps a damaged file aside before replacing it.
TEST(DataFiles, ADamagedSavedPortIsKeptBeforeAPortSaveReplacesIt) {
  TempDir dir;
  const fs::path file = dir.path() / "network-port.json";
  ASSERT_TRUE(write_file_atomic(file, "not a port"));
  ServerProcess server(dir.path().string());
  const auto saved =
      post_to(server, "/api/network", R"({"action":"port","port":)" + std::to_string(server.port()) + "}");
  EXPECT_EQ(saved.status, 200) << saved.body;
  EXPECT_EQ(read_file(damaged_copy_path(file)), "not a port");
  EXPECT_EQ(read_file(file), std::to_string(server.port()));
}

// What stands in a data file's place: a regular file of 10 GiB (sparse, so
// it costs no disk) takes minutes to read through.
enum class Impostor { fifo, zero, urandom, huge };

void put_impostor(const fs::path& file, Impostor impostor) {
  fs::create_directories(file.parent_path());
  switch (impostor) {
    case Impostor::fifo:
      ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
      break;
    case Impostor::zero:
      fs::create_symlink("/dev/zero", file);
      break;
    case Impostor::urandom:
      fs::create_symlink("/dev/urandom", file);
      break;
    case Impostor::huge:
      ASSERT_TRUE(write_file_atomic(file, ""));
      fs::resize_file(file, std::uint64_t{10} << 30);
      break;
  }
}

// The warning that refuses an impostor.
std::string_view refusal_of(Impostor impostor) {
  return impostor == Impostor::huge ? "Refused to read a ride file larger than any ride"
                                    : "not a regular file";
}

// A parked ride whose record could not be read at the start is moved to a
// kept record at once and told by it, as a ride to be saved once it reads;
// the next ride's end writes its own record, and the parked ride's CSV stays.
TEST(DataFiles, AParkedRideWhoseRecordCouldNotBeReadIsToldAndKept) {
  TempDir dir;
  seed_parked_ride(dir.path(), true);
  const fs::path record = dir.path() / "pending-ride.json";
  const fs::path kept = dir.path() / "pending-ride.1.json";
  const std::string parked = read_file(record).value_or("");
  fs::permissions(record, fs::perms::none);
  ServerProcess server(dir.path().string(), {}, {}, torvi_binary(), without_permission_override());
  EXPECT_EQ(shown_at(server, "/api/sensors", "/interruptedRide/unreadableFile"), kept.string());
  EXPECT_EQ(shown_at(server, "/api/sensors", "/interruptedRide/sessionId"), nullptr);
  EXPECT_EQ(shown_at(server, "/api/sensors", "/interruptedRide/waiting"), true);
  const std::string session = shown_at(server, "/api/sensors", "/recording/sessionId").get<std::string>();
  const auto ended = start_and_end_a_ride(server);
  EXPECT_EQ(ended.status, 200) << ended.body << "\n" << server.err();
  EXPECT_EQ(read_file(kept), parked);
  EXPECT_NE(read_file(record).value_or("").find(session), std::string::npos);
  EXPECT_TRUE(fs::exists(dir.path() / (std::string(parked_session) + ".csv")));
}

http_client::HttpReply finish_parked_ride(const ServerProcess& server, std::string_view session,
                                          std::string_view choice) {
  return post_to(server, "/api/recording/finish",
                 nlohmann::json{{"sessionId", session}, {"choice", choice}}.dump());
}

// A parked ride whose CSV could not be read (left to root by a run under
// sudo) keeps its record while the next ride ends and is thrown away; once
// its CSV reads, a start offers it for its save.
TEST(DataFiles, AParkedRideWhoseCsvCouldNotBeReadIsOfferedOnceItReads) {
  TempDir dir;
  seed_parked_ride(dir.path(), true);
  const fs::path csv = dir.path() / (std::string(parked_session) + ".csv");
  fs::permissions(csv, fs::perms::none);
  {
    ServerProcess server(dir.path().string(), {}, {}, torvi_binary(), without_permission_override());
    EXPECT_EQ(shown_at(server, "/api/sensors", "/interruptedRide/sessionId"), parked_session);
    EXPECT_EQ(shown_at(server, "/api/sensors", "/interruptedRide/unreadableFile"), csv.string());
    const std::string next = shown_at(server, "/api/sensors", "/recording/sessionId").get<std::string>();
    ASSERT_EQ(start_and_end_a_ride(server).status, 200) << server.err();
    const auto discarded = finish_parked_ride(server, next, "discard");
    EXPECT_EQ(discarded.status, 200) << discarded.body;
  }
  fs::permissions(csv, fs::perms::owner_read | fs::perms::owner_write);
  ServerProcess server(dir.path().string());
  EXPECT_EQ(shown_at(server, "/api/sensors", "/recording/sessionId"), parked_session);
  EXPECT_EQ(shown_at(server, "/api/sensors", "/recording/state"), "pending_save");
  EXPECT_EQ(shown_at(server, "/api/sensors", "/interruptedRide/parked"), true);
  EXPECT_EQ(shown_at(server, "/api/sensors", "/interruptedRide/waiting"), false);
  EXPECT_EQ(shown_at(server, "/api/sensors", "/interruptedRide/activeSeconds"), 2);
  const auto saved = finish_parked_ride(server, parked_session, "local");
  EXPECT_EQ(saved.status, 200) << saved.body << "\n" << server.err();
  EXPECT_TRUE(fs::exists(dir.path() / (std::string(parked_session) + ".gpx")));
}

// A ride killed while recording is told beside a parked ride whose record
// could not be read, and its marker stays after a quit for the next start to
// tell it again.
TEST(DataFiles, EveryRideTheStartFindsIsToldAndItsMarkerStaysUntilARideStarts) {
  TempDir dir;
  seed_parked_ride(dir.path(), true);
  fs::permissions(dir.path() / "pending-ride.json", fs::perms::none);
  const std::string killed = "session-2025-03-02_07-00-00";
  write_two_ride_rows(dir.path() / (killed + ".csv"));
  const fs::path marker = dir.path() / ".ride-in-progress";
  ASSERT_TRUE(write_file_atomic(marker, killed));
  for (int start = 0; start < 2; ++start) {
    SCOPED_TRACE(start);
    ServerProcess server(dir.path().string(), {}, {}, torvi_binary(), without_permission_override());
    const std::string state = request_of(server, {.url = "/api/sensors"}).body;
    EXPECT_NE(state.find(killed), std::string::npos) << state;
    const nlohmann::json told =
        nlohmann::json::parse(state, nullptr, false).value("interruptedRides", nlohmann::json());
    if (told.size() == 2) {
      EXPECT_EQ(told[0]["unreadableFile"], (dir.path() / "pending-ride.1.json").string());
      EXPECT_EQ(told[1]["sessionId"], killed);
      EXPECT_EQ(told[1]["parked"], false);
      EXPECT_EQ(told[1]["activeSeconds"], 2);
    } else {
      ADD_FAILURE() << "told: " << told.dump();
    }
    server.signal(SIGTERM);
    EXPECT_EQ(server.wait_for_exit(exit_limit), 0) << server.err();
    EXPECT_TRUE(fs::exists(marker));
  }
}

// Two parked rides whose records could not be read are told apart by when
// each record changed and its size, so that closing the note of one never
// hides the other's.
TEST(DataFiles, ParkedRidesWhoseRecordsCouldNotBeReadAreToldApart) {
  TempDir dir;
  seed_parked_ride(dir.path(), true);
  const fs::path record = dir.path() / "pending-ride.json";
  fs::permissions(record, fs::perms::none);
  nlohmann::json first;
  {
    ServerProcess server(dir.path().string(), {}, {}, torvi_binary(), without_permission_override());
    first = shown_at(server, "/api/sensors", "/interruptedRide");
    ASSERT_EQ(start_and_end_a_ride(server).status, 200) << server.err();
  }
  fs::permissions(record, fs::perms::none);
  ServerProcess server(dir.path().string(), {}, {}, torvi_binary(), without_permission_override());
  const nlohmann::json second = shown_at(server, "/api/sensors", "/interruptedRide");
  EXPECT_NE(second, first);
  EXPECT_EQ(second["sessionId"], nullptr);
  EXPECT_NE(second["unreadableFile"], nullptr);
  EXPECT_TRUE(second.value("unreadableFileMtimeMs", nlohmann::json()).is_number()) << second.dump();
  EXPECT_NE(std::pair(second.value("unreadableFileMtimeMs", nlohmann::json()),
                      second.value("unreadableFileSize", nlohmann::json())),
            std::pair(first.value("unreadableFileMtimeMs", nlohmann::json()),
                      first.value("unreadableFileSize", nlohmann::json())));
  // The first is still told, as it was.
  const nlohmann::json told = shown_at(server, "/api/sensors", "/interruptedRides");
  EXPECT_NE(std::find(told.begin(), told.end(), first), told.end()) << told.dump();
}

// A FIFO, an endless device or a ride file larger than any ride in the place
// of any file the start reads is refused with a warning that names it: the
// program starts, answers and exits on SIGTERM.
TEST(DataFiles, NoFileThatIsNotRegularOrTooLargeStopsTheStart) {
  const std::string csv = std::string(parked_session) + ".csv";
  const std::string jsonl = std::string(parked_session) + ".jsonl";
  struct Case {
    const char* name;
    std::string file;
    Impostor impostor;
    enum { none, parked_record, parked_ride, marker } seed;
  };
  const Case cases[] = {
      {"profile as a FIFO", "profile.json", Impostor::fifo, Case::none},
      {"profile as /dev/zero", "profile.json", Impostor::zero, Case::none},
      {"parked ride record as a FIFO", "pending-ride.json", Impostor::fifo, Case::none},
      {"parked ride record as /dev/urandom", "pending-ride.json", Impostor::urandom, Case::none},
      {"ride marker as a FIFO", ".ride-in-progress", Impostor::fifo, Case::none},
      {"parked CSV as a FIFO", csv, Impostor::fifo, Case::parked_record},
      {"parked CSV as /dev/zero", csv, Impostor::zero, Case::parked_record},
      {"parked CSV of 10 GiB", csv, Impostor::huge, Case::parked_record},
      {"parked raw log as a FIFO", jsonl, Impostor::fifo, Case::parked_ride},
      {"parked raw log as /dev/zero", jsonl, Impostor::zero, Case::parked_ride},
      {"the marker's CSV as a FIFO", csv, Impostor::fifo, Case::marker},
      {"the marker's CSV of 10 GiB", csv, Impostor::huge, Case::marker},
      {"a route file as a FIFO", "gpx-routes/gpx-fifo.json", Impostor::fifo, Case::none},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    if (c.seed == Case::parked_record || c.seed == Case::parked_ride) {
      seed_parked_ride(dir.path(), c.seed == Case::parked_ride);
    }
    if (c.seed == Case::marker) {
      ASSERT_TRUE(write_file_atomic(dir.path() / ".ride-in-progress", parked_session));
    }
    put_impostor(dir.path() / c.file, c.impostor);
    ServerProcess server(dir.path().string());
    ASSERT_NE(server.out().find("Local:"), std::string::npos) << server.err();
    EXPECT_EQ(request_of(server, {.url = "/api/sensors"}).status, 200);
    if (c.seed != Case::parked_ride) {
      // The raw log is not read at the start at all.
      EXPECT_NE(server.err().find(refusal_of(c.impostor)), std::string::npos) << server.err();
      EXPECT_NE(server.err().find((dir.path() / c.file).string()), std::string::npos) << server.err();
    }
    server.signal(SIGTERM);
    EXPECT_EQ(server.wait_for_exit(exit_limit), 0) << server.err();
  }
}

// A saved ride's files that are not regular files, or larger than any ride,
// are refused to the request that asks for them, which answers at once
// instead of pinning its worker, and the list answers. A raw log refused
// leaves the rows' RR intervals standing in.
TEST(DataFiles, ARideFileThatIsNotRegularOrTooLargeIsRefusedToItsRequest) {
  TempDir dir;
  const std::string csv = std::string(parked_session) + ".csv";
  put_impostor(dir.path() / csv, Impostor::fifo);
  put_impostor(dir.path() / (std::string(parked_session) + ".gpx"), Impostor::zero);
  const std::string huge = "session-2025-03-02_08-15-30";
  put_impostor(dir.path() / (huge + ".csv"), Impostor::huge);
  const std::string huge_log = "session-2025-03-03_08-15-30";
  write_two_ride_rows(dir.path() / (huge_log + ".csv"));
  put_impostor(dir.path() / (huge_log + ".jsonl"), Impostor::huge);
  ServerProcess server(dir.path().string());
  for (const std::string& target :
       {"/api/recordings/data?file=" + csv, "/api/recordings/gpx?file=" + csv,
        "/api/recordings/download?file=" + csv,
        "/api/recordings/download?file=" + std::string(parked_session) + ".gpx",
        "/api/recordings/data?file=" + huge + ".csv", "/api/recordings/gpx?file=" + huge + ".csv",
        "/api/recordings/fit?file=" + huge + ".csv", "/api/recordings/download?file=" + huge + ".csv",
        "/api/recordings/download?file=" + huge_log + ".jsonl"}) {
    const auto reply = request_of(server, {.url = target});
    EXPECT_EQ(reply.status, 500) << target << ": " << reply.body;
  }
  const auto rows = request_of(server, {.url = "/api/recordings/data?file=" + huge_log + ".csv"});
  ASSERT_EQ(rows.status, 200) << rows.body;
  EXPECT_EQ(nlohmann::json::parse(rows.body)["rrIntervals"], nlohmann::json::parse("[800, 810]"));
  EXPECT_EQ(request_of(server, {.url = "/api/recordings"}).status, 200);
  for (const std::string& name : {huge + ".csv", huge_log + ".jsonl"}) {
    EXPECT_NE(server.err().find("larger than any ride file=\"" + (dir.path() / name).string()),
              std::string::npos)
        << server.err();
  }
}

}  // namespace
}  // namespace torvi
