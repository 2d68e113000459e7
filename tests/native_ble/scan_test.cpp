/*
 * Checks how heard Bluetooth devices become a sorted list with at most one recommended device per
 * slot, and how the map from slot to device id survives on disk. The ranking tests call plain
 * functions on hand-made devices. The scan tests drive the scan coroutine through the rig, whose
 * manual clock moves only while the rig runs, so a scan started in the background stands still
 * until then. The remembered-device tests work on real files in a temporary folder, and some put a
 * fault under the file layer: a refused read, a missing folder, or a flush held by a second
 * thread.
 */
#include "app/native_ble/scan_ranking.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "app/native_ble/remembered_devices.hpp"
#include "app/support/files.hpp"
#include "tests/native_ble/sim_rig.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/read_refused.hpp"
#include "tests/support/temp_dir.hpp"

namespace torvi::native_ble {
namespace {

using namespace std::chrono_literals;
using testing::full_uuid;
using testing::SimRig;
using S = sensors::Slot;

// Written in lower case here, while the first ranking test passes the same id in upper case: both
// must be recognised. It does not end in the Bluetooth base suffix, so full_uuid cannot build it.
const std::string trainer_service = "6e40fec1-b5a3-f393-e0a9-e50e24dcca9e";

// Slots come out as trainer, heart, power, cadence although the services arrive as cadence, heart,
// power, trainer. Short and full forms count alike, so the second 1816 adds no second cadence, and
// the battery service 180f adds no slot.
TEST(ScanRanking, ServicesGiveSlotsInSlotOrder) {
  std::vector<std::string> services{full_uuid("1816"), "180D",
                                    full_uuid("1818"), "6E40FEC1-B5A3-F393-E0A9-E50E24DCCA9E",
                                    full_uuid("180f"), "1816"};
  EXPECT_EQ(classify_ble_services(services), (std::vector<S>{S::trainer, S::heart, S::power, S::cadence}));
  // The short text fec1 is not taken for the trainer service, although those digits occur in its
  // long id. A device without a matching service gets an empty slot list, not an error.
  EXPECT_TRUE(classify_ble_services(std::vector<std::string>{full_uuid("1826"), "fec1"}).empty());
}

// The first name that is present is chosen, and only then is it checked for being blank. A chosen
// name is returned as it stands, outer spaces included.
TEST(ScanRanking, DisplayNameFallsBackToLocalNameThenToTheId) {
  auto props = [](std::optional<std::string> adv, std::optional<std::string> local) {
    return std::optional<PeripheralProperties>(
        PeripheralProperties{.advertisement_name = adv, .local_name = local});
  };
  EXPECT_EQ(device_display_name(props(" HRM ", "x"), "id1"), " HRM ");
  EXPECT_EQ(device_display_name(props(std::nullopt, "Local"), "id1"), "Local");
  // A blank advertisement name still counts as present, so the local name is not tried and the
  // placeholder with the id is used. Only a missing advertisement name leads to the local one.
  EXPECT_EQ(device_display_name(props("  \t", "Local"), "id1"), "未命名设备 id1");
  EXPECT_EQ(device_display_name(std::nullopt, "id1"), "未命名设备 id1");
}

// Without an rssi the device has no known signal strength, which the sort test uses for the last
// places in the list.
ScannedDevice dev(std::string id, std::vector<S> slots, std::optional<std::int16_t> rssi = std::nullopt) {
  return ScannedDevice{.id = std::move(id), .name = "n", .rssi = rssi, .slots = std::move(slots)};
}

// Both connected and remembered map a slot to a device id. The expected map is compared whole, so
// a recommendation too many fails a case just as a missing one does.
struct RecommendCase {
  const char* name;
  std::vector<ScannedDevice> devices;
  std::map<S, std::string> connected;
  RememberedMap remembered;
  std::map<S, std::string> expected;
};

class Recommendation : public ::testing::TestWithParam<RecommendCase> {};

TEST_P(Recommendation, PicksAtMostOneDevicePerSlot) {
  const RecommendCase& c = GetParam();
  ScanResult result{.devices = c.devices};
  recommend_devices(result, c.connected, c.remembered);
  EXPECT_EQ(result.recommended, c.expected);
}

// A slot nobody remembers gets a device only when exactly one candidate is left, so two straps
// give none. In the case with "gone", the remembered heart device was not heard; c is remembered
// for power and so drops out for heart, which leaves a as the single fit. c is recommended for
// power although it offers only heart. In the last case a already serves heart, so it is no
// candidate for cadence and b is the only one left.
INSTANTIATE_TEST_SUITE_P(
    Cases, Recommendation,
    ::testing::Values(
        RecommendCase{"two_straps_none", {dev("a", {S::heart}), dev("b", {S::heart})}, {}, {}, {}},
        RecommendCase{"single_fit", {dev("a", {S::heart}), dev("x", {})}, {}, {}, {{S::heart, "a"}}},
        RecommendCase{"trainer_never_power", {dev("t", {S::trainer, S::power})}, {}, {}, {{S::trainer, "t"}}},
        RecommendCase{
            "power_meter_never_cadence", {dev("p", {S::power, S::cadence})}, {}, {}, {{S::power, "p"}}},
        RecommendCase{"remembered_wins_over_others",
                      {dev("a", {S::heart}), dev("b", {S::heart}), dev("c", {S::heart})},
                      {},
                      {{S::heart, "b"}},
                      {{S::heart, "b"}}},
        RecommendCase{"remembered_not_heard_single_unremembered_fit",
                      {dev("a", {S::heart}), dev("c", {S::heart})},
                      {},
                      {{S::heart, "gone"}, {S::power, "c"}},
                      {{S::heart, "a"}, {S::power, "c"}}},
        RecommendCase{"connected_slot_and_its_device_skipped",
                      {dev("a", {S::heart, S::cadence}), dev("b", {S::cadence})},
                      {{S::heart, "a"}},
                      {},
                      {{S::cadence, "b"}}}),
    [](const auto& info) { return std::string(info.param.name); });

// Being remembered for a slot adds that slot to a device which does not advertise it: c goes from
// power to power and cadence. h already offers heart, so its list stays as it was.
TEST(ScanRanking, RememberedSlotIsAppendedOnce) {
  ScanResult result{.devices = {dev("c", {S::power}), dev("h", {S::heart})}};
  recommend_devices(result, {}, {{S::cadence, "c"}, {S::heart, "h"}});
  EXPECT_EQ(result.devices[0].slots, (std::vector<S>{S::power, S::cadence}));
  EXPECT_EQ(result.devices[1].slots, (std::vector<S>{S::heart}));
  // Power gets no recommendation although c is the only device offering it: c is remembered for
  // cadence, and a device is not proposed for a second slot.
  EXPECT_EQ(result.recommended, (std::map<S, std::string>{{S::heart, "h"}, {S::cadence, "c"}}));
}

// The strongest signal comes first, so -50 stands before -70. Equal signals are ordered by id (c
// before e), and devices without a signal follow at the end, also by id (b before d).
TEST(ScanRanking, SortsBySignalThenId) {
  std::vector<ScannedDevice> devices{dev("d", {}), dev("c", {}, -70), dev("b", {}), dev("a", {}, -50),
                                     dev("e", {}, -70)};
  sort_scanned_devices(devices);
  std::vector<std::string> ids;
  for (const auto& d : devices) ids.push_back(d.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"a", "c", "e", "b", "d"}));
}

