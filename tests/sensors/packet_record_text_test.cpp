// The exact raw-log line of every kind of notification. The recorder appends
// these texts to the ride's JSON-lines file unchanged, so any byte that moves
// here changes stored rides: keys in ascending order, whole floats with ".0",
// integers without, strings escaped (invalid UTF-8 replaced) as the JSON
// writer does everywhere else. The events run in order on one state, so
// cadence, 3-second power and RMSSD come from the packets before them.
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/sensors/sensor_state.hpp"
#include "app/support/strict_json.hpp"
#include "app/support/time_text.hpp"

namespace torvi::sensors {
namespace {

// The ms base of the rows' times. The expected lines hold "ts" as finished digits, so another base
// here means rewriting "ts" in each row that counts from it; the "iso" text follows by itself
// through the "@".
constexpr std::int64_t record_t0 = 1'765'000'000'000;
// These two UUIDs stay at full length in a record, while the heart row's
// 0000180d-0000-1000-8000-00805f9b34fb is logged as the short "180d": only UUIDs built on the
// Bluetooth base have a short form.
constexpr const char* record_fec_service = "6e40fec1-b5a3-f393-e0a9-e50e24dcca9e";
constexpr const char* record_fec_notify = "6e40fec2-b5a3-f393-e0a9-e50e24dcca9e";

// One notification and the line it must write. Rows are filled by position, so the order of the
// fields is part of the table. Each row is also a step in a sequence: moving, adding or dropping
// one can change the power3s, cadenceRpm or rmssd expected further down for the same slot.
struct RecordCase {
  // Has to be a slot name that parse_slot_name knows, since the bytes test below dereferences its
  // result without a check.
  const char* sensor;
  const char* service;
  const char* characteristic;
  // The payload as text, which comes back in "rawHex" with its letter case kept: "1e48..." and
  // "1E48..." decode alike but write different lines. Text that is not hex at all still gives a
  // record, with "decoded" null.
  const char* data;
  // Receive time in ms, by which the state measures the age of its samples. The times of a slot
  // rise from row to row until the last heart row steps back to -1500; samples stamped later than
  // now still count, so that row shows the rmssd of 22.8 reached before it.
  std::int64_t at;
  const char* expected;  // "@" stands for the local time text of `at`
};

// Trainer FE-C (power, absent power, speed, bad checksum), indoor bike data,
// heart rate with RR and energy, cycling power with every optional field,
// CSC, power vectors, battery levels and strings that need escaping.
// clang-format off
const RecordCase record_cases[] = {
    {"trainer", record_fec_service, record_fec_notify, "A4094E0519005A0000FA30006F", record_t0,
     R"({"characteristic":"6e40fec2-b5a3-f393-e0a9-e50e24dcca9e","decoded":{"cadence":90,"page":25,"power3s":250.0,"watts":250},"iso":"@","rawHex":"A4094E0519005A0000FA30006F","sensor":"trainer","service":"6e40fec1-b5a3-f393-e0a9-e50e24dcca9e","ts":1765000000000})"},
    {"trainer", record_fec_service, record_fec_notify, "A4094E0519005A0000FFFF00A5", record_t0 + 250,
     R"({"characteristic":"6e40fec2-b5a3-f393-e0a9-e50e24dcca9e","decoded":{"cadence":90,"page":25,"watts":null},"iso":"@","rawHex":"A4094E0519005A0000FFFF00A5","sensor":"trainer","service":"6e40fec1-b5a3-f393-e0a9-e50e24dcca9e","ts":1765000000250})"},
    {"trainer", record_fec_service, record_fec_notify, "A4094E05101900001027FF2403", record_t0 + 500,
     R"({"characteristic":"6e40fec2-b5a3-f393-e0a9-e50e24dcca9e","decoded":{"page":16,"trainerSpeedKmh":36.0},"iso":"@","rawHex":"A4094E05101900001027FF2403","sensor":"trainer","service":"6e40fec1-b5a3-f393-e0a9-e50e24dcca9e","ts":1765000000500})"},
    {"trainer", record_fec_service, record_fec_notify, "A4094E0519005A0000FA300070", record_t0 + 750,
     R"({"characteristic":"6e40fec2-b5a3-f393-e0a9-e50e24dcca9e","decoded":null,"iso":"@","rawHex":"A4094E0519005A0000FA300070","sensor":"trainer","service":"6e40fec1-b5a3-f393-e0a9-e50e24dcca9e","ts":1765000000750})"},
    {"trainer", record_fec_service, record_fec_notify, "A4094E0519005A0000FB30006E", record_t0 + 1000,
     R"({"characteristic":"6e40fec2-b5a3-f393-e0a9-e50e24dcca9e","decoded":{"cadence":90,"page":25,"power3s":251.0,"watts":251},"iso":"@","rawHex":"A4094E0519005A0000FB30006E","sensor":"trainer","service":"6e40fec1-b5a3-f393-e0a9-e50e24dcca9e","ts":1765000001000})"},
    {"trainer", "1826", "2ad2", "4400E803B400FA00", record_t0 + 1250,
     R"({"characteristic":"2ad2","decoded":{"cadence":90.0,"trainerSpeedKmh":10.0,"watts":250},"iso":"@","rawHex":"4400E803B400FA00","sensor":"trainer","service":"1826","ts":1765000001250})"},
    {"trainer", "1826", "2ad2", "4500B400FB00", record_t0 + 1500,
     R"({"characteristic":"2ad2","decoded":{"cadence":90.0,"trainerSpeedKmh":null,"watts":251},"iso":"@","rawHex":"4500B400FB00","sensor":"trainer","service":"1826","ts":1765000001500})"},
    {"heart", "0000180d-0000-1000-8000-00805f9b34fb", "00002a37-0000-1000-8000-00805f9b34fb", "1E483412400360035003", record_t0,
     R"({"characteristic":"2a37","decoded":{"bpm":72,"contact":true,"energy":4660,"flags":30,"rmssd":null,"rr":[812.5,843.75,828.125]},"iso":"@","rawHex":"1E483412400360035003","sensor":"heart","service":"180d","ts":1765000000000})"},
    {"heart", "180d", "2a37", "1E483412400360035003", record_t0 + 1000,
     R"({"characteristic":"2a37","decoded":{"bpm":72,"contact":true,"energy":4660,"flags":30,"rmssd":23.2,"rr":[812.5,843.75,828.125]},"iso":"@","rawHex":"1E483412400360035003","sensor":"heart","service":"180d","ts":1765000001000})"},
    {"heart", "180d", "2a37", "1e483412400360035003", record_t0 + 2000,
     R"({"characteristic":"2a37","decoded":{"bpm":72,"contact":true,"energy":4660,"flags":30,"rmssd":22.8,"rr":[812.5,843.75,828.125]},"iso":"@","rawHex":"1e483412400360035003","sensor":"heart","service":"180d","ts":1765000002000})"},
    {"heart", "180d", "2a37", "019600", record_t0 + 3000,
     R"({"characteristic":"2a37","decoded":{"bpm":150,"contact":null,"energy":null,"flags":1,"rmssd":22.8,"rr":null},"iso":"@","rawHex":"019600","sensor":"heart","service":"180d","ts":1765000003000})"},
    {"heart", "180d", "2a37", "0", record_t0 + 3500,
     R"({"characteristic":"2a37","decoded":null,"iso":"@","rawHex":"0","sensor":"heart","service":"180d","ts":1765000003500})"},
    {"power", "1818", "2a63", "5F1FFBFF652301452301000008" "2C0188FFB4E0100F00C300D204", record_t0,
     R"({"characteristic":"2a63","decoded":{"angleRange":[180,270],"balance":50.5,"balanceLeft":50.5,"balanceRight":49.5,"bottomAngle":195,"cadenceRpm":null,"crankRevs":null,"crankTick":null,"energy":1234,"flags":8031,"forceRange":[300,-120],"offset":true,"power3s":-5.0,"referenceLeft":true,"topAngle":15,"torque":9.09375,"torqueCrank":true,"torqueRange":null,"watts":-5,"wheelRevs":74565,"wheelTick":2048},"iso":"@","rawHex":"5F1FFBFF6523014523010000082C0188FFB4E0100F00C300D204","sensor":"power","service":"1818","ts":1765000000000})"},
    {"power", "1818", "2a63", "2000FA000A000000", record_t0 + 500,
     R"({"characteristic":"2a63","decoded":{"angleRange":null,"balance":null,"balanceLeft":null,"balanceRight":null,"bottomAngle":null,"cadenceRpm":null,"crankRevs":10,"crankTick":0,"energy":null,"flags":32,"forceRange":null,"offset":false,"power3s":123.0,"referenceLeft":null,"topAngle":null,"torque":null,"torqueCrank":null,"torqueRange":null,"watts":250,"wheelRevs":null,"wheelTick":null},"iso":"@","rawHex":"2000FA000A000000","sensor":"power","service":"1818","ts":1765000000500})"},
    {"power", "1818", "2a63", "A000FA00140000185000F0FF", record_t0 + 1500,
     R"({"characteristic":"2a63","decoded":{"angleRange":null,"balance":null,"balanceLeft":null,"balanceRight":null,"bottomAngle":null,"cadenceRpm":100.0,"crankRevs":20,"crankTick":6144,"energy":null,"flags":160,"forceRange":null,"offset":false,"power3s":165.0,"referenceLeft":null,"topAngle":null,"torque":null,"torqueCrank":null,"torqueRange":[2.5,-0.5],"watts":250,"wheelRevs":null,"wheelTick":null},"iso":"@","rawHex":"A000FA00140000185000F0FF","sensor":"power","service":"1818","ts":1765000001500})"},
    {"power", "1818", "2a63", "2308C800640A0000000700", record_t0 + 2000,
     R"({"characteristic":"2a63","decoded":{"angleRange":null,"balance":50.0,"balanceLeft":50.0,"balanceRight":50.0,"bottomAngle":null,"cadenceRpm":100.0,"crankRevs":10,"crankTick":0,"energy":7,"flags":2083,"forceRange":null,"offset":false,"power3s":174.0,"referenceLeft":true,"topAngle":null,"torque":null,"torqueCrank":null,"torqueRange":null,"watts":200,"wheelRevs":null,"wheelTick":null},"iso":"@","rawHex":"2308C800640A0000000700","sensor":"power","service":"1818","ts":1765000002000})"},
    {"cadence", "1816", "2a5b", "0364000000000000000000", record_t0,
     R"({"characteristic":"2a5b","decoded":{"cadenceRpm":null,"crankRevs":0,"crankTick":0,"flags":3,"wheelRevs":100,"wheelTick":0},"iso":"@","rawHex":"0364000000000000000000","sensor":"cadence","service":"1816","ts":1765000000000})"},
    {"cadence", "1816", "2a5b", "036A00000000040A000018", record_t0 + 1000,
     R"({"characteristic":"2a5b","decoded":{"cadenceRpm":100.0,"crankRevs":10,"crankTick":6144,"flags":3,"wheelRevs":106,"wheelTick":1024},"iso":"@","rawHex":"036A00000000040A000018","sensor":"cadence","service":"1816","ts":1765000001000})"},
    {"power", "1816", "2a5b", "0201000010", record_t0 + 2500,
     R"({"characteristic":"2a5b","decoded":{"cadenceRpm":null,"crankRevs":1,"crankTick":4096,"flags":2,"wheelRevs":null,"wheelTick":null},"iso":"@","rawHex":"0201000010","sensor":"power","service":"1816","ts":1765000002500})"},
    {"power", "1818", "2a64", "1C4000C0FF", record_t0 + 2600,
     "{\"characteristic\":\"2a64\",\"decoded\":{\"crankRevs\":null,\"crankTick\":null,\"direction\":\"\345\210\207\345\220\221\",\"firstAngle\":null,\"flags\":28,\"magnitudes\":[2.0,-2.0],\"unit\":\"N\302\267m\"},\"iso\":\"@\",\"rawHex\":\"1C4000C0FF\",\"sensor\":\"power\",\"service\":\"1818\",\"ts\":1765000002600}"},
    {"power", "1818", "2a64", "04E803", record_t0 + 2700,
     "{\"characteristic\":\"2a64\",\"decoded\":{\"crankRevs\":null,\"crankTick\":null,\"direction\":\"\346\234\252\347\237\245\",\"firstAngle\":null,\"flags\":4,\"magnitudes\":[1000],\"unit\":\"N\"},\"iso\":\"@\",\"rawHex\":\"04E803\",\"sensor\":\"power\",\"service\":\"1818\",\"ts\":1765000002700}"},
    {"power", "1818", "2a64", "230A0000045A00", record_t0 + 2800,
     "{\"characteristic\":\"2a64\",\"decoded\":{\"crankRevs\":10,\"crankTick\":1024,\"direction\":\"\345\276\204\345\220\221\",\"firstAngle\":90,\"flags\":35,\"magnitudes\":null,\"unit\":null},\"iso\":\"@\",\"rawHex\":\"230A0000045A00\",\"sensor\":\"power\",\"service\":\"1818\",\"ts\":1765000002800}"},
    {"heart", "180f", "2a19", "5a", record_t0 + 3600,
     R"({"characteristic":"2a19","decoded":{"batteryPct":90},"iso":"@","rawHex":"5a","sensor":"heart","service":"180f","ts":1765000003600})"},
    {"cadence", "180F", "2A19", "65", record_t0 + 3700,
     R"({"characteristic":"2a19","decoded":null,"iso":"@","rawHex":"65","sensor":"cadence","service":"180f","ts":1765000003700})"},
    {"heart", "a\"b\\c\001\177/", "2A37", "\303\251\377\303", record_t0 + 3800,
     "{\"characteristic\":\"2a37\",\"decoded\":null,\"iso\":\"@\",\"rawHex\":\"\303\251\357\277\275\357\277\275\",\"sensor\":\"heart\",\"service\":\"a\\\"b\\\\c\\u0001\177/\",\"ts\":1765000003800}"},
    {"power", "\357\274\241\357\274\242", "2a63", "\t\n\037", record_t0 + 3900,
     "{\"characteristic\":\"2a63\",\"decoded\":null,\"iso\":\"@\",\"rawHex\":\"\\t\\n\\u001f\",\"sensor\":\"power\",\"service\":\"\357\274\241\357\274\242\",\"ts\":1765000003900}"},
    {"heart", "180d", "2a37", "0048", -1500,
     R"({"characteristic":"2a37","decoded":{"bpm":72,"contact":null,"energy":null,"flags":0,"rmssd":22.8,"rr":null},"iso":"@","rawHex":"0048","sensor":"heart","service":"180d","ts":-1500})"},
};
// clang-format on

Json notification_event(const RecordCase& c) {
  // Gives the event in the form the decoder takes from JSON. Nothing is checked here: the row with
  // stray bytes goes into the document as it stands, and its invalid UTF-8 is first replaced when
  // the record is written. The origin is "notify" because a battery read, for one, updates the
  // state without giving a record.
  return Json{{"type", "packet"},     {"sensor", c.sensor},
              {"service", c.service}, {"characteristic", c.characteristic},
              {"data", c.data},       {"origin", "notify"}};
}

// Sends the table through the JSON entry point and compares whole lines as bytes. Comparing parsed
// documents would not do, as a changed key order or 90 in place of 90.0 would go unseen.
TEST(PacketRecordText, EveryNotificationKindWritesItsExactLine) {
  // Shared by all rows on purpose. The power rows show why: the samples -5, 250, 250 and 200 give
  // a power3s of -5, then 122.5 rounded up to 123, then 165, then 173.75 rounded to 174. The heart
  // rows likewise go from a null rmssd (two differences) to 23.2 (five) and 22.8 (eight).
  SensorState s;
  for (const RecordCase& c : record_cases) {
    SCOPED_TRACE(std::string(c.sensor) + " " + c.characteristic + " " + c.data);
    const Json event = notification_event(c);
    const auto r = decode_sensor_packet(s, event, c.at);
    // Stops the test at the first row without a record, because the line could not be read and the
    // rows after it build on this one.
    ASSERT_TRUE(r);
    std::string expected = c.expected;
    // Puts the local time in place of the first "@", so the table holds in whatever zone the test
    // runs. A row needs exactly one "@": with none, find returns npos and replace throws; a second
    // one would stay in the text and fail the comparison.
    expected.replace(expected.find('@'), 1, rfc3339_local_ms(c.at));
    EXPECT_EQ(r->record_text, expected);
    // Equality alone would also pass if both texts were malformed in the same way. This shows that
    // the line can be read back, which matters most for the rows with quotes, control characters
    // and replaced bytes.
    EXPECT_TRUE(parse_json_strict(r->record_text).has_value());
  }
}

// The bytes of upper-case hex text; none for any other text, which only a
// replayed event can carry.
std::optional<std::vector<std::uint8_t>> canonical_hex_bytes(std::string_view text) {
  // An odd length, as in the row "0", leaves a digit without its partner. Turning it away here
  // also keeps text[i + 1] inside the text in the loop below. Empty text passes and gives an empty
  // vector, which is not the same as no value.
  if (text.size() % 2 != 0) return std::nullopt;
  std::vector<std::uint8_t> bytes;
  for (std::size_t i = 0; i < text.size(); i += 2) {
    // Lower-case digits are refused although they are valid hex. Bytes carry no letter case, and
    // their record is written in upper case, so a packet made from "5a" would log "5A" and could
    // not match the line of its text event.
    const auto digit = [](char c) {
      // Gives 0 to 15, or -1 for any other character. Bytes above 127 also end at -1, whether char
      // is signed or not, since they lie outside both ranges.
      return c >= '0' && c <= '9' ? c - '0' : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
    };
    const int hi = digit(text[i]);
    const int lo = digit(text[i + 1]);
    // One bad digit rejects the whole text, so no partly converted payload gets through.
    if (hi < 0 || lo < 0) return std::nullopt;
    // The first digit is the high half: "A4" gives 10 * 16 + 4 = 164. The largest value, 15 * 16 +
    // 15 = 255, still fits the byte.
    bytes.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
  }
  return bytes;
}

// Sends the same rows down both entry points, one state fed by typed packets and the other by JSON
// events, and expects equal results after each row. The states must see the same history, or
// derived values such as power3s would drift apart and hide what is being compared.
TEST(PacketRecordText, APacketOfBytesWritesTheLineOfItsHexEvent) {
  SensorState from_bytes;
  SensorState from_text;
  // Counts the rows that really went through as bytes, for the check at the end.
  std::size_t compared = 0;
  for (const RecordCase& c : record_cases) {
    SCOPED_TRACE(std::string(c.sensor) + " " + c.characteristic + " " + c.data);
    const Json event = notification_event(c);
    // Done for each row before the kind of text is known, so from_text never misses a packet.
    const auto text_record = decode_sensor_packet(from_text, event, c.at);
    const auto bytes = canonical_hex_bytes(c.data);
    if (!bytes) {  // both states take it, so that they stay the same
      // The record is dropped; what counts is the effect on the state. Without this call the
      // lower-case heart row would not add its three intervals here, and the next heart row would
      // show an rmssd of 23.2 against 22.8 from the text side.
      decode_sensor_packet(from_bytes, event, c.at);
      continue;
    }
    // Carries what the event holds, with the slot and origin as enum values and the payload as
    // bytes. The UUIDs are passed as the table spells them, long or short, so shortening them is
    // tested on this path too.
    const BlePacket packet{.slot = *parse_slot_name(c.sensor),
                           .service = c.service,
                           .characteristic = c.characteristic,
                           .bytes = *bytes,
                           .origin = PacketOrigin::notify,
                           .received_at_ms = c.at};
    const auto record = apply_ble_packet(from_bytes, packet);
    ASSERT_TRUE(record && text_record);
    EXPECT_EQ(record->record_text, text_record->record_text);
    // The line cannot stand in for this check: its "rr" lists the received intervals, implausible
    // ones included, while accepted_rr leaves those out.
    EXPECT_EQ(record->accepted_rr, text_record->accepted_rr);
    ++compared;
  }
  // Guards against a test that passes by comparing nothing, as it would if canonical_hex_bytes
  // refused every text. At present 22 of the 27 rows go through as bytes; the other five are
  // lower-case or not hex.
  EXPECT_GE(compared, 20U);
}

// The record's time is laid out by hand; it must read exactly as the general
// formatter writes it, whatever the zone: negative, half-hour and 45-minute
// offsets, both daylight-saving changes, before 1970, and the first and last
// years of the layout (year 999 takes the general formatter).
TEST(PacketRecordText, TimeTextMatchesTheGeneralFormatterInEveryZone) {
  // Changes the zone of the whole process, so the old setting is kept for the end. The pointer
  // itself later tells whether TZ was set at all.
  const char* old_tz = std::getenv("TZ");
  // Copied at once, because setenv below may overwrite or release the text that getenv points to.
  const std::string saved_tz = old_tz != nullptr ? old_tz : "";
  // The smallest useful heart packet, flags 0 and 72 bpm. It has no "origin", which the decoder
  // takes as a notification, so each call gives a record.
  const Json event{{"type", "packet"},
                   {"sensor", "heart"},
                   {"service", "180d"},
                   {"characteristic", "2a37"},
                   {"data", "0048"}};
  // Midnight UTC at the start of the year 1000.
  constexpr std::int64_t year_1000_ms = -30610224000000;
  // The edge values keep at least a day's distance from the turn of the year, so the local year is
  // 999, 1000 or 9999 in each zone below, as no offset reaches 24 hours. The value -1 checks
  // rounding before 1970: it is 999 ms into the second before the epoch, not -1 ms into second 0.
  std::vector<std::int64_t> instants = {
      record_t0,          -1, 0, 999, year_1000_ms - 86'400'000LL * 100, year_1000_ms + 86'400'000LL * 2 + 17,
      253402214400000 - 1};
  // Daylight-saving changes of 2025 in Europe, North America and Lord Howe Island.
  for (const std::int64_t change :
       {1743296400000, 1761440400000, 1741514400000, 1762074000000, 1743865200000, 1759591800000}) {
    // Covers the last and first second around each change and a point half an hour later; Lord
    // Howe Island shifts its clocks by only 30 minutes.
    for (const std::int64_t d : {-1000, -1, 0, 1, 999, 1000, 1800000}) instants.push_back(change + d);
  }
  // One state for all zones, so a time text kept from an earlier packet would show up as a wrong
  // "iso". The list ends and begins in different seconds; keep it so, or the first packet in a new
  // zone could ask for a second kept from the old one.
  SensorState s;
  for (const char* zone : {"UTC", "Asia/Shanghai", "America/St_Johns", "Europe/Berlin", "Pacific/Chatham",
                           "Australia/Lord_Howe", "America/Los_Angeles", "Asia/Kathmandu"}) {
    setenv("TZ", zone, 1);
    // Makes the C library take up the new TZ; some of its local-time functions need not look at
    // the variable again by themselves.
    tzset();
    for (const std::int64_t at : instants) {
      SCOPED_TRACE(std::string(zone) + " " + std::to_string(at));
      const auto r = decode_sensor_packet(s, event, at);
      ASSERT_TRUE(r);
      // Only the time is compared, read back from the finished line, so the check covers what is
      // really stored.
      EXPECT_EQ(Json::parse(r->record_text)["iso"], rfc3339_local_ms(at));
    }
  }
  // An unset TZ and an empty one are different settings, so the variable is removed again if it
  // was not there before. Other tests in the same process depend on the zone being put back.
  if (old_tz != nullptr) {
    setenv("TZ", saved_tz.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
  decode_sensor_packet(s, event, 12'345);  // leaves no second of another zone cached
}

}  // namespace
}  // namespace torvi::sensors
