#include "app/native_ble/trainer_hold.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include "tests/support/eventually.hpp"
#include "tests/support/held_call.hpp"
#include "tests/support/temp_dir.hpp"

namespace torvi::native_ble {
namespace {

using namespace std::chrono_literals;

// Runs one change of the hold to its end on a loop of its own.
void run(boost::asio::awaitable<void> change) {
  boost::asio::io_context loop;
  auto done = boost::asio::co_spawn(loop, std::move(change), boost::asio::use_future);
  loop.run();
  done.get();
}

bool on_disk(const std::filesystem::path& marker) { return std::filesystem::exists(marker); }

// A marker left by an earlier run means held; a confirmed release removes it
// and the next target writes it again.
TEST(TrainerHold, TheMarkerFollowsTheHoldAcrossRuns) {
  TempDir dir;
  boost::asio::thread_pool disk(1);
  const auto marker = dir.path() / trainer_hold_marker_name;
  {
    TrainerHold hold(marker, disk.get_executor());
    EXPECT_FALSE(hold.held());
    run(hold.before_write(sensors::ReleaseResistance{}));
    EXPECT_FALSE(on_disk(marker));  // a release alone holds nothing
    run(hold.before_write(sensors::TargetPower{200}));
    EXPECT_TRUE(hold.held());
    EXPECT_TRUE(eventually([&] { return on_disk(marker); }));
  }
  TrainerHold next_run(marker, disk.get_executor());
  EXPECT_TRUE(next_run.held());
  run(next_run.released());
  EXPECT_FALSE(next_run.held());
  EXPECT_TRUE(eventually([&] { return !on_disk(marker); }));
}

// A disk that holds the marker's next change (the opening of the temporary
// file it is written through, or its removal) until the test lets it go.
struct HeldMarkerChange {
  static inline HeldCall gate;

  static int open(const char* path, int flags, mode_t mode) {
    gate.hold_if_armed();
    return ::open(path, flags, mode);
  }
  static int unlink(const char* path) {
    gate.hold_if_armed();
    return ::unlink(path);
  }
  static const FileCalls& calls() {
    static const FileCalls held = [] {
      FileCalls c = system_file_calls();
      c.open = &HeldMarkerChange::open;
      c.unlink = &HeldMarkerChange::unlink;
      return c;
    }();
    return held;
  }
};

// The marker is written outside the record's lock: a change of the record
// that comes while the disk still holds the marker's change before it leaves
// the file in the record's last state, never the older one. A hold that
// wrote each state as it found it would land the held disk's state last.
TEST(TrainerHold, RacingChangesLeaveTheMarkerInTheLastState) {
  TempDir dir;
  boost::asio::thread_pool disk(2);
  const auto marker = dir.path() / trainer_hold_marker_name;
  TrainerHold hold(marker, disk.get_executor(), HeldMarkerChange::calls());
  for (const bool first_holds : {true, false}) {
    SCOPED_TRACE(first_holds ? "released while the marker is written" : "held while the marker is removed");
    const auto change = [&hold](bool holds) {
      run(holds ? hold.before_write(sensors::TargetPower{150}) : hold.released());
    };
    change(!first_holds);
    ASSERT_TRUE(eventually([&] { return on_disk(marker) == !first_holds; }));
    HeldMarkerChange::gate.arm();
    std::thread first(change, first_holds);
    HeldMarkerChange::gate.wait_until_entered();
    std::thread second(change, !first_holds);
    ASSERT_TRUE(eventually([&] { return hold.held() == !first_holds; }, 1ms));
    HeldMarkerChange::gate.release();
    first.join();
    second.join();
    EXPECT_EQ(hold.held(), !first_holds);
    EXPECT_TRUE(eventually([&] { return on_disk(marker) == !first_holds; }));
  }
}

}  // namespace
}  // namespace torvi::native_ble