// ---- the scan over the simulated adapter ------------------------------------

PeripheralProperties advertised(std::string name, std::int16_t rssi, std::vector<std::string> services) {
  return PeripheralProperties{
      .advertisement_name = std::move(name), .rssi = rssi, .services = std::move(services)};
}

TEST(Scan, ListsHeardDevicesSortedWithRecommendations) {
  SimRig rig;
  rig.add_device("strap", advertised("HRM", -70, {full_uuid("180d")}), {});
  rig.add_device("kickr", advertised("KICKR", -40, {trainer_service, full_uuid("1818")}), {});
  rig.add_device("quarq", advertised("Quarq", -55, {full_uuid("1818"), full_uuid("1816")}), {});
  rig.add_device("silent", advertised("Old", -30, {full_uuid("180d")}), {});
  // add_device enters a device as both known and advertising. Removing the last id must therefore
  // come straight after adding "silent", or another device would go quiet. With -30 it would
  // otherwise lead the list.
  rig.adapter->advertising.pop_back();  // known from an earlier scan, not heard now
  // This one advertises but has no properties to read. It is left out of the list and does not
  // make the scan fail.
  rig.add_device("noprops", std::nullopt, {});

  auto result = rig.run(run_ble_scan(rig.bridge));
  ASSERT_TRUE(result) << result.error();
  std::vector<std::string> ids;
  for (const auto& d : result->devices) ids.push_back(d.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"kickr", "quarq", "strap"}));
  // kickr offers trainer and power but is taken for trainer only, which leaves quarq as the single
  // fit for power. quarq also offers cadence, yet that slot stays empty because a power meter is
  // not proposed for it.
  EXPECT_EQ(result->recommended,
            (std::map<S, std::string>{{S::trainer, "kickr"}, {S::heart, "strap"}, {S::power, "quarq"}}));
}

