// The Strava calls against the fake Strava (tools/fake_strava): token
// refreshes one at a time, refreshes that raced with a reconnection, the 401
// clean-up, and the in-flight slots that let identical fetches share a call.
#include "app/strava/strava_client.hpp"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "app/support/files.hpp"
#include "app/support/time_text.hpp"
#include "tests/support/fake_strava.hpp"
#include "tests/support/temp_dir.hpp"

namespace torvi::strava {
namespace {

using boost::asio::awaitable;
using boost::asio::use_future;
using nlohmann::json;
using namespace std::chrono_literals;

// Runs the loop until every spawned task has ended and hands back `task`'s result.
template <class T>
T run_until_done(boost::asio::io_context& io, awaitable<T> task) {
  auto result = boost::asio::co_spawn(io, std::move(task), use_future);
  io.restart();
  io.run();
  return result.get();
}

TEST(InflightSlot, followers_share_the_leaders_result_and_start_over_when_it_vanishes) {
  using Slot = InflightSlot<int>;
  boost::asio::io_context io;
  Slot slot;
  auto leader = slot.begin(7);
  ASSERT_TRUE(std::holds_alternative<Slot::Leader>(leader));
  auto follower = slot.begin(7);
  ASSERT_TRUE(std::holds_alternative<Slot::Follower>(follower));
  auto shared = boost::asio::co_spawn(io, std::get<Slot::Follower>(follower).wait(), use_future);
  io.run_for(10ms);  // the follower waits
  EXPECT_EQ(std::get<Slot::Leader>(leader).publish(42), 42);
  io.restart();
  io.run();
  EXPECT_EQ(shared.get(), 42);
  EXPECT_TRUE(std::holds_alternative<Slot::Leader>(slot.begin(7)));  // free again after publishing

  // A newer key takes the slot over; the older leader still serves its own followers.
  auto old_leader = slot.begin(1);
  auto old_follower = std::get<Slot::Follower>(slot.begin(1));
  auto new_leader = slot.begin(2);
  ASSERT_TRUE(std::holds_alternative<Slot::Leader>(new_leader));
  EXPECT_EQ(std::get<Slot::Leader>(old_leader).publish(1), 1);
  EXPECT_EQ(run_until_done(io, old_follower.wait()), 1);
  EXPECT_TRUE(std::holds_alternative<Slot::Follower>(slot.begin(2)));  // the old one did not empty it

  // A leader dropped without a result abandons its followers and frees the slot.
  std::optional<Slot::Follower> orphan;
  {
    auto dropped = slot.begin(3);
    orphan = std::get<Slot::Follower>(slot.begin(3));
  }
  EXPECT_EQ(run_until_done(io, orphan->wait()), std::nullopt);
  EXPECT_TRUE(std::holds_alternative<Slot::Leader>(slot.begin(3)));
}

class StravaClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(fake.error(), "");
    StravaConfig config{.data_dir = dir.path(),
                        .hosts = {"www.strava.com", "dgalywyr863hv.cloudfront.net"},
                        .broker_base = "https://broker.torvi.app"};
    service = load_strava_service(std::move(config), fake.transport(),
                                  {.runtime = io.get_executor(), .blocking = pool.get_executor()})
                  .value();
    service->state.connection = {.client_id = "11",
                                 .client_secret = "aaaaaaaaaaaaaaaa",
                                 .athlete_id = "12345",
                                 .access_token = "old",
                                 .refresh_token = "refresh-0",
                                 .scopes = {"read", "read_all", "activity:read_all"},
                                 .expires_at = now_unix_ms() / 1000 + 30};
  }
  void TearDown() override { pool.join(); }

  std::vector<json> requests_to(const std::string& path) const {
    std::vector<json> found;
    for (const json& request : fake.requests()) {
      if (request["path"] == path) found.push_back(request);
    }
    return found;
  }

  FakeStrava fake;
  TempDir dir;
  boost::asio::io_context io;
  boost::asio::thread_pool pool{2};
  std::shared_ptr<StravaService> service;
};

TEST_F(StravaClientTest, concurrent_calls_with_an_expiring_token_make_one_refresh) {
  fake.script(
      {{"method", "POST"},
       {"path", "/oauth/token"},
       {"delay_s", 0.3},
       {"json", {{"access_token", "fresh"}, {"refresh_token", "refresh-1"}, {"expires_at", 4000000000}}}});
  auto first =
      boost::asio::co_spawn(io, strava_get_json(*service, "/athlete", "athlete profile"), use_future);
  auto second =
      boost::asio::co_spawn(io, strava_get_json(*service, "/athlete", "athlete profile"), use_future);
  io.run();
  ASSERT_TRUE(first.get());
  ASSERT_TRUE(second.get());

  const auto refreshes = requests_to("/oauth/token");
  ASSERT_EQ(refreshes.size(), 1u);
  EXPECT_EQ(refreshes[0]["body"],
            "client_id=11&client_secret=aaaaaaaaaaaaaaaa&grant_type=refresh_token&refresh_token=refresh-0");
  for (const json& get : requests_to("/api/v3/athlete"))
    EXPECT_EQ(get["headers"]["authorization"], "Bearer fresh");
  EXPECT_EQ(service->state.connection.refresh_token, "refresh-1");
  EXPECT_EQ(service->state.connection_revision, 0u);  // a refresh keeps the connection
  EXPECT_EQ(parse_credentials(read_file(dir.path() / "strava-connection.json").value()).value().access_token,
            "fresh");
}

