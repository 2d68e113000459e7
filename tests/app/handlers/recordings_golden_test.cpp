// The replies of the rows document, the GPX and FIT exports and the raw
// download, byte for byte against files kept beside the rides they were made
// from: a workout ride with positions and a heart-rate log, a ride without
// positions that laps its route, damaged and torn records, an older column
// set, a header alone, a ride that never moved and a binary file; each stored
// and, for the first, as the ride in progress.
#include "app/app/handlers/recordings.hpp"

#include <cstdlib>
#include <ctime>

#include <gtest/gtest.h>

#include "app/history/stored_ride.hpp"
#include "app/support/files.hpp"
#include "tests/app/handlers/reply_body.hpp"
#include "tests/support/temp_dir.hpp"

namespace torvi::handlers {
namespace {

namespace fs = std::filesystem;

const fs::path golden_dir = TORVI_SOURCE_DIR "/tests/app/handlers/fixtures/stored_rides";

routes::Route golden_route(std::string id, std::string name) {
  routes::Route route;
  route.id = std::move(id);
  route.name = std::move(name);
  route.distance_km = 2.0;
  route.elevation_profile = {{0.0, 10.0}, {0.7, 14.5}, {1.3, 11.0}, {2.0, 12.0}};
  route.finish_elevation_m = 12.0;
  route.track = {{30.0, 120.0, 0.0}, {30.006, 120.004, 0.7}, {30.012, 120.0, 1.3}, {30.018, 120.002, 2.0}};
  return route;
}

// The local offset decides the FIT file's local timestamp: a fixed one keeps
// the files the same on every machine.
class FixedZone {
 public:
  FixedZone() {
    if (const char* tz = std::getenv("TZ")) saved_ = tz;
    ::setenv("TZ", "CST-8", 1);
    ::tzset();
  }
  ~FixedZone() {
    if (saved_) {
      ::setenv("TZ", saved_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }
  FixedZone(const FixedZone&) = delete;
  FixedZone& operator=(const FixedZone&) = delete;

 private:
  std::optional<std::string> saved_;
};

struct GoldenRides {
  FixedZone zone;
  TempDir dir;
  app::AppContext context;
  GoldenRides() {
    context.ride_runtime = std::make_shared<app::SharedRideRuntime>();
    context.data_dir = dir.path();
    auto& ride = context.ride_runtime->state;
    ride.data_dir = dir.path();
    ride.default_route_id = "jietaisi";
    ride.active_route_id = "jietaisi";
    ride.profile.weight_kg = 72.5;
    routes::insert_route(ride.routes, golden_route("jietaisi", "界台寺"));
    routes::insert_route(ride.routes, golden_route("other", "Other & <road>"));
    ride.recorder.data_dir = dir.path();
    ride.recorder.session_id = "session-2026-12-12_09-00-00";
    for (const auto& entry : fs::directory_iterator(golden_dir)) {
      if (entry.path().extension() != ".golden")
        fs::copy_file(entry.path(), dir.path() / entry.path().filename());
    }
  }
  app::RideRuntime& ride() { return context.ride_runtime->state; }
};

// Status, headers and body of a reply as one text; an API error as its status and message.
std::string reply_text(RecordingsResult reply) {
  if (!reply)
    return "error " + std::to_string(reply.error().status) + " " + std::string(reply.error().message);
  std::string text;
  const auto head = [&text](std::uint16_t status, const http::HttpHeaders& headers) {
    text += "status " + std::to_string(status) + "\n";
    for (const auto& h : headers) text += h.name + ": " + h.value + "\n";
    text += "\n";
  };
  if (auto* download = std::get_if<FileDownload>(&*reply)) {
    head(200, download->headers());
    text += read_whole_download(*download).value();
    return text;
  }
  auto& response = std::get<http::HttpResponse>(*reply);
  head(response.status, response.headers);
  text += http::reply_body(response);
  return text;
}

void expect_golden(const std::string& actual, std::string_view golden_name) {
  SCOPED_TRACE(golden_name);
  const auto expected = read_file(golden_dir / golden_name);
  ASSERT_TRUE(expected) << "missing golden file";
  ASSERT_EQ(actual.size(), expected->size());
  const auto [a, e] = std::mismatch(actual.begin(), actual.end(), expected->begin());
  EXPECT_TRUE(a == actual.end())
      << "first difference at byte " << (a - actual.begin()) << ": …"
      << actual.substr(static_cast<std::size_t>(std::max<std::ptrdiff_t>(0, a - actual.begin() - 40)), 80);
}

constexpr std::string_view golden_stems[] = {
    "session-2025-12-01_08-00-00", "session-2025-12-02_08-00-00", "session-2025-12-03_08-00-00",
    "session-2025-12-04_08-00-00", "session-2025-12-05_08-00-00", "session-2025-12-06_08-00-00",
    "session-2025-12-07_08-00-00",
};

using RideRoute = RecordingsResult (*)(const app::AppContext&, const std::optional<std::string>&);

struct GoldenView {
  RideRoute serve;
  std::string_view suffix;
};

// The ride in progress has no raw download of its own name.
constexpr GoldenView ride_views[] = {
    {&serve_ride_rows, "data"},
    {&serve_ride_gpx, "gpx"},
    {&serve_ride_fit, "fit"},
};

TEST(RecordingsReplies, StoredRidesMatchTheirGoldenFiles) {
  GoldenRides rides;
  for (const std::string_view stem : golden_stems) {
    const std::string file = std::string(stem) + ".csv";
    for (const GoldenView& v : ride_views) {
      expect_golden(reply_text(v.serve(rides.context, file)),
                    std::string(stem) + "." + std::string(v.suffix) + ".golden");
    }
    expect_golden(reply_text(serve_recording_download(rides.context, file)),
                  std::string(stem) + ".download.golden");
  }
}

TEST(RecordingsReplies, RideInProgressMatchesItsGoldenFilesFromMemoryAndFromItsFile) {
  GoldenRides rides;
  constexpr std::string_view stem = "session-2025-12-01_08-00-00";
  auto stored = history::load_stored_ride(golden_dir, std::string(stem) + ".csv", "jietaisi");
  ASSERT_TRUE(stored);
  auto& rec = rides.ride().recorder;
  rec.session_id = std::string(stem);

  // Every row still in memory.
  rec.rows = stored->rows;
  rec.rr_intervals_ms = stored->rr_intervals_ms;
  rec.csv_row_count = rec.rows.size();
  for (const GoldenView& v : ride_views) {
    expect_golden(reply_text(v.serve(rides.context, "live")),
                  "live-memory." + std::string(v.suffix) + ".golden");
  }

  // Rows dropped from memory: the session CSV is read back.
  rec.rows.resize(10);
  rides.ride().active_route_id = "other";
  for (const GoldenView& v : ride_views) {
    expect_golden(reply_text(v.serve(rides.context, std::nullopt)),
                  "live-file." + std::string(v.suffix) + ".golden");
  }
}

}  // namespace
}  // namespace torvi::handlers
