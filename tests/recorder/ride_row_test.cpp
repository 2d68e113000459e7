/*
 * Pins down the text forms a ride recording relies on: session ids and file names, UTC and local
 * timestamps, and the JSON object for one row. The time tests set TZ for the whole process and
 * call tzset so that the C library rereads it. The setting outlasts the test, so a test that
 * expects an exact local time chooses its own zone first.
 */
#include "app/recorder/ride_row.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <limits>

#include "app/support/json_text.hpp"
#include "app/support/time_text.hpp"

namespace torvi::recorder {
namespace {

TEST(SessionId, accepts_only_the_exact_27_character_form) {
  EXPECT_TRUE(is_session_id("session-2025-03-01_08-15-30"));
  // The first three are 26, 26 and 28 characters long. The next four keep the length at 27 and
  // have one wrong letter, separator or digit, so a length check alone would let them through.
  for (const char* text :
       {"session-2025-3-01_08-15-30", "session-2025-03-01_08-15-3", "session-2025-03-01_08-15-300",
        "Session-2025-03-01_08-15-30", "session-2025-03-01-08-15-30", "session-2025_03-01_08-15-30",
        "session-2025-03-01_08-15-3a", ""}) {
    EXPECT_FALSE(is_session_id(text)) << text;
  }
}

TEST(SessionId, recording_file_names_take_three_extensions) {
  for (const char* name : {"session-2025-03-01_08-15-30.csv", "session-2025-03-01_08-15-30.gpx",
                           "session-2025-03-01_08-15-30.jsonl"}) {
    EXPECT_TRUE(is_recording_file_name(name)) << name;
  }
  // The whole name must match: the extension is case-sensitive and may appear once, and a
  // directory part in front of the id is refused.
  for (const char* name : {"session-2025-03-01_08-15-30.fit", "session-2025-03-01_08-15-30.CSV",
                           "session-2025-03-01_08-15-30", "session-2025-03-01_08-15-30.csv.csv",
                           "../session-2025-03-01_08-15-30.csv", "session-2025-03-01_08-15-30."}) {
    EXPECT_FALSE(is_recording_file_name(name)) << name;
  }
  EXPECT_EQ(session_file_name("session-2025-03-01_08-15-30", "jsonl"), "session-2025-03-01_08-15-30.jsonl");
}

TEST(SessionId, trim_csv_suffix_removes_every_trailing_csv) {
  EXPECT_EQ(trim_csv_suffix("a.csv"), "a");
  EXPECT_EQ(trim_csv_suffix("a.csv.csv"), "a");
  EXPECT_EQ(trim_csv_suffix("a"), "a");
  EXPECT_EQ(trim_csv_suffix("acsv"), "acsv");
  EXPECT_EQ(trim_csv_suffix(".csv"), "");
}

TEST(SessionId, is_named_by_local_start_time) {
  // POSIX offsets count westward, so CST-8 means eight hours ahead of UTC. The instant is
  // 00:15:30.999 UTC, hence 08:15:30 local; the milliseconds are dropped, not rounded up to 31.
  setenv("TZ", "CST-8", 1);
  tzset();
  EXPECT_EQ(session_id_for(1740788130999), "session-2025-03-01_08-15-30");
}

TEST(TimeText, utc_and_local_forms) {
  setenv("TZ", "CST-8", 1);
  tzset();
  EXPECT_EQ(format_utc_rfc3339_ms(0), "1970-01-01T00:00:00.000Z");
  // Instants before 1970 need division that rounds down: -1 ms is second -1 plus 999 ms, where
  // truncation would give second 0 and -1 ms.
  EXPECT_EQ(format_utc_rfc3339_ms(-1), "1969-12-31T23:59:59.999Z");
  EXPECT_EQ(format_utc_rfc3339_ms(1740788130042), "2025-03-01T00:15:30.042Z");
  EXPECT_EQ(format_utc_rfc3339_ms(951782400000), "2000-02-29T00:00:00.000Z");
  // This and the next check are the two ends of the four-digit years; one millisecond past the
  // upper end counts as out of range in the next test.
  EXPECT_EQ(format_utc_rfc3339_ms(-62167219200000), "0000-01-01T00:00:00.000Z");
  EXPECT_EQ(format_utc_rfc3339_ms(253402300799999), "9999-12-31T23:59:59.999Z");
  EXPECT_EQ(format_local_rfc3339_ms(1740788130042), "2025-03-01T08:15:30.042+08:00");
  setenv("TZ", "UTC0", 1);
  tzset();
  EXPECT_EQ(format_local_rfc3339_ms(0), "1970-01-01T00:00:00.000+00:00");
  setenv("TZ", "NST+3:30", 1);
  tzset();
  EXPECT_EQ(format_local_rfc3339_ms(0), "1969-12-31T20:30:00.000-03:30");
}

TEST(TimeText, out_of_range_instants_become_the_current_time) {
  // Only the year is compared, because the clock moves on between the calls.
  const std::string year = format_utc_rfc3339_ms(now_unix_ms()).substr(0, 4);
  for (std::int64_t ms : {std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int64_t>::min(),
                          std::int64_t{253402300800000}}) {
    EXPECT_EQ(format_utc_rfc3339_ms(ms).substr(0, 4), year);
    EXPECT_EQ(format_local_rfc3339_ms(ms).substr(0, 4), year);
  }
}

TEST(RideRowsJson, every_object_has_24_keys_with_nulls_for_absent_values) {
  RideRow full;
  full.elapsed_s = 3.0;
  full.timestamp_ms = 1740788130000;
  full.power_w = 250.0;
  full.heart_rate_bpm = std::nan("");
  full.workout_stage = "主训练";
  // Has no key of its own in the JSON, so the count stays at 24 with it set.
  full.power_sample_ms = 5;
  std::string text = "[";
  {
    TextOut out(text);
    append_ride_row_json(out, full);
    out += ',';
    append_ride_row_json(out, RideRow{});
    out += ']';
    // Flushed before the parse below reads the string.
    out.flush();
  }
  const auto json = nlohmann::json::parse(text);
  ASSERT_EQ(json.size(), 2u);
  EXPECT_EQ(json[0].size(), 24u);
  EXPECT_EQ(json[0]["t"], 3.0);
  EXPECT_TRUE(json[0]["ts"].is_number_integer());
  EXPECT_EQ(json[0]["ts"], 1740788130000);
  EXPECT_EQ(json[0]["w"], 250.0);
  EXPECT_TRUE(json[0]["hr"].is_null()) << "not finite";
  EXPECT_EQ(json[0]["stage"], "主训练");
  EXPECT_TRUE(json[1]["ts"].is_null());
  EXPECT_EQ(json[1].size(), 24u);
  for (const char* key :
       {"t",       "ts",        "w",           "w3",    "w10",  "w30",    "hr",      "rr",
        "rmssd",   "cad",       "tq",          "bl",    "br",   "workKj", "targetW", "km",
        "totalKm", "workoutId", "workoutName", "stage", "elev", "lat",    "lon",     "speedKmh"}) {
    EXPECT_TRUE(json[1].contains(key)) << key;
  }
  // The library keeps object keys sorted, so parsing and writing again gives the same bytes only
  // if the row writer used that order, spacing and number format.
  EXPECT_EQ(text, compact_json(json)) << "keys ascending, as the library writes them";
}

}  // namespace
}  // namespace torvi::recorder
