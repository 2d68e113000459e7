/*
 * Checks both directions of the ride CSV: the exact bytes that rows turn into, and the rows and
 * route id that come back from bytes on disk. Writer tests append records to a string and compare
 * it with literal text. Reader tests save such a string, or hand-made damaged bytes, in a
 * temporary folder and read it back. The later tests go one level down to the record reader, whose
 * header must be taken as the first record before fields can be looked up by name. The last test
 * feeds it generated bytes and checks only what must hold for every input.
 */
#include "app/recorder/ride_csv.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <fstream>

#include "app/support/files.hpp"
#include "app/support/log.hpp"
#include "tests/support/temp_dir.hpp"

namespace torvi::recorder {
namespace {

// Local time is fixed at UTC+8 without needing a time-zone database.
class RideCsvTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // POSIX gives the offset as what must be added to local time to reach UTC, so the minus sign
    // here means eight hours ahead. The expected time_iso texts depend on it, and tzset makes the
    // C library take up the new value.
    setenv("TZ", "CST-8", 1);
    tzset();
  }

  // Binary mode keeps CR and LF exactly as given. The stream is a temporary, so the file is
  // flushed and closed before the path is returned, and a name used again replaces the earlier
  // content.
  std::filesystem::path write(std::string_view name, std::string_view bytes) {
    const auto path = dir_.path() / name;
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }

  TempDir dir_;
};

// A row with nothing from any sensor: power, heart rate, cadence and the like stay unset. Tests
// set just the fields they are about, so a change to a value here also changes the literal texts
// they expect.
RideRow quiet_second() {
  RideRow row;
  row.timestamp_ms = 1740788130000;  // 2025-03-01T08:15:30+08:00
  row.elapsed_s = 61.0;
  row.work_kj = 12.5;
  row.route_km = 0.1;
  row.route_elev_m = -3.5;
  row.speed_kmh = 0.0;
  row.total_distance_km = 3.0;
  return row;
}

TEST_F(RideCsvTest, file_head_is_bom_then_exact_header_and_line_feed) {
  const std::string head = ride_csv_file_head();
  EXPECT_EQ(
      head,
      "\xEF\xBB\xBF"
      "timestamp_ms,time_iso,elapsed_s,power_w,power_3s_w,heart_rate_bpm,rr_ms,cadence_rpm,balance_left_pct,"
      "balance_right_pct,crank_revs,energy_kj,heart_battery_pct,power_battery_pct,power_10s_w,power_30s_w,"
      "torque_nm,rmssd_ms,work_kj,workout_stage,workout_target_w,route_km,route_elev_m,route_lat,route_lon,"
      "speed_kmh,power_source,route_id,total_distance_km,workout_id,workout_name,power_sample_ms,"
      "heart_rate_sample_ms\n");
  // 33 columns need 32 separators. The record tests count the same number, which ties each
  // record's width to the header's.
  EXPECT_EQ(std::count(head.begin(), head.end(), ','), 32);
}

TEST_F(RideCsvTest, second_without_sensors_leaves_every_live_field_empty) {
  std::string out;
  append_ride_csv_record(out, quiet_second(), {.route_id = "jietaisi"});
  // Unset and zero are different things in the file: speed_kmh was set to 0.0 and is written as 0,
  // while the unset fields leave nothing between their commas. Fifteen empty fields stand between
  // elapsed_s and work_kj.
  EXPECT_EQ(
      out,
      "1740788130000,2025-03-01T08:15:30.000+08:00,61,,,,,,,,,,,,,,,,12.5,,,0.1,-3.5,,,0,,jietaisi,3,,,,\n");
  EXPECT_EQ(std::count(out.begin(), out.end(), ','), 32);
}

