#include "app/app/handlers/profile_routes.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>

#include "app/app/runtime/ride_finish.hpp"
#include "app/recorder/ride_csv.hpp"
#include "app/support/files.hpp"
#include "app/support/strict_json.hpp"
#include "app/support/time_text.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/held_call.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/thread_wait.hpp"
#include "tests/support/unflushable_folder.hpp"

namespace torvi::handlers {
namespace {

using namespace std::chrono_literals;

ordered_json body(std::string_view text) { return parse_json_strict(text).value(); }

app::RideRuntime fresh_ride() { return app::RideRuntime{}; }

nlohmann::json saved_json(const ProfileSave& saved) {
  return rider_profile::rider_profile_json(saved.profile);
}

TEST(ProfileSave, StoresTheNormalisedProfileSortedAndIndented) {
  TempDir dir;
  app::SharedRideRuntime shared;
  app::RideRuntime& ride = shared.state;
  const auto saved = save_profile(shared, body(R"({"ftp":" 250 ","weight":70.25,"maxHr":240})"), dir.path());
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved_json(*saved).at("ftp"), 250.0);
  EXPECT_TRUE(saved_json(*saved).at("ftp").is_number_float());
  EXPECT_EQ(saved_json(*saved).at("weight"), 70.3);
  EXPECT_EQ(saved_json(*saved).at("maxHr"), 190);  // out of range: unchanged
  EXPECT_FALSE(saved->slope_difficulty_changed);
  EXPECT_EQ(ride.profile, saved->profile);

  const auto text = read_file(dir.path() / "profile.json");
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            "{\n"
            "  \"autoDetectTraining\": true,\n"
            "  \"ftp\": 250.0,\n"
            "  \"heartName\": \"心率带\",\n"
            "  \"maxHr\": 190,\n"
            "  \"powerName\": \"曲柄平衡\",\n"
            "  \"restHr\": 55,\n"
            "  \"slopeDifficultyPct\": 100,\n"
            "  \"title\": \"砾溪\",\n"
            "  \"weight\": 70.3,\n"
            "  \"wheelCircumferenceMm\": 2100\n"
            "}");
}

TEST(ProfileSave, WheelCircumferenceAndSlopeDifficultyChange) {
  TempDir dir;
  app::SharedRideRuntime shared;
  app::RideRuntime& ride = shared.state;
  auto saved =
      save_profile(shared, body(R"({"wheelCircumferenceMm":2096,"slopeDifficultyPct":62.5})"), dir.path());
  ASSERT_TRUE(saved);
  EXPECT_EQ(ride.sensors.wheel_circumference_mm, 2096u);
  EXPECT_TRUE(saved->slope_difficulty_changed);
  EXPECT_EQ(saved_json(*saved).at("slopeDifficultyPct"), 63.0);

  saved = save_profile(shared, body(R"({"slopeDifficultyPct":63})"), dir.path());
  EXPECT_FALSE(saved->slope_difficulty_changed);
  // A body that is not an object still rewrites the unchanged profile.
  ASSERT_TRUE(std::filesystem::remove(dir.path() / "profile.json"));
  saved = save_profile(shared, body("[1]"), dir.path());
  ASSERT_TRUE(saved);
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "profile.json"));
  // Back to the defaults, a new slope difficulty is a change again and the
  // wheel is the default one.
  ride.profile = RiderProfile{};
  saved = save_profile(shared, body(R"({"slopeDifficultyPct":80})"), dir.path());
  EXPECT_TRUE(saved->slope_difficulty_changed);
  EXPECT_EQ(ride.sensors.wheel_circumference_mm, 2100u);
}

TEST(ProfileSave, AFailedWriteChangesNothing) {
  TempDir dir;
  app::SharedRideRuntime shared;
  app::RideRuntime& ride = shared.state;
  ride.sensors.wheel_circumference_mm = 2100;
  const auto saved =
      save_profile(shared, body(R"({"ftp":300,"wheelCircumferenceMm":2000})"), dir.path() / "gone");
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().status, 404);
  EXPECT_EQ(ride.profile, RiderProfile{});
  EXPECT_EQ(ride.sensors.wheel_circumference_mm, 2100u);
}

// The folder of a save could not be flushed after the rename: the file holds
// the new profile, so does the program, and the answer says what happened,
// names the folder and what a power cut could do.
TEST(ProfileSave, AFolderThatCannotBeFlushedIsToldAndTheProfileFollowsTheFile) {
  TempDir dir;
  app::SharedRideRuntime shared;
  const auto saved = save_profile(shared, body(R"({"ftp":260})"), dir.path(), unflushable_folder_calls());
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().status, 500);
  const std::string_view message = saved.error().message;
  EXPECT_NE(message.find("文件夹 " + dir.path().string()), std::string_view::npos) << message;
  EXPECT_NE(message.find("断电"), std::string_view::npos) << message;
  EXPECT_EQ(rider_profile::ftp_w(shared.state.profile), 260.0);
  EXPECT_EQ(read_file(dir.path() / "profile.json"), rider_profile::profile_file_text(shared.state.profile));
}

// A disk that holds the profile's flush until the test lets it go.
struct HeldProfileFlush {
  static inline HeldCall gate;
  static int full_sync(int fd) {
    gate.hold_if_armed();
    return system_file_calls().full_sync(fd);
  }
  static const FileCalls& calls() {
    static const FileCalls held = [] {
      FileCalls c = system_file_calls();
      c.full_sync = &HeldProfileFlush::full_sync;
      return c;
    }();
    return held;
  }
};

