/*
 * Runs the real worker thread against a local HTTP server and reads the requests that arrive.
 * Events go through the channel into the worker's queue and leave as POST requests when a ride
 * finishes, when the interval passes or when the worker stops. The time of the last reported
 * launch lives in a marker file, which carries the once-a-day rule over from one worker to the
 * next.
 */
#include "app/telemetry/telemetry_worker.hpp"

#include <gtest/gtest.h>

#include "app/support/files.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/fake_http_server.hpp"
#include "tests/support/temp_dir.hpp"

namespace torvi::telemetry {
namespace {

using namespace std::chrono_literals;

// The request must contain the blank line that ends its headers; 4 is the length of that
// separator.
std::string body_of(const std::string& request) { return request.substr(request.find("\r\n\r\n") + 4); }

// Waits until the server has seen `count` requests.
std::vector<std::string> await_requests(const FakeHttpServer& server, std::size_t count) {
  // The outcome of the wait is not passed on, so callers check the number of requests themselves.
  eventually([&] { return server.requests().size() >= count; }, 10ms);
  return server.requests();
}

TEST(TelemetryWorker, SendsAFinishedRideAtOnceAndReportsALaunchOnceADay) {
  FakeHttpServer service("HTTP/1.1 204 No Content\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  TempDir dir;
  // Both workers in this test use this configuration, so the second one finds the marker file that
  // the first has written.
  TelemetryWorkerConfig config{
      .endpoint = "http://127.0.0.1:" + std::to_string(service.port()) + "/v1/telemetry",
      .device_id = std::string(64, 'a'),
      .version = "0.1.2",
      .target = build_target::BuildTarget::linux_x64,
      .launch_marker = dir.path() / ".telemetry-launch",
      .flush_interval = 60s,  // only a finished ride or the stop sends
      .client = telemetry_client_options(),
  };
  {
    auto [sender, receiver] = make_telemetry_channel();
    auto thread = spawn_telemetry_worker(std::move(receiver), config);
    ASSERT_TRUE(thread);
    sender.try_send(AppLaunch{});
    // The launch alone would sit in the queue for up to 60 seconds. The finished ride triggers the
    // flush, which sends in queue order, so the launch arrives first.
    sender.try_send(RideFinished{});
    const auto requests = await_requests(service, 2);
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_NE(requests[0].find("POST /v1/telemetry HTTP/1.1"), std::string::npos);
    EXPECT_EQ(body_of(requests[0]), R"({"device":")" + std::string(64, 'a') +
                                        R"(","version":"0.1.2","target":"linux-x64","event":"app_launch"})");
    EXPECT_NE(body_of(requests[1]).find(R"("event":"ride_finished")"), std::string::npos);
    sender.try_send(Stop{});
    // Joined before the marker is read, so the worker can no longer be writing it.
    thread->join();
  }
  const auto stored = read_file(config.launch_marker);
  ASSERT_TRUE(stored);
  const auto now_s =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  EXPECT_NEAR(std::stoll(*stored), now_s, 5);

  // A restart within the day: its launch is not reported, the stop's final
  // flush sends what else is queued.
  auto [sender, receiver] = make_telemetry_channel();
  auto thread = spawn_telemetry_worker(std::move(receiver), config);
  ASSERT_TRUE(thread);
  sender.try_send(AppLaunch{});
  sender.try_send(FeatureUsed{TelemetryFeature::export_gpx});
  sender.try_send(Stop{});
  thread->join();
  const auto requests = service.requests();
  // Two requests came from the first worker, so the second sent just one: the feature, without the
  // launch queued ahead of it.
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_NE(body_of(requests[2]).find(R"("feature":"export_gpx")"), std::string::npos);
}

TEST(TelemetryWorker, FlushesOnItsIntervalAndEndsWhenEverySenderIsGone) {
  FakeHttpServer service("HTTP/1.1 204 No Content\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  TempDir dir;
  auto [sender, receiver] = make_telemetry_channel();
  auto thread = spawn_telemetry_worker(
      std::move(receiver),
      {.endpoint = "http://127.0.0.1:" + std::to_string(service.port()) + "/v1/telemetry",
       .device_id = std::string(64, 'b'),
       .version = "0.1.2",
       .launch_marker = dir.path() / ".telemetry-launch",
       .flush_interval = 100ms,
       .client = telemetry_client_options()});
  ASSERT_TRUE(thread);
  sender.try_send(RuntimeError{TelemetryErrorCode::ble_scan_failed});
  // Waiting for the request while the sender is still alive shows that the 100 ms interval sent
  // it, not a flush at the worker's end.
  EXPECT_EQ(await_requests(service, 1).size(), 1u);
  { auto gone = std::move(sender); }
  // No Stop was sent: the block above destroyed the last sender, and the join returns only if the
  // worker takes that as its end.
  thread->join();
}

}  // namespace
}  // namespace torvi::telemetry