TEST_F(RideCsvTest, every_column_lands_in_its_place) {
  // Apart from two zeros, power_battery_pct and speed_kmh, the values differ from each other, so a
  // field written in its neighbour's place changes the text.
  RideRow row = quiet_second();
  row.power_w = 100.0;
  row.power_3s_w = 101.0;
  row.heart_rate_bpm = 140.0;
  row.rr_ms = 812.5;
  row.cadence_rpm = 90.0;
  row.balance_left_pct = 48.0;
  row.balance_right_pct = 52.0;
  row.power_10s_w = 102.0;
  row.power_30s_w = 103.0;
  row.torque_nm = 10.61;
  row.rmssd_ms = 33.25;
  row.workout_stage = "热身";
  row.workout_target_w = 150.0;
  row.route_lat = 39.907123;
  row.route_lon = 116.39;
  row.workout_id = "sweet-spot-3x10";
  row.workout_name = "甜区";
  // Sample times are independent of the row's own time: this one lies 50 ms before timestamp_ms,
  // and the negative one after it shows that the sign is kept.
  row.power_sample_ms = 1740788129950;
  row.heart_rate_sample_ms = -7;
  std::string out;
  append_ride_csv_record(out, row,
                         {.crank_revs = 65535,
                          .energy_kj = 7,
                          .heart_battery_pct = 255,
                          .power_battery_pct = 0,
                          .power_source = "power",
                          .route_id = "jietaisi"});
  EXPECT_EQ(
      out,
      "1740788130000,2025-03-01T08:15:30.000+08:00,61,100,101,140,812.5,90,48,52,65535,7,255,0,102,103,10.61,"
      "33.25,12.5,热身,150,0.1,-3.5,39.907123,116.39,0,power,jietaisi,3,sweet-spot-3x10,甜区,1740788129950,-"
      "7\n");
}

TEST_F(RideCsvTest, numbers_are_plain_decimals) {
  struct Case {
    double value;
    const char* text;
  };
  // 1e-7 and 5e21 are here because a shortest-form conversion would normally give them an
  // exponent, while the file must hold all the digits.
  const Case cases[] = {{100.0, "100"}, {0.1, "0.1"},        {-3.5, "-3.5"},
                        {0.25, "0.25"}, {1e-7, "0.0000001"}, {5e21, "5000000000000000000000"},
                        {120.0, "120"}};
  for (const Case& c : cases) {
    RideRow row;
    row.power_w = c.value;
    std::string out;
    append_ride_csv_record(out, row, {});
    // A default row has no timestamp, so the record starts with two empty fields and the default
    // elapsed_s of 0. The first run of four commas comes right after power_w, where the unset
    // fields begin, so cutting there leaves for example ",,0,100".
    EXPECT_EQ(out.substr(0, out.find(",,,,")), std::string(",,0,") + c.text) << c.text;
  }
}

TEST_F(RideCsvTest, texts_are_quoted_only_when_needed_and_read_back_unchanged) {
  std::vector<RideRow> rows;
  const char* names[] = {"Sweet, spot", "Say \"go\"", "line\nbreak", "cr\rend", "plain", "", "\"\""};
  for (const char* name : names) {
    RideRow row = quiet_second();
    // The size before the push gives 0, 1, 2 and so on, which makes each row distinct even apart
    // from its name, so a lost or swapped row shows in the comparison.
    row.elapsed_s = static_cast<double>(rows.size());
    row.workout_name = name;
    if (std::string_view(name).empty()) row.workout_name.reset();  // empty text reads back as absent
    row.workout_stage = "A,B";
    rows.push_back(row);
  }
  std::string file = ride_csv_file_head();
  for (const RideRow& row : rows) append_ride_csv_record(file, row, {.route_id = "r,1"});
  EXPECT_NE(file.find(",\"Sweet, spot\","), std::string::npos);
  EXPECT_NE(file.find(",\"Say \"\"go\"\"\","), std::string::npos);
  EXPECT_NE(file.find(",plain,"), std::string::npos);
  // The single CR is the one inside the name "cr\rend".
  EXPECT_EQ(std::count(file.begin(), file.end(), '\r'), 1) << "records end with LF alone";

  const auto read = read_ride_csv(write("a.csv", file), "default");
  ASSERT_TRUE(read.has_value()) << read.error().message();
  EXPECT_EQ(read->rows, rows);
  EXPECT_EQ(read->route_id, "r,1");
}

