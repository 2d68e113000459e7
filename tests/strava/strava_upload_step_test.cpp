// One upload attempt through the service's real API client against the fake
// Strava: the form that reaches Strava, the status check that follows, and
// the cases in which nothing may be sent.
#include "app/strava/strava_upload_step.hpp"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include "app/support/files.hpp"
#include "app/support/time_text.hpp"
#include "tests/support/fake_strava.hpp"
#include "tests/support/temp_dir.hpp"

namespace torvi::strava {
namespace {

using nlohmann::json;

// The session id is both the ledger key and the stem of the GPX file name in the data directory.
const std::string ride = "session-2026-01-02_03-04-05";

// Tests enter at two depths. Some take a job and call attempt_upload with a token of their own
// making, which leaves out the token fetch; others call run_step, where the queue step gets the
// token itself.
class StravaUploadStepTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(fake.error(), "");
    auto loaded = load_strava_service({.data_dir = dir.path(),
                                       .hosts = {"www.strava.com", "dgalywyr863hv.cloudfront.net"},
                                       .product_url = "https://torvi.app"},
                                      fake.transport(), {io.get_executor(), pool.get_executor()});
    ASSERT_TRUE(loaded);
    service = *loaded;
    // expires_at = 1 lies far in the past, so a full step has to refresh the token before it can
    // upload. The activity:write scope is what lets the ride into the queue.
    service->state.connection = {.client_id = "1",
                                 .client_secret = "secretsecretsecret",
                                 .athlete_id = "42",
                                 .access_token = "a",
                                 .refresh_token = "r",
                                 .scopes = {"read", "activity:write"},
                                 .expires_at = 1};
    // Has to follow the connection, since enqueueing is refused without one. Every test therefore
    // starts with one queued ride that is due at once.
    ASSERT_TRUE(enqueue_upload(service->state, dir.path(), ride, now_unix_ms()));
  }
  // Returns a reference into the live ledger, so a test that wants a before-and-after comparison
  // must copy the entry first.
  const Entry& entry() const { return service->state.ledger.rides.at(ride); }
  // Reads the file anew on each call, so comparing it with entry() proves that a change was saved
  // and not just made in memory.
  Entry entry_on_disk() const {
    return parse_ledger(read_file(dir.path() / "strava-uploads.json").value()).value().rides.at(ride);
  }
  // Stands in for waiting. It changes the ledger in memory only, so the file keeps the old time
  // until the next result is stored.
  void make_due() { service->state.ledger.rides[ride].next_attempt_at = 0; }
  std::expected<void, StravaError> run_step() {
    auto step = boost::asio::co_spawn(io, run_upload_queue_step(*service), boost::asio::use_future);
    io.restart();
    io.run();
    return step.get();
  }
  // The revision is read at the time of the call, so the token always belongs to the connection of
  // that moment, even when the job was taken under an earlier one.
  TokenContext token(std::string access_token) const {
    return {.access_token = std::move(access_token),
            .revision = service->state.connection_revision,
            .web_base = "https://www.strava.com"};
  }

  boost::asio::io_context io;
  boost::asio::thread_pool pool{1};
  FakeStrava fake;
  TempDir dir;
  std::shared_ptr<StravaService> service;
};

TEST_F(StravaUploadStepTest, uploads_the_gpx_form_then_checks_until_the_activity_is_known) {
  ASSERT_TRUE(write_file_atomic(dir.path() / (ride + ".gpx"), "<gpx>ride</gpx>\n"));
  // The upload is accepted but has no activity yet, which leaves the ride in processing with its
  // upload id remembered.
  fake.script({{"method", "POST"},
               {"path", "/api/v3/uploads"},
               {"status", 201},
               {"json", {{"id", 987}, {"activity_id", nullptr}}}});
  auto job = take_due_upload(*service, now_unix_ms());
  ASSERT_TRUE(job);
  ASSERT_TRUE(attempt_upload(*service, *job, token("token-1")));

  auto requests = fake.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["method"], "POST");
  EXPECT_EQ(requests[0]["path"], "/api/v3/uploads");
  EXPECT_EQ(requests[0]["headers"]["authorization"], "Bearer token-1");
  // The whole array is compared, so a missing, extra or reordered part fails the test. In the raw
  // string, \n is a JSON escape that parses to the line break at the end of the file.
  const json expected_parts = json::parse(R"([
      {"name": "file", "filename": "session-2026-01-02_03-04-05.gpx", "content_type": "application/gpx+xml",
       "data": "<gpx>ride</gpx>\n"},
      {"name": "data_type", "filename": null, "content_type": null, "data": "gpx"},
      {"name": "external_id", "filename": null, "content_type": null, "data": "torvi-session-2026-01-02_03-04-05.gpx"},
      {"name": "sport_type", "filename": null, "content_type": null, "data": "Ride"},
      {"name": "description", "filename": null, "content_type": null, "data": "Recorded with Torvi 砾溪 · https://torvi.app"}])");
  EXPECT_EQ(requests[0]["parts"], expected_parts);
  EXPECT_EQ(entry().state, "processing");
  EXPECT_EQ(entry().upload_id, "987");
  EXPECT_EQ(entry().polls, 1u);
  EXPECT_EQ(entry_on_disk(), entry());

  EXPECT_FALSE(take_due_upload(*service, now_unix_ms()));  // the next check is 5 s away
  make_due();
  fake.reset();
  fake.script({{"path", "/api/v3/uploads/987"}, {"json", {{"id", 987}, {"activity_id", 55}}}});
  // The entry now has an upload id, so the same call asks for the status with a GET instead of
  // sending the file a second time.
  ASSERT_TRUE(attempt_upload(*service, *take_due_upload(*service, now_unix_ms()), token("token-1")));
  requests = fake.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["method"], "GET");
  EXPECT_EQ(requests[0]["path"], "/api/v3/uploads/987");
  EXPECT_EQ(entry().state, "synced");
  EXPECT_EQ(entry().activity_id, "55");
  EXPECT_EQ(entry_on_disk(), entry());
}

