#include "app/app/handlers/recordings.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <functional>

#include <gtest/gtest.h>

#include "app/recorder/ride_csv.hpp"
#include "app/recorder/ride_recorder.hpp"
#include "app/support/files.hpp"
#include "tests/app/handlers/reply_body.hpp"
#include "tests/support/temp_dir.hpp"

namespace torvi::handlers {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view current = "session-2026-12-12_09-00-00";
constexpr std::string_view stored_csv = "session-2026-12-01_08-00-00.csv";

routes::Route small_route(std::string id, std::string name) {
  routes::Route route;
  route.id = std::move(id);
  route.name = std::move(name);
  route.distance_km = 2.0;
  route.elevation_profile = {{0.0, 10.0}, {2.0, 12.0}};
  route.finish_elevation_m = 12.0;
  route.track = {{30.0, 120.0, 0.0}, {30.018, 120.0, 2.0}};
  return route;
}

// Rows of a short ride that moves along the route.
std::vector<recorder::RideRow> moving_rows(std::size_t count) {
  std::vector<recorder::RideRow> rows(count);
  for (std::size_t i = 0; i < count; ++i) {
    rows[i].timestamp_ms = 1'765'500'000'000 + static_cast<std::int64_t>(i) * 1000;
    rows[i].elapsed_s = static_cast<double>(i);
    rows[i].power_w = 200.0;
    rows[i].heart_rate_bpm = 140.0;
    rows[i].speed_kmh = 30.0;
    rows[i].route_km = 0.01 * static_cast<double>(i);
    rows[i].total_distance_km = 0.01 * static_cast<double>(i);
  }
  return rows;
}

std::string csv_text(const std::vector<recorder::RideRow>& rows,
                     const std::vector<std::string>& route_ids = {}) {
  std::string text = recorder::ride_csv_file_head();
  for (std::size_t i = 0; i < rows.size(); ++i) {
    recorder::RideCsvExtras extras;
    if (i < route_ids.size()) extras.route_id = route_ids[i];
    recorder::append_ride_csv_record(text, rows[i], extras);
  }
  return text;
}

struct Fixture {
  TempDir dir;
  app::AppContext context;
  Fixture() {
    context.ride_runtime = std::make_shared<app::SharedRideRuntime>();
    context.data_dir = dir.path();
    auto& ride = context.ride_runtime->state;
    ride.data_dir = dir.path();
    ride.default_route_id = "jietaisi";
    ride.active_route_id = "other";
    ride.profile.weight_kg = 70.0;
    routes::insert_route(ride.routes, small_route("jietaisi", "界台寺"));
    routes::insert_route(ride.routes, small_route("other", "Other road"));
    ride.recorder.data_dir = dir.path();
    ride.recorder.session_id = std::string(current);
  }
  app::RideRuntime& ride() { return context.ride_runtime->state; }
  fs::path path(std::string_view name) const { return dir.path() / name; }
  void write(std::string_view name, std::string_view text) const {
    ASSERT_TRUE(write_file_atomic(path(name), text));
  }
  // The reply of the route the table gives `route`.
  RecordingsResult get(std::string_view route, std::optional<std::string> file = std::nullopt) const {
    if (route == "/api/recordings") return serve_recording_list(context);
    if (route == "/api/recordings/download") return serve_recording_download(context, file);
    if (route == "/api/recordings/data") return serve_ride_rows(context, file);
    if (route == "/api/recordings/gpx") return serve_ride_gpx(context, file);
    if (route == "/api/recordings/fit") return serve_ride_fit(context, file);
    ADD_FAILURE() << "no recordings route " << route;
    return std::unexpected(http::ApiError{});
  }
};

void set_mtime_ms(const fs::path& path, std::int64_t ms) {
  const timespec times[2] = {{ms / 1000, (ms % 1000) * 1'000'000}, {ms / 1000, (ms % 1000) * 1'000'000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

const http::HttpResponse& response(const std::expected<RecordingsReply, http::ApiError>& reply) {
  return std::get<http::HttpResponse>(reply.value());
}

std::string header(const http::HttpHeaders& headers, std::string_view name) {
  for (const auto& h : headers) {
    if (h.name == name) return h.value;
  }
  return {};
}

nlohmann::json json_body(const std::expected<RecordingsReply, http::ApiError>& reply) {
  return nlohmann::json::parse(http::reply_body(response(reply)));
}

TEST(RecordingsApi, RefusesNamesThatAreNotRecordingsBeforeTouchingFiles) {
  Fixture f;
  struct Case {
    std::string_view route;
    std::optional<std::string> file;
    std::uint16_t status;
  };
  const Case cases[] = {
      {"/api/recordings/download", std::nullopt, 400},
      {"/api/recordings/download", "../profile.json", 400},
      {"/api/recordings/download", "profile.json", 400},
      {"/api/recordings/download", "session-2026-12-01_08-00-00.fit", 400},
      {"/api/recordings/data", "profile.json", 400},
      {"/api/recordings/data", "../session-2026-12-01_08-00-00.csv", 400},
      {"/api/recordings/data", "session-2026-12-01_08-00-00.gpx", 400},
      {"/api/recordings/data", "", 400},
      {"/api/recordings/gpx", "session-2026-12-01_08-00-00.jsonl", 400},
      {"/api/recordings/fit", "session-2026-12-01_08-00-00.CSV", 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.route) + " " + c.file.value_or("(none)"));
    const auto reply = f.get(c.route, c.file);
    ASSERT_TRUE(reply);
    EXPECT_EQ(response(reply).status, c.status);
    EXPECT_TRUE(response(reply).body.view().empty());
  }
  // A well-formed name whose file does not exist.
  const auto missing = f.get("/api/recordings/data", std::string(stored_csv));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().status, 404);
  EXPECT_EQ(missing.error().message, "找不到记录文件。");
}

TEST(RecordingsApi, ListsRecordingsNewestFirstWithTheirRoutes) {
  Fixture f;
  EXPECT_EQ(std::string(response(f.get("/api/recordings")).body.view()), R"({"files":[]})");

  const auto rows = moving_rows(3);
  // The last row naming a known route decides; unknown and empty ids are ignored.
  f.write("session-2026-12-01_08-00-00.csv", csv_text(rows, {"jietaisi", "other", "nowhere"}));
  // No route column at all, one row that is not UTF-8 and one past the length bound.
  f.write("session-2026-12-02_08-00-00.csv",
          "timestamp_ms\n1\n2\n\xff\xfe\n3\n" + std::string(recorder::max_ride_record_bytes + 1, '4') + "\n");
  f.write("session-2026-12-02_08-00-00.jsonl", "{}\n");
  f.write("session-2026-12-02_08-00-00.gpx", "<gpx/>");
  // Not listed: another extension, an upper-case one, a folder, a link, other files,
  // and the files of the session being recorded.
  f.write("session-2026-12-02_08-00-00.fit", "x");
  f.write("session-2026-12-02_08-00-00.CSV", "x");
  f.write("profile.json", "{}");
  fs::create_directory(f.path("session-2026-12-03_08-00-00.csv"));
  fs::create_symlink(f.path("session-2026-12-01_08-00-00.csv"), f.path("session-2026-12-04_08-00-00.csv"));
  f.write(std::string(current) + ".csv", csv_text(rows));
  f.write(std::string(current) + ".jsonl", "{}\n");

  constexpr std::int64_t same_time = 1'765'500'000'123;
  set_mtime_ms(f.path("session-2026-12-02_08-00-00.csv"), same_time);
  set_mtime_ms(f.path("session-2026-12-02_08-00-00.jsonl"), same_time);
  set_mtime_ms(f.path("session-2026-12-02_08-00-00.gpx"), same_time);
  set_mtime_ms(f.path("session-2026-12-01_08-00-00.csv"), same_time - 3'600'000);

  const auto files = json_body(f.get("/api/recordings")).at("files");
  ASSERT_EQ(files.size(), 4u);
  // Equal times: the larger name first.
  EXPECT_EQ(files[0].at("name"), "session-2026-12-02_08-00-00.jsonl");
  EXPECT_EQ(files[1].at("name"), "session-2026-12-02_08-00-00.gpx");
  EXPECT_EQ(files[2].at("name"), "session-2026-12-02_08-00-00.csv");
  EXPECT_EQ(files[2].at("routeId"), "jietaisi");
  EXPECT_EQ(files[2].at("routeName"), "界台寺");
  EXPECT_EQ(files[2].at("activeSeconds"), 3);
  EXPECT_EQ(files[2].at("startedMs"), 1);
  EXPECT_EQ(files[2].at("ext"), "csv");
  EXPECT_FALSE(files[0].contains("routeId"));
  EXPECT_EQ(files[3].at("name"), "session-2026-12-01_08-00-00.csv");
  EXPECT_EQ(files[3].at("routeId"), "other");
  EXPECT_EQ(files[3].at("routeName"), "Other road");
  EXPECT_EQ(files[3].at("size"), fs::file_size(f.path(stored_csv)));
  EXPECT_EQ(files[3].at("mtimeMs"), same_time - 3'600'000);
  // Riding began at the first row, not when the session was named.
  EXPECT_EQ(files[3].at("startedMs"), rows[0].timestamp_ms);

  // Once the current ride is saved (finished, not pending) its files appear.
  f.ride().recorder.finished = true;
  EXPECT_EQ(json_body(f.get("/api/recordings")).at("files").size(), 6u);
  f.ride().recorder.pending_save = true;
  EXPECT_EQ(json_body(f.get("/api/recordings")).at("files").size(), 4u);
}

TEST(RecordingsApi, DownloadsStreamTheFileWithItsContentType) {
  Fixture f;
  const std::string csv = csv_text(moving_rows(5));
  f.write(stored_csv, csv);
  f.write("session-2026-12-01_08-00-00.gpx", "<gpx>saved</gpx>");
  f.write("session-2026-12-01_08-00-00.jsonl", "{\"a\":1}\n");
  struct Case {
    std::string file;
    std::string_view content_type;
    std::string body;
  };
  const Case cases[] = {
      {std::string(stored_csv), "text/csv; charset=utf-8", csv},
      {"session-2026-12-01_08-00-00.gpx", "application/gpx+xml; charset=utf-8", "<gpx>saved</gpx>"},
      {"session-2026-12-01_08-00-00.jsonl", "application/x-ndjson; charset=utf-8", "{\"a\":1}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    auto reply = f.get("/api/recordings/download", c.file);
    ASSERT_TRUE(reply);
    auto& download = std::get<FileDownload>(*reply);
    EXPECT_EQ(download.content_type(), c.content_type);
    EXPECT_EQ(header(download.headers(), "Content-Disposition"), "attachment; filename=\"" + c.file + "\"");
    EXPECT_EQ(download.size(), c.body.size());
    EXPECT_EQ(read_whole_download(download, 7).value(), c.body);  // in pieces of 7 bytes
  }
  const auto missing = f.get("/api/recordings/download", "session-2026-12-09_08-00-00.csv");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().status, 404);
}

TEST(RecordingsApi, LiveLogDownloadHoldsTheBufferedLines) {
  Fixture f;
  const std::string jsonl_name = std::string(current) + ".jsonl";
  f.write(jsonl_name, "{\"n\":1}\n");
  auto& rec = f.ride().recorder;
  rec.jsonl.emplace();
  rec.jsonl->file = recorder::FileHandle(::open(f.path(jsonl_name).c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
  rec.jsonl->good_length = 8;
  rec.jsonl->buffer = "{\"n\":2}\n";

  auto reply = f.get("/api/recordings/download", jsonl_name);
  ASSERT_TRUE(reply);
  auto& download = std::get<FileDownload>(*reply);
  // The recorder writes on after the reply was made: the download keeps its length.
  EXPECT_EQ(::write(rec.jsonl->file.get(), "{\"n\":2}\n{\"n\":3}\n", 16), 16);
  rec.jsonl->buffer.clear();
  EXPECT_EQ(read_whole_download(download, 5).value(), "{\"n\":1}\n{\"n\":2}\n");
}

TEST(RecordingsApi, RowsOfStoredAndLiveRides) {
  Fixture f;
  f.write(stored_csv, csv_text(moving_rows(2), {"other", "other"}));
  auto document = json_body(f.get("/api/recordings/data", std::string(stored_csv)));
  EXPECT_EQ(document.at("file"), stored_csv);
  EXPECT_EQ(document.at("routeId"), "other");
  EXPECT_EQ(document.at("routeName"), "Other road");
  EXPECT_EQ(document.at("rows").size(), 2u);
  EXPECT_EQ(document.at("rrIntervals"), nlohmann::json::array());

  // Every interval of a long ride's raw log, written a piece at a time: more
  // than a ride being recorded keeps, the late ones unlike the first, from a
  // heart beating four times a second.
  f.write(stored_csv, csv_text(moving_rows((recorder::max_kept_rr + 6000) / 4)));
  std::string log;
  nlohmann::json all = nlohmann::json::array();
  for (std::size_t i = 0; i < recorder::max_kept_rr + 6000; ++i) {
    const double rr = i < recorder::max_kept_rr ? 600.0 + static_cast<double>(i % 400) : 1500.5;
    log += R"({"characteristic":"2a37","decoded":{"rr":[)" + std::to_string(rr) + "]}}\n";
    all.push_back(rr);
  }
  f.write("session-2026-12-01_08-00-00.jsonl", log);
  EXPECT_EQ(json_body(f.get("/api/recordings/data", std::string(stored_csv))).at("rrIntervals"), all);
  fs::remove(f.path("session-2026-12-01_08-00-00.jsonl"));

  // A route the library no longer has: the default route.
  f.write(stored_csv, csv_text(moving_rows(2), {"gone", "gone"}));
  EXPECT_EQ(json_body(f.get("/api/recordings/data", std::string(stored_csv))).at("routeId"), "jietaisi");

  // Live: the kept rows, or the CSV when rows were dropped from memory.
  auto& rec = f.ride().recorder;
  rec.rows = moving_rows(3);
  rec.rr_intervals_ms = {812.5};
  rec.csv_row_count = 3;
  document = json_body(f.get("/api/recordings/data"));
  EXPECT_EQ(document.at("file"), std::string(current) + ".csv");
  EXPECT_EQ(document.at("routeId"), "other");
  EXPECT_EQ(document.at("rows").size(), 3u);
  EXPECT_EQ(document.at("rrIntervals"), nlohmann::json::array({812.5}));
  EXPECT_EQ(json_body(f.get("/api/recordings/data", "live")).at("rows").size(), 3u);

  rec.csv_row_count = 4;
  f.write(std::string(current) + ".csv", csv_text(moving_rows(4)));
  EXPECT_EQ(json_body(f.get("/api/recordings/data")).at("rows").size(), 4u);

  // A restored ride's intervals stay in its raw log until they are asked for.
  rec.rows = moving_rows(4);
  rec.rr_intervals_ms.clear();
  rec.rr_intervals_on_disk = true;
  f.write(std::string(current) + ".jsonl", R"({"characteristic":"2a37","decoded":{"rr":[700]}})"
                                           "\n");
  document = json_body(f.get("/api/recordings/data"));
  EXPECT_EQ(document.at("rows").size(), 4u);
  EXPECT_EQ(document.at("rrIntervals"), nlohmann::json::array({700.0}));
}

TEST(RecordingsApi, GpxIsTheSavedFileOrBuiltFromTheRows) {
  Fixture f;
  f.write(stored_csv, csv_text(moving_rows(10)));
  // Without a saved GPX the export is built from the CSV.
  auto reply = f.get("/api/recordings/gpx", std::string(stored_csv));
  ASSERT_TRUE(reply);
  const auto& built = response(reply);
  EXPECT_EQ(header(built.headers, "Content-Type"), "application/gpx+xml; charset=utf-8");
  EXPECT_EQ(header(built.headers, "Content-Disposition"),
            "attachment; filename=\"session-2026-12-01_08-00-00.gpx\"");
  EXPECT_NE(http::reply_body(built).find("<trkpt"), std::string::npos);

  // A saved GPX is sent byte for byte.
  f.write("session-2026-12-01_08-00-00.gpx", "<gpx>as saved</gpx>");
  reply = f.get("/api/recordings/gpx", std::string(stored_csv));
  EXPECT_EQ(read_whole_download(std::get<FileDownload>(*reply)).value(), "<gpx>as saved</gpx>");

  // Rows without any point: plain-text 404.
  f.write("session-2026-12-05_08-00-00.csv", "timestamp_ms\n");
  reply = f.get("/api/recordings/gpx", "session-2026-12-05_08-00-00.csv");
  EXPECT_EQ(response(reply).status, 404);
  EXPECT_EQ(header(response(reply).headers, "Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(response(reply).body.view(), "当前记录暂无有效骑行轨迹点");

  // Live: built from memory while riding; the saved file once finished.
  auto& rec = f.ride().recorder;
  rec.rows = moving_rows(10);
  rec.csv_row_count = 10;
  reply = f.get("/api/recordings/gpx");
  EXPECT_EQ(header(response(reply).headers, "Content-Disposition"),
            "attachment; filename=\"" + std::string(current) + ".gpx\"");
  rec.finished = true;
  const auto missing = f.get("/api/recordings/gpx");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().status, 404);
  f.write(std::string(current) + ".gpx", "<gpx>live saved</gpx>");
  reply = f.get("/api/recordings/gpx", "live");
  EXPECT_EQ(read_whole_download(std::get<FileDownload>(*reply)).value(), "<gpx>live saved</gpx>");
}

// The GPX the save of a long ride wrote can be larger than the ride files the
// program parses; it is sent as it is, a piece at a time, like any download.
TEST(RecordingsApi, ASavedGpxLargerThanTheParsedRideFilesIsSent) {
  Fixture f;
  f.write(stored_csv, csv_text(moving_rows(10)));
  const std::string gpx_name = "session-2026-12-01_08-00-00.gpx";
  f.write(gpx_name, "<gpx>");
  fs::resize_file(f.path(gpx_name), max_ride_file_bytes + 1);  // sparse: no disk taken
  for (const auto& [route, file] : {std::pair{"/api/recordings/download", gpx_name},
                                    std::pair{"/api/recordings/gpx", std::string(stored_csv)}}) {
    SCOPED_TRACE(route);
    auto reply = f.get(route, file);
    ASSERT_TRUE(reply) << reply.error().message;
    auto& download = std::get<FileDownload>(*reply);
    EXPECT_EQ(download.size(), max_ride_file_bytes + 1);
    EXPECT_EQ(header(download.headers(), "Content-Disposition"), "attachment; filename=\"" + gpx_name + "\"");
    std::string piece(8, 'x');
    EXPECT_EQ(download.read(piece), 8u);
    EXPECT_EQ(piece, std::string("<gpx>\0\0\0", 8));
  }
}

// A saved ride's file that is no regular file (a FIFO, a device, a file of
// the kernel's that reads the program's memory, a folder) is refused to its
// request at once with a sentence that names it: the saved GPX whether it is
// exported or downloaded, as the CSV the review reads.
TEST(RecordingsApi, ARideFileThatIsNoRegularFileIsRefusedByName) {
  const std::string gpx_name = "session-2026-12-01_08-00-00.gpx";
  struct Case {
    const char* name;
    std::string file;  // replaced by the impostor
    std::function<void(const fs::path&)> put;
    std::vector<std::pair<std::string_view, std::string>> requests;
  };
  const auto link_to = [](const char* target) {
    return [target](const fs::path& file) { fs::create_symlink(target, file); };
  };
  const std::vector<std::pair<std::string_view, std::string>> gpx_requests = {
      {"/api/recordings/gpx", std::string(stored_csv)}, {"/api/recordings/download", gpx_name}};
  const Case cases[] = {
      {"a FIFO", gpx_name, [](const fs::path& file) { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); },
       gpx_requests},
      {"a link to /dev/zero", gpx_name, link_to("/dev/zero"), gpx_requests},
      {"a link to /proc/self/mem", gpx_name, link_to("/proc/self/mem"), gpx_requests},
      {"a folder", gpx_name, [](const fs::path& file) { fs::create_directory(file); }, gpx_requests},
      {"a CSV that is a FIFO",
       std::string(stored_csv),
       [](const fs::path& file) { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); },
       {{"/api/recordings/data", std::string(stored_csv)}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.write(stored_csv, csv_text(moving_rows(10)));
    fs::remove(f.path(c.file));
    c.put(f.path(c.file));
    for (const auto& [route, file] : c.requests) {
      SCOPED_TRACE(route);
      const auto reply = f.get(route, file);
      ASSERT_FALSE(reply);
      EXPECT_EQ(reply.error().status, 500);
      EXPECT_EQ(reply.error().message, "文件 " + f.path(c.file).string() +
                                           " 不是普通文件（而是文件夹、管道、设备或系统的特殊文件），"
                                           "程序不读取它。请将它移到别处后重试。");
    }
  }
}

TEST(RecordingsApi, FitExportsOfStoredAndLiveRides) {
  Fixture f;
  f.write(stored_csv, csv_text(moving_rows(10)));
  auto reply = f.get("/api/recordings/fit", std::string(stored_csv));
  const auto& fit = response(reply);
  EXPECT_EQ(header(fit.headers, "Content-Type"), "application/vnd.ant.fit");
  EXPECT_EQ(header(fit.headers, "Content-Disposition"),
            "attachment; filename=\"session-2026-12-01_08-00-00.fit\"");
  EXPECT_EQ(fit.body.view().substr(8, 4), ".FIT");

  // A finished live ride is read from its CSV, not from memory.
  auto& rec = f.ride().recorder;
  rec.finished = true;
  const auto missing = f.get("/api/recordings/fit");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().status, 404);

  f.write("session-2026-12-05_08-00-00.csv", "power_w\n100\n");
  reply = f.get("/api/recordings/fit", "session-2026-12-05_08-00-00.csv");
  EXPECT_EQ(response(reply).status, 404);
  EXPECT_EQ(response(reply).body.view(), "当前记录暂无有效骑行数据");
}

// The rows of the ride in progress are read from the recorder as they are
// sent: a new ride begun meanwhile ends the reply instead of mixing two rides.
TEST(RecordingsApi, ARideResetWhileItsRowsAreSentEndsTheReply) {
  Fixture f;
  f.ride().recorder.rows = moving_rows(2000);
  f.ride().recorder.csv_row_count = 2000;
  const auto reply = f.get("/api/recordings/data", "live");
  http::StreamedBody* stream = response(reply).body.stream();
  ASSERT_NE(stream, nullptr);
  std::string piece(4096, '\0');
  ASSERT_TRUE(stream->read(piece));
  f.ride().recorder.rows.clear();
  f.ride().recorder.session_id = "session-2026-12-12_10-00-00";
  std::expected<std::size_t, std::error_code> n;
  do {
    n = stream->read(piece);
  } while (n && *n > 0);
  EXPECT_FALSE(n);
}

}  // namespace
}  // namespace torvi::handlers