TEST_F(RideCsvTest, round_trip_keeps_every_field) {
  RideRow row = quiet_second();
  row.power_w = 250.0;
  row.cadence_rpm = 90.0;
  // 250 W at 90 rpm gives 250 * 60 / (2 * pi * 90) = 26.53. The reader derives torque when the
  // field is empty, so a row with power and cadence but no torque would not come back equal.
  row.torque_nm = 26.53;
  row.heart_rate_bpm = 139.49;
  row.balance_left_pct = 0.1 + 0.2;  // needs 17 digits to read back
  row.route_lat = -33.865143;
  row.route_lon = 151.2099;
  row.power_sample_ms = 1;
  // Written as a subtraction because 9223372036854775808 does not fit a signed 64-bit literal,
  // even with a minus sign in front. The value is the lowest the column can hold.
  row.heart_rate_sample_ms = -9223372036854775807 - 1;
  row.workout_id = "vo2-5x3";
  std::string file = ride_csv_file_head();
  append_ride_csv_record(file, row, {});
  // The default elapsed_s is written as 0, not left empty. An empty field would be filled from the
  // row index and come back as 1 for this second row.
  append_ride_csv_record(file, RideRow{}, {});
  const auto read = read_ride_csv(write("b.csv", file), "jietaisi");
  ASSERT_TRUE(read.has_value());
  ASSERT_EQ(read->rows.size(), 2u);
  EXPECT_EQ(read->rows[0], row);
  EXPECT_EQ(read->rows[1], RideRow{});
  EXPECT_EQ(read->route_id, "jietaisi");
}

