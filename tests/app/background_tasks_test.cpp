// The Strava upload task through the real service and its API client against
// the fake Strava: a ride queued while the task waits for its poll is taken
// at once, not at the next poll.
#include "app/app/background_tasks.hpp"

#include <chrono>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include "app/support/files.hpp"
#include "app/support/task_handle.hpp"
#include "app/support/time_text.hpp"
#include "tests/support/fake_strava.hpp"
#include "tests/support/strava_credentials.hpp"
#include "tests/support/temp_dir.hpp"

namespace torvi::app {
namespace {

using namespace std::chrono_literals;

const std::string ride = "session-2026-01-02_03-04-05";

TEST(StravaUploadLoop, a_queued_ride_is_uploaded_without_waiting_for_the_poll) {
  boost::asio::io_context io;
  boost::asio::thread_pool pool{1};
  FakeStrava fake;
  ASSERT_EQ(fake.error(), "");
  TempDir dir;
  auto service = strava::load_strava_service(
      {.data_dir = dir.path(), .hosts = {"www.strava.com", "dgalywyr863hv.cloudfront.net"}}, fake.transport(),
      {io.get_executor(), pool.get_executor()});
  ASSERT_TRUE(service);
  (*service)->state.connection = upload_credentials(now_unix_ms() / 1000 + 3600);
  ASSERT_TRUE(write_file_atomic(dir.path() / (ride + ".gpx"), "<gpx/>"));
  fake.script({{"method", "POST"}, {"path", "/api/v3/uploads"}, {"status", 201}, {"json", {{"id", 987}}}});
  auto context = std::make_shared<AppContext>();
  context->strava = *service;
  context->data_dir = dir.path();

  // The first poll runs at once and finds the queue empty; the next is a day away.
  const auto task =
      support::TaskHandle::spawn(io.get_executor(), run_strava_upload_loop(context, 24h), "strava upload");
  while (io.poll() > 0) {
  }
  ASSERT_TRUE(strava::queue_strava_upload(**service, ride));
  const auto upload_state = [&] {
    auto lock = strava::lock_strava_state(**service);
    return (*service)->state.ledger.rides.at(ride).state;
  };
  while (upload_state() == "queued") io.run_one();
  EXPECT_EQ(upload_state(), "processing");
  const auto requests = fake.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["path"], "/api/v3/uploads");

  task.abort();
  while (!task.finished()) io.run_one();
}

}  // namespace
}  // namespace torvi::app