TEST(Scan, SecondScanWhileOneRunsIsRefused) {
  SimRig rig;
  std::optional<BleResult<ScanResult>> first;
  // Spawned instead of passed to rig.run, which would drive the scan to its end before the second
  // one could start.
  boost::asio::co_spawn(rig.io, run_ble_scan(rig.bridge),
                        [&](std::exception_ptr, BleResult<ScanResult> r) { first = std::move(r); });
  // One second brings the first scan under way but not to its end, so it still holds the lock when
  // the second asks.
  rig.run_for(1s);
  auto second = rig.run(run_ble_scan(rig.bridge));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "蓝牙正在扫描，请稍后重试");
  rig.run_for(3s);
  // Checks twice on purpose: first that the scan ended at all, then that it ended with a result.
  ASSERT_TRUE(first && first->has_value());
  EXPECT_TRUE(rig.run(run_ble_scan(rig.bridge)).has_value());  // the lock was released
}

TEST(Scan, AdapterFailuresGiveTheirTexts) {
  SimRig rig;
  rig.manager->list_error = "org.freedesktop.DBus.Error.ServiceUnknown";
  EXPECT_EQ(rig.run(run_ble_scan(rig.bridge)).error(),
            "无法访问系统蓝牙（BlueZ）· org.freedesktop.DBus.Error.ServiceUnknown");
  rig.manager->list_error.reset();
  // The power state is looked at on each scan, also when the adapter is already known, so changing
  // this field between scans is enough to change the answer.
  rig.adapter->power = AdapterState::powered_off;
  EXPECT_EQ(rig.run(run_ble_scan(rig.bridge)).error(), std::string(error_adapter_off));
  // One call failed and the next found the adapter. The switched-off adapter was an error for the
  // scan but not for the search, so the search is not repeated below.
  EXPECT_EQ(rig.manager->list_calls, 2);  // failures are not remembered
  rig.adapter->power = AdapterState::unknown;
  EXPECT_EQ(rig.run(run_ble_scan(rig.bridge)).error(), std::string(error_adapter_not_ready));
  rig.adapter->power = AdapterState::powered_on;
  rig.adapter->start_scan_error = "Operation already in progress";
  // A failure to start scanning passes on the adapter's own text, without the prefix that a failed
  // listing gets.
  EXPECT_EQ(rig.run(run_ble_scan(rig.bridge)).error(), "Operation already in progress");
  EXPECT_EQ(rig.manager->list_calls, 2);  // the adapter, once found, is kept
}