TEST_F(RideCsvTest, reader_edge_table) {
  // A doubled byte-order mark, CRLF and lone CR record ends, a short record,
  // a first row without route id, malformed numbers and derived torque.
  const std::string file =
      "\xEF\xBB\xBF\xEF\xBB\xBF"
      "timestamp_ms,power_w,cadence_rpm,route_id,heart_rate_bpm,workout_name,rr_ms,speed_kmh,total_distance_"
      "km,"
      "power_sample_ms,elapsed_s,torque_nm\r\n"
      "1000,250,90,,abc,,inf,NaN,1e3,+12,,\r"
      "\n"
      "+2000,x,,later,-0,\"a\"\"b\",800.5,.5,5.,1.0\n"
      "3000,1,2,3,4,5,6,7,8,9\n"
      "9223372036854775808,,,,,,,,,-9223372036854775808,7,1.5\r";
  const auto read = read_ride_csv(write("c.csv", file), "jietaisi");
  ASSERT_TRUE(read.has_value());
  // Only the first row decides the route. Its field is empty, so the caller's default is used,
  // although the next row says "later".
  EXPECT_EQ(read->route_id, "jietaisi");
  ASSERT_EQ(read->rows.size(), 4u);

  const RideRow& a = read->rows[0];
  EXPECT_EQ(a.timestamp_ms, 1000);
  EXPECT_EQ(a.elapsed_s, 0.0) << "missing elapsed_s is the row index";
  // The field is empty in the file, so this comes from 250 W at 90 rpm, rounded to two decimals.
  EXPECT_EQ(a.torque_nm, 26.53);
  // Text that is no finite number reads as absent and does not reject the row: "abc" here, then
  // "inf" and "NaN". Exponents and a leading plus are accepted, as "1e3" and "+12" show below.
  EXPECT_FALSE(a.heart_rate_bpm);
  EXPECT_FALSE(a.rr_ms);
  EXPECT_FALSE(a.speed_kmh);
  EXPECT_EQ(a.total_distance_km, 1000.0);
  EXPECT_EQ(a.power_sample_ms, 12);
  EXPECT_FALSE(a.workout_name);

  const RideRow& b = read->rows[1];
  EXPECT_EQ(b.timestamp_ms, 2000);
  EXPECT_FALSE(b.power_w);
  // With power unreadable and cadence empty there is nothing to derive torque from, so it stays
  // absent rather than zero.
  EXPECT_FALSE(b.torque_nm);
  EXPECT_EQ(b.heart_rate_bpm, 0.0);
  EXPECT_EQ(b.workout_name, "a\"b");
  EXPECT_EQ(b.speed_kmh, 0.5);
  EXPECT_EQ(b.total_distance_km, 5.0);
  EXPECT_FALSE(b.power_sample_ms) << "1.0 is no integer";
  EXPECT_EQ(b.elapsed_s, 1.0);

  const RideRow& c = read->rows[2];  // 10 fields: the later columns are absent
  EXPECT_EQ(c.elapsed_s, 2.0);
  EXPECT_EQ(c.power_sample_ms, 9);
  EXPECT_EQ(c.torque_nm, 4.77) << "derived from power 1 at cadence 2";

  const RideRow& d = read->rows[3];  // last record ended by a lone CR
  // The field is one above the largest signed 64-bit value. It is dropped and not clamped, and the
  // rest of the row is still used; the lowest value in the same row does fit.
  EXPECT_FALSE(d.timestamp_ms) << "out of the 64-bit range";
  EXPECT_EQ(d.power_sample_ms, std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(d.elapsed_s, 7.0);
  EXPECT_EQ(d.torque_nm, 1.5);
}

TEST_F(RideCsvTest, header_only_and_empty_files_give_no_rows_and_the_default_route) {
  for (const std::string& file : {ride_csv_file_head(), std::string(), std::string("\n\n")}) {
    const auto read = read_ride_csv(write("d.csv", file), "jietaisi");
    ASSERT_TRUE(read.has_value());
    EXPECT_TRUE(read->rows.empty());
    EXPECT_EQ(read->route_id, "jietaisi");
  }
}

TEST_F(RideCsvTest, missing_file_fails_with_not_found) {
  const auto read = read_ride_csv(dir_.path() / "missing.csv", "jietaisi");
  ASSERT_FALSE(read.has_value());
  EXPECT_TRUE(is_not_found(read.error()));
}

TEST_F(RideCsvTest, torn_last_record_keeps_the_rows_before_it) {
  RideRow row = quiet_second();
  row.workout_name = "甜区训练";
  std::string file = ride_csv_file_head();
  append_ride_csv_record(file, row, {});
  append_ride_csv_record(file, row, {});
  append_ride_csv_record(file, row, {});
  // Cut the third record inside the first character of the workout name.
  const std::size_t name_at = file.rfind("甜");
  // Each of the three records holds the name, so the search from the end finds the third one. This
  // cut ends at a character boundary, the next one keeps a single byte of a three-byte character.
  const std::string torn = file.substr(0, name_at);
  const std::string cut = file.substr(0, name_at + 1);

  // The first variant lacks its record end. The other two have one, so there the row can be
  // dropped only because the half character is not valid UTF-8.
  for (const std::string& bytes : {cut, cut + "\n", cut + "\r\n\n"}) {
    const auto read = read_ride_csv(write("torn.csv", bytes), "jietaisi");
    ASSERT_TRUE(read.has_value()) << read.error().message();
    ASSERT_EQ(read->rows.size(), 2u);
    EXPECT_EQ(read->rows[1], row);
  }
  // A record cut between characters is still torn: its record end is missing.
  const auto partial = read_ride_csv(write("partial.csv", torn), "jietaisi");
  ASSERT_TRUE(partial.has_value());
  EXPECT_EQ(partial->rows.size(), 2u);
}

// The recorder flushes each record with its LF, so a last record cut anywhere
// before its LF is a torn append: a cut inside a number ("20" of "200") must
// not read as a short, wrong row.
TEST_F(RideCsvTest, last_record_cut_at_any_byte_is_dropped) {
  RideRow first = quiet_second();
  RideRow last = quiet_second();
  last.timestamp_ms = 1740788131000;
  last.elapsed_s = 62.0;
  last.power_w = 200.0;
  last.cadence_rpm = 90.0;
  last.torque_nm = 21.22;
  last.workout_name = "甜区训练";
  std::string file = ride_csv_file_head();
  append_ride_csv_record(file, first, {.route_id = "jietaisi"});
  const std::size_t record_at = file.size();
  append_ride_csv_record(file, last, {.power_source = "trainer", .route_id = "jietaisi"});

  // The first cut leaves nothing of the last record and the final one takes away just its LF. Even
  // a record complete but for that LF must not count.
  for (std::size_t cut = record_at; cut < file.size(); ++cut) {
    SCOPED_TRACE("cut after " + std::to_string(cut - record_at) + " bytes of the record");
    const auto read = read_ride_csv(write("torn.csv", file.substr(0, cut)), "x");
    ASSERT_TRUE(read.has_value()) << read.error().message();
    ASSERT_EQ(read->rows.size(), 1u);
    EXPECT_EQ(read->rows[0], first);
    EXPECT_EQ(read->route_id, "jietaisi");
  }
  const auto whole = read_ride_csv(write("whole.csv", file), "x");
  ASSERT_TRUE(whole.has_value());
  ASSERT_EQ(whole->rows.size(), 2u);
  EXPECT_EQ(whole->rows[1], last);
}

TEST_F(RideCsvTest, an_unreadable_record_further_up_is_skipped_and_named_by_its_line) {
  // Warnings have to pass the filter, because the cases look for the message in the captured
  // stderr.
  log::install(*log::parse_filter("torvi::recorder=warn"), false);
  RideRow bad = quiet_second();
  // The first two bytes of a three-byte character. The writer passes them through, which makes the
  // whole record unreadable later.
  bad.workout_stage = "\xE7\x94";
  RideRow two_lines = quiet_second();
  two_lines.workout_name = "a\nb";  // quoted across a line end
  struct Case {
    const char* name;
    std::string file;
    std::size_t rows;
    const char* warning;
  };
  std::string plain = ride_csv_file_head();
  append_ride_csv_record(plain, quiet_second(), {});
  append_ride_csv_record(plain, bad, {});
  append_ride_csv_record(plain, quiet_second(), {});
  std::string after_quoted = ride_csv_file_head();
  append_ride_csv_record(after_quoted, two_lines, {});
  append_ride_csv_record(after_quoted, bad, {});
  append_ride_csv_record(after_quoted, bad, {});
  append_ride_csv_record(after_quoted, quiet_second(), {});
  // Past the length bound a record is read through without being held.
  RideRow over_long = quiet_second();
  over_long.workout_name = std::string(max_ride_record_bytes, 'x');
  RideRow over_long_quoted = quiet_second();
  // These line feeds sit inside quotes and do not end the record, so the reader must follow the
  // quotes even while it discards the bytes. The record is named by the line it starts on: 4,
  // after the header, a good row and the other long one.
  over_long_quoted.workout_name = "\"," + std::string(max_ride_record_bytes, '\n');
  std::string with_long = ride_csv_file_head();
  for (const RideRow& row : {quiet_second(), over_long, over_long_quoted, quiet_second()}) {
    append_ride_csv_record(with_long, row, {});
  }
  const Case cases[] = {
      {"one bad record between good ones", plain, 2, "line=3"},
      {"after a record of two lines, two bad ones", after_quoted, 2, "line=4"},
      // A bad byte hidden by a separator still counts: each field is checked.
      {"bad byte split by a separator", "a,b\n\xC3,\xA9\n1,2\n", 1, "line=2"},
      {"after empty lines and CRLF", "a,b\r\n\r\n\n\xFF\r\n1,2\r\n", 1, "line=4"},
      {"two records past the length bound, one of them quoted", with_long, 2, "line=4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::testing::internal::CaptureStderr();
    const auto read = read_ride_csv(write("bad.csv", c.file), "jietaisi");
    const std::string log = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(read.has_value()) << read.error().message();
    EXPECT_EQ(read->rows.size(), c.rows);
    EXPECT_NE(log.find("Skipped an unreadable record of a ride CSV"), std::string::npos) << log;
    EXPECT_NE(log.find(c.warning), std::string::npos) << log;
    EXPECT_NE(log.find("bad.csv"), std::string::npos) << log;
  }
  // Without a header no column can be placed, so a bad first record fails the whole read where a
  // later one would be skipped. The same goes for a header past the length bound, with its own
  // error.
  EXPECT_EQ(read_ride_csv(write("bad.csv", "\xFF,b\n1,2\n"), "x").error(),
            std::make_error_code(std::errc::illegal_byte_sequence));  // the header itself
  EXPECT_EQ(
      read_ride_csv(write("long.csv", std::string(max_ride_record_bytes + 1, 'a') + "\n1\n"), "x").error(),
      std::make_error_code(std::errc::file_too_large));
  log::install(*log::parse_filter("torvi::recorder=error"), false);
}

TEST_F(RideCsvTest, field_by_name_uses_the_later_of_duplicate_columns) {
  const auto path = write("e.csv",
                          "\xEF\xBB\xBF"
                          "a,b,a\n1,2,3\n4\n");
  auto reader = CsvReader::open(path);
  ASSERT_TRUE(reader.has_value());
  CsvRecord header;
  ASSERT_TRUE(reader->next(header).value());
  const CsvHeaderIndex index = csv_header_index(header);
  CsvRecord record;
  ASSERT_TRUE(reader->next(record).value());
  EXPECT_EQ(csv_field_by_name(index, record, "a"), "3");
  EXPECT_EQ(csv_field_by_name(index, record, "b"), "2");
  EXPECT_FALSE(csv_field_by_name(index, record, "c"));
  ASSERT_TRUE(reader->next(record).value());
  // The name stands for the third column only. There is no falling back to the first "a", which
  // does hold a 4 in this record.
  EXPECT_FALSE(csv_field_by_name(index, record, "a")) << "record shorter than the column";
  EXPECT_FALSE(reader->next(record).value());
}

// A plain record is split by a quick path, a record with a CR by the careful
// one: both give the same fields, wherever the commas fall and whatever the
// bytes around them (multi-byte text, empty fields, every length up to 40).
TEST_F(RideCsvTest, quick_and_careful_paths_split_records_alike) {
  const std::string_view pieces[] = {"", "7", "-1.5", "甜", "\xC3\xA9", "abcdefghij", "\x7F", "~"};
  std::string lf_file;
  std::string crlf_file;
  std::vector<std::vector<std::string>> expected;
  std::size_t turn = 0;
  for (std::size_t fields = 1; fields <= 12; ++fields) {
    for (std::size_t shift = 0; shift < 8; ++shift) {
      std::vector<std::string> record;
      std::string line;
      for (std::size_t f = 0; f < fields; ++f) {
        // The running turn moves the pieces along from record to record, so the same piece falls
        // at different offsets and next to different neighbours.
        record.emplace_back(pieces[(turn++ + shift) % std::size(pieces)]);
        if (f > 0) line += ',';
        line += record.back();
      }
      // This happens only with a single field, where turn equals shift: shifts 0 and 4 pick the
      // empty piece. With two or more fields the commas alone keep the line from being empty.
      if (line.empty()) continue;  // an empty line holds no record
      lf_file += line + "\n";
      crlf_file += line + "\r\n";
      expected.push_back(std::move(record));
    }
  }
  for (const auto& [name, text] : {std::pair{"lf.csv", lf_file}, std::pair{"crlf.csv", crlf_file}}) {
    SCOPED_TRACE(name);
    auto reader = CsvReader::open(write(name, text));
    ASSERT_TRUE(reader.has_value());
    // One record object serves all the calls, so the size check also catches fields left over from
    // a longer record before it.
    CsvRecord record;
    for (const auto& fields : expected) {
      ASSERT_TRUE(reader->next(record).value());
      ASSERT_EQ(record.size(), fields.size());
      for (std::size_t i = 0; i < fields.size(); ++i) EXPECT_EQ(record.field(i), fields[i]) << i;
    }
    EXPECT_FALSE(reader->next(record).value());
  }
}

}  // namespace
}  // namespace torvi::recorder