// The control tick and the sensors take the runtime's lock every period: a
// save that the disk holds keeps it free, shows the old profile meanwhile,
// and a second save waits for the first so that both end in the file.
TEST(ProfileSave, TheDiskHoldsNoLockOfTheRide) {
  TempDir dir;
  app::SharedRideRuntime shared;
  HeldProfileFlush::gate.arm();
  auto first = std::async(std::launch::async, [&] {
    return save_profile(shared, body(R"({"ftp":260})"), dir.path(), HeldProfileFlush::calls());
  });
  HeldProfileFlush::gate.wait_until_entered();
  {
    const std::unique_lock ride(shared.mutex, std::try_to_lock);
    EXPECT_TRUE(ride.owns_lock());
    if (ride.owns_lock()) {
      EXPECT_EQ(shared.state.profile, RiderProfile{});
    }
  }
  std::atomic<pid_t> second_thread = 0;
  auto second = std::async(std::launch::async, [&] {
    second_thread = gettid();
    return save_profile(shared, body(R"({"weight":80})"), dir.path());
  });
  // The second save waits for the first: its thread sleeps on the profile
  // file's lock; a save that took no lock would be through by now.
  ASSERT_TRUE(eventually([&] {
    return second.wait_for(0s) == std::future_status::ready ||
           (second_thread != 0 && thread_waits_in_futex(second_thread));
  }));
  EXPECT_EQ(second.wait_for(0s), std::future_status::timeout) << "the second save did not wait for the first";
  HeldProfileFlush::gate.release();
  ASSERT_TRUE(first.get());
  ASSERT_TRUE(second.get());

  const RiderProfile in_place = app::lock_ride_runtime(shared)->profile;
  EXPECT_EQ(rider_profile::ftp_w(in_place), 260.0);
  EXPECT_EQ(rider_profile::rider_profile_json(in_place).at("weight"), 80.0);
  EXPECT_EQ(read_file(dir.path() / "profile.json"), rider_profile::profile_file_text(in_place));
}

// 1200 rows of 250 W, the first `missing` of them without power.
void write_profile_ride(const std::filesystem::path& path, std::size_t missing, std::int64_t start_ms) {
  std::string text = recorder::ride_csv_file_head();
  for (std::size_t i = 0; i < 1200; ++i) {
    recorder::RideRow row;
    row.timestamp_ms = start_ms + static_cast<std::int64_t>(i) * 1000;
    if (i >= missing) row.power_w = 250.0;
    row.elapsed_s = static_cast<double>(i);
    recorder::append_ride_csv_record(text, row, {});
  }
  ASSERT_TRUE(write_file_atomic(path, text));
}

TEST(ThresholdDetectionRoute, RepliesWithBothEntries) {
  TempDir dir;
  const std::int64_t start = now_unix_ms() - 3 * 3'600'000;
  write_profile_ride(dir.path() / "session-2026-01-01_08-00-00.csv", 0, start);
  auto reply = detect_thresholds(dir.path(), std::nullopt, 90);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  const auto document = nlohmann::json::parse(reply->body.view());
  EXPECT_EQ(document.at("ftp").at("value"), 238.0);
  EXPECT_EQ(document.at("ftp").at("observed"), 250.0);
  EXPECT_EQ(document.at("maxHr"), nullptr);

  // The session being recorded is left out.
  reply = detect_thresholds(dir.path(), "session-2026-01-01_08-00-00", std::nullopt);
  EXPECT_EQ(std::string(reply->body.view()), R"({"ftp":null,"maxHr":null})");

  // 1139 valid samples are not enough.
  write_profile_ride(dir.path() / "session-2026-01-01_08-00-00.csv", 61, start);
  reply = detect_thresholds(dir.path(), std::nullopt, 0);
  EXPECT_EQ(std::string(reply->body.view()), R"({"ftp":null,"maxHr":null})");

  const auto missing = detect_thresholds(dir.path() / "gone", std::nullopt, 90);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().status, 404);
}

TEST(TrainingSuggestionsAfterSave, AppliedOnlyToTheSameSessionWithDetectionOn) {
  auto ride = fresh_ride();
  ride.recorder.session_id = "session-2026-01-01_08-00-00";
  physiology::RideEstimates estimates;
  estimates.ftp = physiology::PhysiologyEstimate{202, 212.6, ride.recorder.session_id, "d"};
  estimates.max_hr = physiology::PhysiologyEstimate{195, 194.6, ride.recorder.session_id, "d"};

  nlohmann::json document = {{"state", "finished"}};
  EXPECT_FALSE(app::apply_training_suggestions(ride, "session-2026-01-02_08-00-00", estimates, document));
  ride.profile.auto_detect_training = false;
  EXPECT_FALSE(app::apply_training_suggestions(ride, ride.recorder.session_id, estimates, document));
  EXPECT_FALSE(document.contains("trainingSuggestions"));
  EXPECT_FALSE(ride.recorder.training_suggestions);

  ride.profile.auto_detect_training = true;
  ASSERT_TRUE(app::apply_training_suggestions(ride, ride.recorder.session_id, estimates, document));
  // ftp 202 does not beat 200 + 3; maxHr 195 beats 190 + 2.
  EXPECT_EQ(document.at("trainingSuggestions").at("ftp"), nullptr);
  EXPECT_EQ(document.at("trainingSuggestions").at("maxHr").at("value"), 195.0);
  ASSERT_TRUE(ride.recorder.training_suggestions);
  EXPECT_EQ(ride.recorder.training_suggestions->ftp, nullptr);
  EXPECT_EQ(ride.recorder.training_suggestions->max_hr.at("observed"), 194.6);
  EXPECT_EQ(ride.profile, RiderProfile{});
}

}  // namespace
}  // namespace torvi::handlers
