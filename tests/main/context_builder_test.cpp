// The application context as the start builds it, without the server.
#include "app/main/context_builder.hpp"

#include <filesystem>
#include <future>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include "app/app/ride_runtime.hpp"
#include "app/app/runtime/ride_sessions.hpp"
#include "app/native_ble/bluetooth_bridge.hpp"
#include "app/support/time_text.hpp"
#include "tests/app/runtime/runtime_fixture.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/temp_dir.hpp"

namespace torvi::app {
namespace {

// The raw log's writes, which the ride tick and the requests wait for on
// threads of the blocking pool, run on the disk's own threads: they land
// while every thread of that pool waits.
TEST(ContextBuilder, TheRawLogIsWrittenWhileEveryBlockingThreadWaits) {
  TempDir dir;
  boost::asio::io_context io;
  boost::asio::thread_pool blocking(1);
  boost::asio::thread_pool disk(1);
  std::promise<void> let_go;
  boost::asio::post(blocking, [waiting = let_go.get_future().share()] { waiting.wait(); });
  auto built = build_app_context({.data_dir = dir.path(),
                                  .executor = io.get_executor(),
                                  .blocking = blocking.get_executor(),
                                  .disk = disk.get_executor(),
                                  .disable_telemetry = "1"});
  ASSERT_TRUE(built) << built.error();
  const std::shared_ptr<const AppContext> context = *built;
  SharedRideRuntime& shared = *context->ride_runtime;
  (void)arm_ride(*lock_ride_runtime(shared));
  const std::filesystem::path raw_log = [&] {
    auto ride = lock_ride_runtime(shared);
    return recorder::session_path(ride->recorder, "jsonl");
  }();

  context->bluetooth->sink(trainer_ble_packet(now_unix_ms()));
  const bool written = eventually(
      [&] { return !lock_ride_runtime(shared)->recorder.files_lent && std::filesystem::exists(raw_log); });
  let_go.set_value();
  EXPECT_TRUE(written) << "the raw log's write waited for a thread of the blocking pool";
  blocking.join();
  disk.join();
}

}  // namespace
}  // namespace torvi::app