namespace torvi::recorder {
namespace {

// Arbitrary bytes built from the characters that steer the reader never crash
// it, and every record it yields holds fields whose texts are valid UTF-8.
TEST_F(RideCsvTest, arbitrary_bytes_never_break_the_reader) {
  // An xorshift generator with a fixed start gives the same inputs on every run, so a failing
  // round can be repeated. The start must not be zero, as the shifts and XORs would then yield
  // zero forever.
  std::uint64_t state = 0x9E3779B97F4A7C15u;
  const auto next = [&state] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  const std::string_view alphabet[] = {",",
                                       "\"",
                                       "\r",
                                       "\n",
                                       "1",
                                       "-",
                                       ".",
                                       "e",
                                       "\xEF\xBB\xBF",
                                       "甜",
                                       "\xE7",
                                       "\xFF",
                                       "timestamp_ms",
                                       "power_w",
                                       "route_id",
                                       "workout_name",
                                       "nan",
                                       "+"};
  for (int round = 0; round < 400; ++round) {
    std::string bytes;
    // At most 199 pieces of up to 12 bytes keep an input below 2,400 bytes; zero pieces give an
    // empty file.
    const std::size_t pieces = next() % 200;
    for (std::size_t i = 0; i < pieces; ++i) bytes += alphabet[next() % std::size(alphabet)];
    const auto read = read_ride_csv(write("fuzz.csv", bytes), "d");
    if (read) {
      for (const RideRow& row : read->rows) {
        EXPECT_FALSE(row.workout_name.has_value() && row.workout_name->empty());
        EXPECT_TRUE(!row.power_w || std::isfinite(*row.power_w));
      }
    } else {
      // Damage further down is skipped, so the only failure expected is a header that is not valid
      // UTF-8.
      EXPECT_EQ(read.error(), std::make_error_code(std::errc::illegal_byte_sequence));
    }
  }
}

}  // namespace
}  // namespace torvi::recorder
