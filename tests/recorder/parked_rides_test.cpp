#include "app/recorder/parked_rides.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "app/history/stored_ride.hpp"
#include "app/recorder/ride_csv.hpp"
#include "app/support/files.hpp"
#include "tests/support/temp_dir.hpp"

namespace torvi::recorder {
namespace {

namespace fs = std::filesystem;

TEST(ParkedRides, kept_records_are_numbered_from_one) {
  EXPECT_EQ(kept_parked_record_name(1), "pending-ride.1.json");
  EXPECT_EQ(kept_parked_record_number("pending-ride.1.json"), 1u);
  EXPECT_EQ(kept_parked_record_number("pending-ride.4294967295.json"), 4294967295u);
  for (const char* other :
       {"pending-ride.json", "pending-ride.0.json", "pending-ride.01.json", "pending-ride.-1.json",
        "pending-ride.+1.json", "pending-ride.1a.json", "pending-ride..json", "pending-ride.4294967296.json",
        "pending-ride.1.json.damaged", "pending-ride.json.0123456789abcdef.tmp"}) {
    EXPECT_EQ(kept_parked_record_number(other), std::nullopt) << other;
  }
}

// A parked ride of `rows` rows in `dir` whose record is `record_name`.
void park_ride(const fs::path& dir, std::string_view record_name, const std::string& session_id, int rows) {
  std::string csv = ride_csv_file_head();
  for (int i = 0; i < rows; ++i) {
    RideRow row;
    row.timestamp_ms = 1'740'788'130'000 + i * 1000;
    row.power_w = 200.0;
    append_ride_csv_record(csv, row, {.route_id = "jietaisi"});
  }
  ASSERT_TRUE(write_file_atomic(dir / (session_id + ".csv"), csv));
  ASSERT_TRUE(write_file_atomic(
      dir / record_name, write_pending_ride_json(
                             {.session_id = session_id, .route = "jietaisi", .started = 1'740'788'130'000})));
}

// One parked ride is on offer; a kept one that reads waits behind it and is
// offered, under the record's own name, once that name is free. A damaged
// kept record goes, its bytes kept aside.
TEST(ParkedRides, a_kept_ride_waits_for_the_one_on_offer) {
  TempDir dir;
  const std::string offered = "session-2025-03-02_08-00-00";
  const std::string waiting = "session-2025-03-01_08-00-00";
  park_ride(dir.path(), pending_ride_file_name, offered, 2);
  park_ride(dir.path(), "pending-ride.1.json", waiting, 3);
  ASSERT_TRUE(write_file_atomic(dir.path() / "pending-ride.2.json", "{"));

  ParkedRides found = find_parked_rides(dir.path(), &history::read_back_ride);
  ASSERT_TRUE(found.offered);
  EXPECT_EQ(found.offered->recorder.session_id, offered);
  ASSERT_EQ(found.told.size(), 1u);
  EXPECT_EQ(found.told[0].session_id, waiting);
  EXPECT_TRUE(found.told[0].parked);
  EXPECT_TRUE(found.told[0].waiting);
  EXPECT_EQ(found.told[0].active_seconds, 3u);
  EXPECT_EQ(found.told[0].started_ms, 1'740'788'130'000);
  EXPECT_FALSE(fs::exists(dir.path() / "pending-ride.2.json"));
  EXPECT_EQ(read_file(damaged_copy_path(dir.path() / "pending-ride.2.json")), "{");

  // The ride on offer was saved or thrown away.
  fs::remove(dir.path() / pending_ride_file_name);
  found = find_parked_rides(dir.path(), &history::read_back_ride);
  ASSERT_TRUE(found.offered);
  EXPECT_EQ(found.offered->recorder.session_id, waiting);
  EXPECT_EQ(found.offered->recorder.csv_row_count, 3u);
  EXPECT_TRUE(found.told.empty());
  EXPECT_FALSE(fs::exists(dir.path() / "pending-ride.1.json"));
  EXPECT_NE(read_file(dir.path() / pending_ride_file_name).value_or("").find(waiting), std::string::npos);
}

// A parked ride's record put in this ride's place while it was recorded or
// waited for its save (a restore of the data folder) is another ride's: kept
// under a name of its own for a later start, never written over nor removed.
TEST(ParkedRides, another_rides_record_in_this_ones_place_is_kept) {
  const std::string restored = "session-2025-03-01_08-00-00";
  for (const bool while_recorded : {true, false}) {
    SCOPED_TRACE(while_recorded ? "while recorded" : "while waiting for its save");
    TempDir dir;
    const fs::path record = dir.path() / pending_ride_file_name;
    RideRecorder recorder = start_recorder_session(dir.path(), 1'741'000'000'000).recorder;
    arm_recording(recorder);
    if (while_recorded) park_ride(dir.path(), pending_ride_file_name, restored, 2);
    ASSERT_EQ(finish_recording(recorder, "jietaisi"), true);
    if (while_recorded) {
      EXPECT_NE(read_file(record).value_or("").find(recorder.session_id), std::string::npos);
    } else {
      park_ride(dir.path(), pending_ride_file_name, restored, 2);
      ASSERT_TRUE(remove_pending_ride(recorder));
      EXPECT_FALSE(fs::exists(record));
    }
    EXPECT_NE(read_file(dir.path() / "pending-ride.1.json").value_or("").find(restored), std::string::npos);
  }
}

}  // namespace
}  // namespace torvi::recorder