TEST_F(StravaClientTest, a_refresh_that_raced_with_a_disconnection_is_dropped) {
  fake.script(
      {{"method", "POST"},
       {"path", "/oauth/token"},
       {"delay_s", 0.5},
       {"json", {{"access_token", "late"}, {"refresh_token", "refresh-1"}, {"expires_at", 4000000000}}}});
  auto refresh = boost::asio::co_spawn(io, ensure_access_token(*service), use_future);
  auto disconnect = [this]() -> awaitable<void> {
    boost::asio::steady_timer timer(io, 200ms);
    co_await timer.async_wait(boost::asio::use_awaitable);
    auto lock = lock_strava_state(*service);
    EXPECT_TRUE(disconnect_strava(service->state, service->config, now_unix_ms()));
  };
  boost::asio::co_spawn(io, disconnect(), boost::asio::detached);
  io.run();
  EXPECT_EQ(refresh.get(), std::unexpected(StravaError{401, "Strava 授权已变更，请重试。"}));
  EXPECT_EQ(service->state.connection, Credentials{});
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "strava-connection.json"));
}

// Strava (own application) or the broker (managed connection) refusing the
// refresh token: the tokens are dropped, stored so, and until the rider
// authorizes again every call answers at once without asking anyone.
TEST_F(StravaClientTest, a_refused_refresh_token_needs_a_new_authorization_and_is_not_tried_again) {
  const Credentials stored = service->state.connection;
  for (const bool managed : {false, true}) {
    SCOPED_TRACE(managed ? "broker" : "own application");
    const std::string token_path = managed ? "/strava/refresh" : "/oauth/token";
    fake.reset();
    service->state.connection = stored;
    service->state.connection.managed = managed;
    fake.script(
        {{"method", "POST"}, {"path", token_path}, {"status", 400}, {"json", {{"error", "invalid_grant"}}}});
    const auto refused = std::unexpected(StravaError{401, "Strava 授权已失效，请重新授权。"});
    EXPECT_EQ(run_until_done(io, ensure_access_token(*service)), refused);
    const Credentials& kept = service->state.connection;
    EXPECT_TRUE(kept.needs_authorization());
    EXPECT_FALSE(kept.access_token || kept.refresh_token);
    EXPECT_EQ(kept.client_secret, stored.client_secret);
    EXPECT_EQ(kept.scopes, stored.scopes);
    EXPECT_EQ(parse_credentials(read_file(dir.path() / "strava-connection.json").value()).value(), kept);
    EXPECT_EQ(service->state.connection_revision, 0u);

    EXPECT_EQ(run_until_done(io, ensure_access_token(*service)), refused);
    EXPECT_EQ(run_until_done(io, strava_get_json(*service, "/athlete", "athlete profile")), refused);
    EXPECT_EQ(requests_to(token_path).size(), 1u);
    EXPECT_EQ(fake.requests().size(), 1u);
  }
}

TEST_F(StravaClientTest, failed_refreshes_and_unauthorised_answers) {
  // A managed connection in a build without a broker cannot refresh.
  service->config.broker_base.clear();
  service->state.connection.managed = true;
  EXPECT_EQ(run_until_done(io, ensure_access_token(*service)),
            std::unexpected(StravaError{503, "Torvi 授权服务未配置。"}));
  service->state.connection.managed = false;

  // A refusal of the token endpoint that does not name the refresh token is
  // no verdict on the grant: nothing changes, the next call tries again.
  fake.script({{"method", "POST"},
               {"path", "/oauth/token"},
               {"status", 422},
               {"json", {{"message", "Unprocessable Entity"}}}});
  EXPECT_EQ(run_until_done(io, ensure_access_token(*service)),
            std::unexpected(StravaError{422, "Strava 拒绝了这次请求。"}));
  EXPECT_EQ(service->state.connection.refresh_token, "refresh-0");

  // A 401 of Strava drops both caches of the unchanged connection and keeps the tokens.
  service->state.connection.expires_at = 4000000000;
  service->state.route_catalog = RouteCatalog{.client_id = "11", .athlete_id = "12345"};
  service->state.activity_cache = ActivityCache{.client_id = "11", .athlete_id = "12345"};
  fake.script({{"path", "/api/v3/athlete"}, {"status", 401}});
  EXPECT_EQ(run_until_done(io, strava_get_json(*service, "/athlete", "athlete profile")),
            std::unexpected(StravaError{401, "Strava 授权已失效，请重新授权。"}));
  EXPECT_FALSE(service->state.route_catalog || service->state.activity_cache);
  EXPECT_EQ(service->state.connection.access_token, "old");

  service->state.connection = {};
  EXPECT_EQ(run_until_done(io, strava_get_json(*service, "/athlete", "athlete profile")),
            std::unexpected(StravaError{401, "请先连接 Strava。"}));
}

}  // namespace
}  // namespace torvi::strava
