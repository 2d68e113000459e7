#include "app/native_ble/trainer_hold.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <future>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include "tests/support/eventually.hpp"
#include "tests/support/held_call.hpp"
#include "tests/support/temp_dir.hpp"

namespace torvi::native_ble {
namespace {

using namespace std::chrono_literals;

bool on_disk(const std::filesystem::path& marker) { return std::filesystem::exists(marker); }

// Returns once the work queued on a one-thread disk has run.
void drain(boost::asio::thread_pool& disk) {
  std::promise<void> done;
  boost::asio::post(disk, [&done] { done.set_value(); });
  done.get_future().wait();
}

// No target is allowed before the marker is on the disk; a workout's ask
// puts it there, a target then makes the trainer held, and the marker stays
// while it is. A confirmed release with nothing asked removes it; a marker
// left by an earlier run means held.
TEST(TrainerHold, ATargetIsAllowedOnlyOnceTheMarkerIsOnTheDisk) {
  TempDir dir;
  boost::asio::thread_pool disk(1);
  const auto marker = dir.path() / trainer_hold_marker_name;
  {
    TrainerHold hold(marker, disk.get_executor());
    EXPECT_TRUE(hold.before_write(sensors::ReleaseResistance{}));
    EXPECT_FALSE(hold.before_write(sensors::TargetPower{200}));
    EXPECT_FALSE(hold.before_write(sensors::TrackResistance{2.0}));
    EXPECT_FALSE(hold.held());
    EXPECT_FALSE(on_disk(marker));

    hold.ask_for_marker(true);
    ASSERT_TRUE(eventually([&] { return hold.marker_on_disk(); }));
    EXPECT_TRUE(on_disk(marker));
    EXPECT_TRUE(hold.before_write(sensors::TargetPower{200}));
    EXPECT_TRUE(hold.held());
    hold.ask_for_marker(false);  // the workout ended, the trainer is still held
    drain(disk);
    EXPECT_TRUE(hold.marker_on_disk());
  }
  disk.join();
  boost::asio::thread_pool next_disk(1);
  TrainerHold next_run(marker, next_disk.get_executor());
  EXPECT_TRUE(next_run.held());
  EXPECT_TRUE(next_run.before_write(sensors::TargetPower{150}));
  next_run.released();
  EXPECT_FALSE(next_run.held());
  drain(next_disk);
  EXPECT_FALSE(on_disk(marker));
  EXPECT_FALSE(next_run.before_write(sensors::TargetPower{150}));
}

// A disk that holds the marker's next change (the opening of the temporary
// file it is written through, or its removal) until the test lets it go, and
// fails flushes while told to.
struct HeldMarkerChange {
  static inline HeldCall gate;
  static inline std::atomic<bool> failing{false};

  static int open(const char* path, int flags, mode_t mode) {
    gate.hold_if_armed();
    return ::open(path, flags, mode);
  }
  static int full_sync(int fd) {
    if (failing) {
      errno = EIO;
      return -1;
    }
    return ::fsync(fd);
  }
  static int unlink(const char* path) {
    gate.hold_if_armed();
    return ::unlink(path);
  }
  static const FileCalls& calls() {
    static const FileCalls held = [] {
      FileCalls c = system_file_calls();
      c.open = &HeldMarkerChange::open;
      c.full_sync = &HeldMarkerChange::full_sync;
      c.unlink = &HeldMarkerChange::unlink;
      return c;
    }();
    return held;
  }
};

// The marker is written outside the record's lock: an ask that changes while
// the disk still holds the marker's change leaves the file in the last state
// asked for, never the older one, and no target counts on a marker that is
// being written or removed.
TEST(TrainerHold, RacingAsksLeaveTheMarkerInTheLastState) {
  TempDir dir;
  boost::asio::thread_pool disk(1);
  const auto marker = dir.path() / trainer_hold_marker_name;
  TrainerHold hold(marker, disk.get_executor(), HeldMarkerChange::calls());
  for (const bool first_asks : {true, false}) {
    SCOPED_TRACE(first_asks ? "let go while the marker is written" : "asked while the marker is removed");
    hold.ask_for_marker(!first_asks);
    ASSERT_TRUE(
        eventually([&] { return hold.marker_on_disk() == !first_asks && !first_asks == on_disk(marker); }));
    HeldMarkerChange::gate.arm();
    hold.ask_for_marker(first_asks);
    HeldMarkerChange::gate.wait_until_entered();
    EXPECT_FALSE(hold.marker_on_disk());
    EXPECT_FALSE(hold.before_write(sensors::TargetPower{150}));
    hold.ask_for_marker(!first_asks);
    HeldMarkerChange::gate.release();
    EXPECT_TRUE(eventually([&] { return on_disk(marker) == !first_asks; }));
    drain(disk);
    EXPECT_EQ(hold.marker_on_disk(), !first_asks);
  }
}

// A marker the disk refuses is no marker: targets stay refused, and the next
// ask tries again.
TEST(TrainerHold, AFailedMarkerWriteIsTriedAgainAtTheNextAsk) {
  TempDir dir;
  boost::asio::thread_pool disk(1);
  const auto marker = dir.path() / trainer_hold_marker_name;
  TrainerHold hold(marker, disk.get_executor(), HeldMarkerChange::calls());
  HeldMarkerChange::failing = true;
  hold.ask_for_marker(true);
  drain(disk);
  EXPECT_FALSE(hold.marker_on_disk());
  EXPECT_FALSE(hold.before_write(sensors::TargetPower{150}));
  HeldMarkerChange::failing = false;
  hold.ask_for_marker(true);
  EXPECT_TRUE(eventually([&] { return hold.marker_on_disk(); }));
  EXPECT_TRUE(hold.before_write(sensors::TargetPower{150}));
}

}  // namespace
}  // namespace torvi::native_ble