TEST(Scan, AdapterThatDoesNotAnswerTimesOutAfterFiveSeconds) {
  SimRig rig;
  // Longer than the five-second limit, so the deadline ends the scan while the listing is still
  // pending.
  rig.manager->list_delay = 8s;
  const BleClock::time_point start = BleClock::now();
  auto result = rig.run(run_ble_scan(rig.bridge));
  EXPECT_EQ(result.error(), std::string(error_adapter_timeout));
  EXPECT_GE(BleClock::now() - start, 5s);
  // The rig moves time in steps of 10 ms, so the timeout may be seen a little after five seconds;
  // the margin allows for that.
  EXPECT_LT(BleClock::now() - start, 5100ms);
  rig.manager->list_delay = 0s;  // the abandoned initialisation left the permit free
  EXPECT_TRUE(rig.run(run_ble_scan(rig.bridge)).has_value());
  // The listing that timed out left no adapter behind, so the second scan had to list again.
  EXPECT_EQ(rig.manager->list_calls, 2);
}

TEST(Scan, NoAdapterAndNoBus) {
  SimRig rig;
  rig.manager->adapter_list.clear();
  EXPECT_EQ(rig.run(run_ble_scan(rig.bridge)).error(), "系统没有找到可用的蓝牙适配器");

  // A second bridge on the same loop, so the rig can drive it too. Its factory fails before there
  // is any manager, and the error gets the same prefix as a failed listing.
  auto no_bus = make_bluetooth_bridge(rig.io.get_executor(), rig.io.get_executor(),
                                      BleEventSink([](sensors::BleEvent) {}), rig.dir.path(),
                                      []() -> BleResult<std::shared_ptr<BleManager>> {
                                        return std::unexpected(std::string("No such file or directory"));
                                      });
  EXPECT_EQ(rig.run(run_ble_scan(no_bus)).error(), "无法访问系统蓝牙（BlueZ）· No such file or directory");
}

// ---- remembered devices --------------------------------------------------------

TEST(RememberedDevices, FileIsReadWholeOrNotAtAll) {
  // Parsing accepts one device in two slots. That a device has only one slot is enforced when it
  // is remembered, not when the file is read.
  EXPECT_EQ(parse_remembered_devices(R"( {"trainer":"A", "heart" : "A"} )"),
            (RememberedMap{{S::trainer, "A"}, {S::heart, "A"}}));
  // With a repeated key the last value wins.
  EXPECT_EQ(parse_remembered_devices(R"({"heart":"A","heart":"B"})"), (RememberedMap{{S::heart, "B"}}));
  EXPECT_EQ(parse_remembered_devices("{}"), RememberedMap{});
  // One bad part rejects the whole text: a slot name in the wrong case, a trailing comma, a value
  // that is no string, an array, or text after the object.
  for (const char* bad : {R"({"Trainer":"A"})", R"({"heart":"A",})", R"({"heart":1})", R"(["heart"])",
                          R"({"heart":"A"} x)", ""}) {
    EXPECT_FALSE(parse_remembered_devices(bad).has_value()) << bad;
  }
}

TEST(RememberedDevices, ReadyDeviceMovesToItsNewSlotAndIsWritten) {
  TempDir dir;
  RememberedDevices remembered;
  remembered.path = dir.path() / "bluetooth-devices.json";
  remembered.map = {{S::trainer, "A"}, {S::heart, "A"}, {S::cadence, "C"}};
  // A device holds one slot at a time, so A leaves both trainer and heart when it is remembered
  // for power. C belongs to another device and stays.
  remember_and_save(remembered, S::power, "A");
  EXPECT_EQ(remembered.map, (RememberedMap{{S::power, "A"}, {S::cadence, "C"}}));
  auto text = read_file(remembered.path);
  ASSERT_TRUE(text);
  EXPECT_EQ(parse_remembered_devices(*text), remembered.map);
  EXPECT_EQ(text->find(' '), std::string::npos);

  // With the file gone, any write would bring it back, so its absence afterwards shows that an
  // unchanged map is not saved.
  std::filesystem::remove(remembered.path);
  remember_and_save(remembered, S::power, "A");  // unchanged: nothing written
  EXPECT_FALSE(std::filesystem::exists(remembered.path));
  EXPECT_FALSE(remember_device(remembered.map, S::power, "A"));
}