TEST_F(StravaUploadStepTest, nothing_is_sent_without_a_token_a_gpx_file_or_the_same_connection) {
  // A revoked refresh token: the ride waits for a new authorization.
  auto job = *take_due_upload(*service, now_unix_ms());
  // The failed token fetch is passed in where the token would be. The call still returns success,
  // because the failure is recorded in the entry; the tests read the outcome there.
  ASSERT_TRUE(
      attempt_upload(*service, job, std::unexpected(StravaError{401, "Strava 授权已失效，请重新授权。"})));
  EXPECT_EQ(entry().state, "queued");
  EXPECT_TRUE(entry().needs_authorization);

  // Reconnected (perhaps as another athlete) while the token was fetched.
  make_due();
  // The order matters: the job is taken under the old revision, then the revision moves on, and
  // token() picks up the new one. The job no longer matches the connection, so its entry must stay
  // as it was.
  job = *take_due_upload(*service, now_unix_ms());
  service->state.connection_revision += 1;
  const Entry before = entry();
  ASSERT_TRUE(attempt_upload(*service, job, token("token-of-someone-else")));
  EXPECT_EQ(entry(), before);
  EXPECT_TRUE(fake.requests().empty());

  // No GPX file: the ride fails without a request.
  job = *take_due_upload(*service, now_unix_ms());
  // The dropped attempt left the ride due, so it could be taken again, now under the current
  // revision. With a valid token and a matching connection, only the missing file can stop it.
  ASSERT_TRUE(attempt_upload(*service, job, token("token-1")));
  EXPECT_EQ(entry().state, "failed");
  EXPECT_EQ(entry().message, "本地 GPX 文件无法读取。");
  EXPECT_TRUE(fake.requests().empty());
}

// Strava refuses the refresh token: the ride waits for a new authorization,
// and the steps after it ask Strava nothing, however due the ride is.
TEST_F(StravaUploadStepTest, a_refused_refresh_token_stops_the_queue_until_a_new_authorization) {
  // The GPX file exists, so a missing file cannot be the reason that no upload request is made.
  ASSERT_TRUE(write_file_atomic(dir.path() / (ride + ".gpx"), "<gpx/>"));
  fake.script({{"method", "POST"},
               {"path", "/oauth/token"},
               {"status", 400},
               {"json", {{"error", "invalid_grant"}}}});
  // The expired token makes the step try a refresh first. The refusal marks both the ride and the
  // connection as needing authorization, and the upload itself is never tried.
  ASSERT_TRUE(run_step());
  EXPECT_EQ(entry().state, "queued");
  EXPECT_TRUE(entry().needs_authorization);
  EXPECT_EQ(entry().message, "Strava 授权已失效，请重新授权。");
  EXPECT_EQ(entry_on_disk(), entry());
  EXPECT_TRUE(service->state.connection.needs_authorization());

  // Makes the ride due again, so that the wait for authorization is the only thing left to hold it
  // back.
  make_due();
  const Entry waiting = entry();
  ASSERT_TRUE(run_step());
  EXPECT_EQ(entry(), waiting);
  EXPECT_EQ(fake.requests().size(), 1u);  // the one refused refresh
}

TEST_F(StravaUploadStepTest, a_step_uploads_with_the_stored_token_and_does_nothing_while_another_runs) {
  ASSERT_TRUE(write_file_atomic(dir.path() / (ride + ".gpx"), "<gpx/>"));
  service->state.connection.expires_at = now_unix_ms() / 1000 + 3600;  // no refresh needed
  fake.script({{"method", "POST"}, {"path", "/api/v3/uploads"}, {"status", 201}, {"json", {{"id", 987}}}});
  {
    // Holds the queue lock as a running step would. The step under test then returns success
    // without a request instead of waiting, and the end of the block releases the lock for the
    // next call.
    const auto other_step = service->upload_queue_lock.try_lock();
    ASSERT_TRUE(run_step());
    EXPECT_TRUE(fake.requests().empty());
  }
  ASSERT_TRUE(run_step());
  const auto requests = fake.requests();
  ASSERT_EQ(requests.size(), 1u);
  // This is the stored access token, and with a single request in the list, no refresh came before
  // the upload.
  EXPECT_EQ(requests[0]["headers"]["authorization"], "Bearer a");
  // The reply has no activity_id at all, which counts the same as a null one: still processing.
  EXPECT_EQ(entry().state, "processing");
  EXPECT_EQ(entry().upload_id, "987");
}

}  // namespace
}  // namespace torvi::strava
