// Storing a finished authorization against real files in a temporary folder.
#include "app/strava/strava_authorization.hpp"

#include <gtest/gtest.h>

#include "app/support/files.hpp"
#include "tests/support/temp_dir.hpp"

namespace torvi::strava {
namespace {

using nlohmann::json;

constexpr std::int64_t authorized_at = 1800000000000;

// Plays the end of an authorization: `state` is the live connection and `started_with` the
// application it had when the exchange began. complete() passes both on, so a test can change one
// of them to imitate a switch in between.
class CompleteConnectionTest : public ::testing::Test {
 protected:
  StravaConfig config() const {
    return {.data_dir = dir.path(), .hosts = {"www.strava.com", "dgalywyr863hv.cloudfront.net"}};
  }
  // The id is taken as JSON so that tests can also send null or badly written text.
  static json answer(json athlete_id) {
    return {{"access_token", "a1"},
            {"refresh_token", "r1"},
            {"expires_at", 1900000000},
            {"athlete", {{"id", athlete_id}, {"profile", "https://www.strava.com/p.jpg"}}}};
  }
  std::expected<std::string, StravaError> complete(const json& token_answer, std::vector<std::string> scopes,
                                                   bool upload, std::optional<std::string> broker_id = {}) {
    return complete_strava_connection(state, config(), token_answer, std::move(scopes), upload, false,
                                      broker_id, started_with, authorized_at);
  }
  TempDir dir;
  StravaState state{.connection = {.client_id = "11", .client_secret = "aaaaaaaaaaaaaaaa"}};
  // Must stay declared after `state`: members are initialised in order, and this one copies from
  // the connection.
  AppIdentity started_with = AppIdentity::of(state.connection);
};

TEST_F(CompleteConnectionTest, stores_the_tokens_and_opts_uploads_in) {
  // Two rides wait for authorization under different athletes. Signing in as 5 frees the first and
  // makes it due at once; the ride of athlete 6 must go on waiting.
  state.ledger.rides["session-2026-01-01_10-00-00"] = {.owner = "5", .needs_authorization = true};
  state.ledger.rides["session-2026-01-02_10-00-00"] = {.owner = "6", .needs_authorization = true};
  ASSERT_EQ(complete(answer(5), {"read", "activity:write"}, true), "upload-connected");
  // The revision rises with each stored connection, which lets work begun under the former one
  // notice the change.
  EXPECT_EQ(state.connection_revision, 1u);
  EXPECT_EQ(state.connection.athlete_id, "5");
  EXPECT_EQ(state.connection.client_secret, "aaaaaaaaaaaaaaaa");
  EXPECT_EQ(state.connection.athlete_profile, AthleteProfile{"https://www.strava.com/p.jpg"});
  EXPECT_EQ(state.ledger.owner, "5");
  EXPECT_EQ(state.ledger.enabled_at, authorized_at);
  EXPECT_FALSE(state.ledger.rides["session-2026-01-01_10-00-00"].needs_authorization);
  EXPECT_EQ(state.ledger.rides["session-2026-01-01_10-00-00"].next_attempt_at, authorized_at);
  EXPECT_TRUE(state.ledger.rides["session-2026-01-02_10-00-00"].needs_authorization);
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "strava-uploads.json"));
}

TEST_F(CompleteConnectionTest, outcomes_that_store_nothing_or_keep_the_tokens) {
  // Without a usable athlete id ("05" has a leading zero) the outcome is a plain "failed", while
  // unusable tokens give an error with a message. In these cases neither the revision nor the file
  // changes.
  EXPECT_EQ(complete(answer(nullptr), {"read"}, false), "failed");
  EXPECT_EQ(complete(answer("05"), {"read"}, false), "failed");
  json bad_tokens = answer(5);
  bad_tokens["expires_at"] = "soon";
  EXPECT_EQ(complete(bad_tokens, {"read"}, false),
            std::unexpected(StravaError{502, "Strava 没有返回有效的授权凭证。"}));
  EXPECT_EQ(state.connection_revision, 0u);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "strava-connection.json"));

  // Uploads asked for but not granted: the tokens stay stored all the same.
  EXPECT_EQ(complete(answer(5), {"read"}, true),
            std::unexpected(StravaError{409, "请先授权 Strava 活动上传。"}));
  EXPECT_EQ(state.connection.athlete_id, "5");
  // Uploads stay off, because the rider granted "read" and not activity:write.
  EXPECT_FALSE(state.ledger.enabled_at);
}

// The rider stored another application while Strava answered the first one:
// its id and secret must never be paired with the first one's tokens.
TEST_F(CompleteConnectionTest, a_connection_changed_during_the_exchange_gives_expired) {
  state.connection.client_secret = "bbbbbbbbbbbbbbbb";
  EXPECT_EQ(complete(answer(5), {"read"}, false), "expired");
  // An id from the broker does not get round the check; the application must still be the one that
  // started.
  EXPECT_EQ(complete(answer(5), {"read"}, false, "999"), "expired");
  EXPECT_FALSE(state.connection.athlete_id);
  EXPECT_EQ(state.connection_revision, 0u);

  // With the snapshot taken again the same answer is accepted, so the mismatch alone caused
  // "expired".
  started_with = AppIdentity::of(state.connection);
  ASSERT_EQ(complete(answer(5), {"read"}, false, "999"), "connected");
  EXPECT_TRUE(state.connection.managed);
  EXPECT_EQ(state.connection.client_id, "999");
  // The rider's own secret is cleared, as it does not belong to application 999.
  EXPECT_EQ(state.connection.client_secret, "");
}

}  // namespace
}  // namespace torvi::strava