TEST(RememberedDevices, FailedWriteKeepsTheNewEntry) {
  TempDir dir;
  RememberedDevices remembered;
  // The folder is not created here. The device must stay remembered in memory whatever becomes of
  // the write.
  remembered.path = dir.path() / "missing-folder" / "bluetooth-devices.json";
  remember_and_save(remembered, S::heart, "H");
  EXPECT_EQ(remembered.map, (RememberedMap{{S::heart, "H"}}));
}

// Only Bluetooth addresses are device ids here: a file with anything else is
// kept aside as damaged, and its addresses are still remembered.
TEST(RememberedDevices, IdsThatAreNoAddressesAreSetAside) {
  for (const char* address : {"F0:00:00:00:00:01", "a4:c1:38:0b:9e:ff"})
    EXPECT_TRUE(is_bluetooth_address(address));
  // Covers too few parts, a trailing colon, dashes, a digit outside hex, a text of the right
  // length with a misplaced colon, and a path.
  for (const char* id : {"", "F0:00:00:00:00", "F0:00:00:00:00:01:", "F0-00-00-00-00-01", "G0:00:00:00:00:01",
                         "F0:00:00:00:0:001", "../../dev_F0_00_00_00_00_01"}) {
    EXPECT_FALSE(is_bluetooth_address(id)) << id;
  }
  TempDir dir;
  RememberedDevices remembered;
  remembered.path = dir.path() / remembered_devices_file_name;
  // Well-formed JSON with known slot names, so the ids alone make this file damaged.
  const std::string text = R"({"trainer":"F0:00:00:00:00:01","heart":"../dev_x","power":"strap-1"})";
  ASSERT_TRUE(write_file_atomic(remembered.path, text));
  load_remembered_devices(remembered);
  EXPECT_EQ(remembered.map, (RememberedMap{{S::trainer, "F0:00:00:00:00:01"}}));
  EXPECT_EQ(read_file(damaged_copy_path(remembered.path)), text);
  EXPECT_EQ(read_file(remembered.path), text);  // replaced only by the next device remembered
}

// A file that could not be read is never replaced unseen: a device remembered
// meanwhile waits in memory. Once the file can be read, it is read again,
// whether its devices are shown first or the next device is saved first, and
// the file keeps them with every device remembered since.
TEST(RememberedDevices, AFileThatCouldNotBeReadIsReadAgainBeforeItIsReplaced) {
  const std::string stored = R"({"trainer":"F0:00:00:00:00:01","power":"F0:00:00:00:00:03"})";
  for (const bool shown_first : {true, false}) {
    SCOPED_TRACE(shown_first ? "shown first" : "saved first");
    TempDir dir;
    RememberedDevices remembered;
    remembered.path = dir.path() / remembered_devices_file_name;
    ASSERT_TRUE(write_file_atomic(remembered.path, stored));
    // Three things happen while reading fails: the load finds nothing, a device is remembered in
    // memory, and an explicit second read fails as well.
    with_read_refused(remembered.path, [&] {
      load_remembered_devices(remembered);
      remember_and_save(remembered, S::heart, "F0:00:00:00:00:02");
      read_remembered_devices_again(remembered, ReadAgain::now);
    });
    // Saving the heart device must not have written, since that would have dropped the trainer and
    // power entries nobody had seen yet.
    EXPECT_EQ(read_file(remembered.path), stored);
    EXPECT_EQ(remembered.map, (RememberedMap{{S::heart, "F0:00:00:00:00:02"}}));
    // The union of both sides: trainer and power from the file, heart from memory.
    RememberedMap all{
        {S::trainer, "F0:00:00:00:00:01"}, {S::heart, "F0:00:00:00:00:02"}, {S::power, "F0:00:00:00:00:03"}};
    if (shown_first) {
      read_remembered_devices_again(remembered, ReadAgain::now);
      EXPECT_EQ(remembered.map, all);
    }
    // In the saved-first round no read has succeeded yet, so this save has to fetch the stored
    // entries itself before it writes all four.
    remember_and_save(remembered, S::cadence, "F0:00:00:00:00:04");
    all[S::cadence] = "F0:00:00:00:00:04";
    EXPECT_EQ(remembered.map, all);
    EXPECT_EQ(parse_remembered_devices(read_file(remembered.path).value_or("")), all);
  }
}

// A flush that waits until the test lets it go.
struct HeldFlush {
  // The state is static because full_sync is installed as a plain function in FileCalls and cannot
  // carry an object with it.
  static inline std::mutex mutex;
  static inline std::condition_variable changed;
  // Once released it stays released: nothing sets this back to true, so a second test in the same
  // process would not be held.
  static inline bool held = true;
  static inline int waiting = 0;
  static int full_sync(int fd) {
    std::unique_lock lock(mutex);
    ++waiting;
    changed.notify_all();
    // Waiting gives up the mutex, which lets the test read the counter and call release. The lock
    // is held again when the wait ends, so flushes then pass one at a time.
    changed.wait(lock, [] { return !held; });
    return system_file_calls().full_sync(fd);
  }
  static void release() {
    std::lock_guard lock(mutex);
    held = false;
    changed.notify_all();
  }
};

// A write of the file keeps no reader of the map waiting (the live state
// reads it every second), and the file ends with the latest map.
TEST(RememberedDevices, ReadersNeverWaitForTheFile) {
  // The map's owner keeps only a pointer to this copy, so it must outlive both threads; they are
  // joined before the test returns.
  FileCalls calls = system_file_calls();
  calls.full_sync = HeldFlush::full_sync;
  TempDir dir;
  RememberedDevices remembered;
  remembered.path = dir.path() / remembered_devices_file_name;
  remembered.file_calls = &calls;
  std::thread first([&] { remember_and_save(remembered, S::trainer, "F0:00:00:00:00:01"); });
  {
    std::unique_lock lock(HeldFlush::mutex);
    // From here the first write is known to be inside its flush. Without this wait the lock below
    // could be tried before the write had begun, and would prove nothing.
    HeldFlush::changed.wait(lock, [] { return HeldFlush::waiting == 1; });
  }
  // Only tries the lock: a writer holding it through the flush then gives a failed check instead
  // of a test that hangs.
  std::unique_lock reader(remembered.mutex, std::try_to_lock);
  EXPECT_TRUE(reader.owns_lock());
  // The thread must be let go and joined before returning, because destroying a thread that is
  // still joinable ends the program.
  if (!reader.owns_lock()) {
    HeldFlush::release();
    first.join();
    return;
  }
  EXPECT_EQ(remembered.map.size(), 1u);
  // The second thread needs this mutex to change the map, so it must be free before that thread
  // can get on.
  reader.unlock();
  // A change made while the first write waits is written after it.
  std::thread second([&] { remember_and_save(remembered, S::heart, "F0:00:00:00:00:02"); });
  // The flush is still held here, so seeing two entries shows that a change to the map does not
  // wait for the file either.
  EXPECT_TRUE(eventually([&] {
    std::lock_guard lock(remembered.mutex);
    return remembered.map.size() == 2;
  }));
  HeldFlush::release();
  first.join();
  second.join();
  EXPECT_EQ(parse_remembered_devices(read_file(remembered.path).value_or("")), remembered.map);
}

// No trimming and no folding of case, the same strictness that makes the parser refuse the key
// "Trainer".
TEST(RememberedDevices, SlotNamesAreExact) {
  EXPECT_EQ(slot_from_name("cadence"), S::cadence);
  EXPECT_FALSE(slot_from_name("Heart").has_value());
  EXPECT_FALSE(slot_from_name("heart ").has_value());
}

}  // namespace
}  // namespace torvi::native_ble
