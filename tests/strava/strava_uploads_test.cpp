// The upload queue's rules as plain functions: the gate, the choice of the
// next ride, the reading of Strava's answers and the schedule of attempts.
#include "app/strava/strava_uploads.hpp"

#include <gtest/gtest.h>

#include "app/support/files.hpp"
#include "tests/support/temp_dir.hpp"

namespace torvi::strava {
namespace {

using nlohmann::json;

// A fixed time in milliseconds. The functions under test are given the time as an argument, so no
// result depends on the real clock.
constexpr std::int64_t uploads_now = 1800000000000;
const std::string ride_a = "session-2026-01-02_03-04-05";
const std::string ride_b = "session-2026-01-03_03-04-05";

// The token is long expired, yet the gate accepts this connection: it looks at the connection and
// its scopes and leaves the expiry to whoever fetches the token.
Credentials connected(std::string athlete, std::vector<std::string> scopes = {"read", "activity:write"}) {
  return {.client_id = "1",
          .client_secret = "secretsecretsecret",
          .athlete_id = std::move(athlete),
          .access_token = "a",
          .refresh_token = "r",
          .scopes = std::move(scopes),
          .expires_at = 1};
}

// is_explicit makes the entry eligible even while automatic upload is off, and the default due
// time equals the test clock, so it is due at once.
Entry queued(std::string owner = "42", std::int64_t due = uploads_now) {
  return {.is_explicit = true, .owner = std::move(owner), .state = "queued", .next_attempt_at = due};
}

// These tests need no service, event loop or fake Strava: the functions work on a plain state and
// a data directory.
class StravaUploadsTest : public ::testing::Test {
 protected:
  StravaUploadsTest() { state.connection = connected("42"); }
  // A missing or unparsable file yields an empty ledger. Tests that expect a saved ride then fail
  // at rides.at(), which throws for an unknown id.
  Ledger ledger_on_disk() const {
    auto text = read_file(dir.path() / "strava-uploads.json");
    if (!text) return {};
    return parse_ledger(*text).value_or(Ledger{});
  }
  TempDir dir;
  StravaState state;
};

TEST_F(StravaUploadsTest, gate_checks_ledger_then_connection_then_session_id) {
  struct Case {
    const char* what;
    bool unreadable;
    Credentials connection;
    std::string session_id;
    std::uint16_t status;  // 0: allowed
  };
  // The first two rows break later rules too, so the status shows which check came first. The
  // unreadable ledger gives 500 although there is no connection and the id is bad; without a
  // connection, the same bad id gives 409, not 400.
  const std::vector<Case> cases = {
      {"unreadable ledger wins", true, {}, "bad", 500},
      {"not connected", false, {}, "bad", 409},
      {"no upload scope", false, connected("42", {"read", "activity:read_all"}), ride_a, 409},
      {"session id cut after its date", false, connected("42"), "session-2025-01-01", 400},
      {"allowed", false, connected("42"), ride_a, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The state is shared by all rows, so the fault has to be cleared again as well as set.
    state.ledger_unreadable = c.unreadable ? std::optional(LedgerFault{}) : std::nullopt;
    state.connection = c.connection;
    const auto gate = check_upload_gate(state, c.session_id);
    EXPECT_EQ(gate ? 0 : gate.error().status, c.status);
    // Enqueueing must pass the same gate and report the same status. Only the last row gets
    // through and adds a ride to the ledger.
    const auto queued = enqueue_upload(state, dir.path(), c.session_id, uploads_now);
    EXPECT_EQ(queued ? 0 : queued.error().status, c.status);
  }
  // The state is still that of the last row, readable and connected, so the id is the one thing
  // left to refuse.
  EXPECT_EQ(enqueue_upload(state, dir.path(), "x", uploads_now).error().message, "无效的记录编号。");
  state.connection = {};
  EXPECT_EQ(check_upload_gate(state, ride_a).error().message, "请先授权 Strava 活动上传，或选择仅保存本地。");
}

TEST_F(StravaUploadsTest, enqueue_writes_a_queued_entry_once_and_never_requeues) {
  // The result has three outcomes: true for a new entry, false for a ride already in the ledger,
  // and an error from the gate.
  ASSERT_EQ(enqueue_upload(state, dir.path(), ride_a, uploads_now), true);
  const Entry expected = queued();
  EXPECT_EQ(state.ledger.rides.at(ride_a), expected);
  EXPECT_EQ(ledger_on_disk().rides.at(ride_a), expected);

  state.ledger.rides[ride_a].state = "failed";
  // Even a failed ride is not queued again. The call reports false and leaves the entry as it is,
  // so its outcome stays visible.
  EXPECT_EQ(enqueue_upload(state, dir.path(), ride_a, uploads_now + 1), false);
  EXPECT_EQ(state.ledger.rides.at(ride_a).state, "failed");
  EXPECT_EQ(ride_upload_status_json(state, ride_a).value()["state"], "failed");

  state.connection = connected("7");  // another athlete sees no status of rider 42's ride
  EXPECT_FALSE(ride_upload_status_json(state, ride_a));
}

TEST_F(StravaUploadsTest, choice_takes_the_oldest_due_ride_of_the_connected_athlete) {
  // The first four entries each have one reason to be passed over, three noted here and the fourth
  // set below. The last two share a due time, so the order between them comes from the session id,
  // which starts with the date.
  state.ledger.rides = {{"session-2026-01-01_00-00-0", queued()},                        // not a session id
                        {"session-2026-01-01_00-00-01", queued("7")},                    // another athlete
                        {"session-2026-01-01_00-00-02", queued("42", uploads_now + 1)},  // not yet due
                        {"session-2026-01-01_00-00-03", queued()},
                        {"session-2026-01-01_00-00-04", queued()}};
  state.ledger.rides["session-2026-01-01_00-00-03"].is_explicit = false;  // automatic upload is off
  // The job takes the revision along, so that its result can later be matched against the
  // connection it was chosen under.
  state.connection_revision = 3;
  auto job = choose_upload(state, dir.path(), uploads_now);
  ASSERT_TRUE(job);
  EXPECT_EQ(job->session_id, "session-2026-01-01_00-00-04");
  EXPECT_EQ(job->revision, 3u);

  // With the connected athlete as owner and a start time set, automatic upload is on. The ride
  // that is not explicit now counts, and as the older of the two it goes before the one chosen
  // above.
  state.ledger.owner = "42";
  state.ledger.enabled_at = uploads_now;
  EXPECT_EQ(choose_upload(state, dir.path(), uploads_now)->session_id, "session-2026-01-01_00-00-03");

  for (const char* final_state : {"synced", "failed"}) {
    for (auto& [id, entry] : state.ledger.rides) entry.state = final_state;
    EXPECT_FALSE(choose_upload(state, dir.path(), uploads_now));
  }
  // A processing ride is not finished and would be taken up for its status check, so the lost
  // activity:write scope is what rules it out here.
  state.ledger.rides["session-2026-01-01_00-00-04"].state = "processing";
  state.connection.scopes = {"read"};
  EXPECT_FALSE(choose_upload(state, dir.path(), uploads_now));
}

TEST_F(StravaUploadsTest, every_step_drops_a_stale_activity_cache_even_with_no_ride_due) {
  // Synced eight days before the test clock, under the same client and athlete as the connection.
  // With the read scope added below, its age is what is left to make it stale.
  const ActivityCache stale{.client_id = "1", .athlete_id = "42", .synced_at = uploads_now - 8 * 86400000LL};
  ASSERT_TRUE(write_file_atomic(dir.path() / "strava-activities.json", encode_activity_cache(stale)));
  state.activity_cache = stale;
  state.connection.scopes.push_back("activity:read_all");
  // No ride is in the ledger, so nothing is chosen, but the call still removes the stale cache,
  // both from memory and from disk.
  EXPECT_FALSE(choose_upload(state, dir.path(), uploads_now));
  EXPECT_FALSE(state.activity_cache);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "strava-activities.json"));
}

TEST_F(StravaUploadsTest, a_result_is_stored_only_for_the_connection_it_was_chosen_under) {
  state.ledger.rides = {{ride_a, queued()}};
  auto job = *choose_upload(state, dir.path(), uploads_now);
  // The job holds its own copy of the entry, so this does not touch the ledger, which still says
  // queued further down.
  job.entry.state = "synced";

  state.connection_revision += 1;  // reconnected meanwhile, perhaps as another athlete
  EXPECT_FALSE(upload_job_current(state, job));
  // Dropping an outdated result is not an error: the call returns success but changes neither the
  // ledger nor the disk. The file does not exist yet because the ride was put straight into
  // memory.
  EXPECT_TRUE(store_upload_result(state, dir.path(), job));
  EXPECT_EQ(state.ledger.rides.at(ride_a).state, "queued");
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "strava-uploads.json"));

  // Back at the revision the job was chosen under, the very same job is accepted, so the revision
  // alone decided.
  state.connection_revision -= 1;
  EXPECT_TRUE(store_upload_result(state, dir.path(), job));
  EXPECT_EQ(state.ledger.rides.at(ride_a).state, "synced");
  EXPECT_EQ(ledger_on_disk().rides.at(ride_a).state, "synced");

  // A ride that has left the ledger meanwhile is not brought back by a late result.
  state.ledger.rides.clear();
  job.entry.state = "failed";
  EXPECT_TRUE(store_upload_result(state, dir.path(), job));
  EXPECT_TRUE(state.ledger.rides.empty());
}

TEST(StravaUploadForm, parts_deadline_and_upload_id) {
  const auto parts = upload_form(ride_a, "<gpx/>", "https://torvi.app");
  std::vector<std::string> seen;
  // Joins name and data so that one comparison covers the content and the order of the parts.
  for (const auto& p : parts) seen.push_back(p.name + "=" + p.data);
  EXPECT_EQ(seen, (std::vector<std::string>{"file=<gpx/>", "data_type=gpx",
                                            "external_id=torvi-" + ride_a + ".gpx", "sport_type=Ride",
                                            "description=Recorded with Torvi 砾溪 · https://torvi.app"}));
  EXPECT_EQ(parts[0].file_name, ride_a + ".gpx");
  EXPECT_EQ(parts[0].content_type, "application/gpx+xml");
  // Only the file part has a file name; the other parts are plain form fields.
  EXPECT_FALSE(parts[1].file_name);

  // The deadline is 12 s plus 1 s for each 100,000 bytes: 100,000 bytes give 12 + 1 = 13 s, and
  // 2,500,000 bytes give 12 + 25 = 37 s.
  EXPECT_EQ(upload_deadline(0).count(), 12000);
  EXPECT_EQ(upload_deadline(100000).count(), 13000);
  EXPECT_EQ(upload_deadline(2500000).count(), 37000);  // a three-hour ride

  // The id decides the kind of attempt: without a usable one the file is uploaded, with one its
  // status is asked for.
  Entry entry;
  EXPECT_FALSE(status_check_id(entry));
  entry.upload_id = "0";  // not an id: the file is uploaded again
  EXPECT_FALSE(status_check_id(entry));
  entry.upload_id = "987";
  EXPECT_EQ(status_check_id(entry), "987");
}

TEST(StravaUploadAnswer, classification) {
  struct Case {
    const char* what;
    std::uint16_t status;
    json body;
    UploadOutcome expected;
  };
  // Shortens the rows for failures. The status is the one the queue works with, which can differ
  // from what Strava sent: 503 is expected as 502, and 418 as 422.
  const auto fail = [](std::uint16_t s, std::string_view m) {
    return UploadOutcome(std::unexpected(StravaError{s, m}));
  };
  // The rows also fix precedence. A duplicate counts as success even under status 400, an error
  // text outweighs both status 200 and a valid id, and the string ids win over the numeric ones:
  // activity_id_str "55" is taken and activity_id 1 ignored.
  const std::vector<Case> cases = {
      {"accepted, processing",
       201,
       {{"id", 987}, {"activity_id", nullptr}},
       UploadSuccess{.upload_id = "987"}},
      {"ready",
       200,
       {{"id_str", "987"}, {"activity_id_str", "55"}, {"activity_id", 1}},
       UploadSuccess{.upload_id = "987", .activity_id = "55"}},
      {"duplicate, any status",
       400,
       {{"error", "ride.gpx duplicate of activity 123456789"}},
       UploadSuccess{.activity_id = "123456789", .duplicate = true}},
      {"duplicate in capitals in message", 200, {{"message", "DUPLICATE"}}, UploadSuccess{.duplicate = true}},
      {"empty error is no error", 200, {{"error", ""}, {"id", 5}}, UploadSuccess{.upload_id = "5"}},
      {"error text", 200, {{"error", "bad file"}, {"id", 5}}, fail(422, "Strava 无法处理这份 GPX。")},
      {"invalid id_str not replaced by id",
       201,
       {{"id_str", "abc"}, {"id", 5}},
       fail(502, "Strava 未返回上传编号，稍后重试。")},
      {"not JSON", 200, nullptr, fail(502, "Strava 未返回上传编号，稍后重试。")},
      {"401", 401, nullptr, fail(401, "Strava 授权已失效，请重新授权。")},
      {"403", 403, {{"message", "nope"}}, fail(403, "Strava 拒绝访问，请检查权限。")},
      {"404", 404, nullptr, fail(404, "Strava 找不到此次上传记录。")},
      {"429", 429, nullptr, fail(429, "Strava 请求过于频繁，请稍后重试。")},
      {"503", 503, nullptr, fail(502, "Strava 暂时无法完成请求，请稍后重试。")},
      {"418", 418, nullptr, fail(422, "Strava 拒绝了这次请求。")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto outcome = classify_upload_answer(c.status, c.body);
    // Has to be fatal: the lines below read the value or the error of the expected outcome, and
    // which of the two exists is known only once both sides agree.
    ASSERT_EQ(outcome.has_value(), c.expected.has_value());
    if (outcome) {
      // Fields are compared one by one, so that a failure names the one that differs.
      EXPECT_EQ(outcome->upload_id, c.expected->upload_id);
      EXPECT_EQ(outcome->activity_id, c.expected->activity_id);
      EXPECT_EQ(outcome->duplicate, c.expected->duplicate);
    } else {
      EXPECT_EQ(outcome.error(), c.expected.error());
    }
  }
}

TEST(StravaUploadAnswer, duplicate_names_its_activity) {
  // The id is the number that follows the word "activity". Case does not matter, and signs or
  // spaces between the two are skipped, including the wide space U+3000 below.
  EXPECT_EQ(duplicate_activity_id("ride.gpx duplicate of activity 123456789"), "123456789");
  EXPECT_EQ(duplicate_activity_id("duplicate of Activity #42."), "42");
  EXPECT_EQ(duplicate_activity_id("duplicate of\u3000ACTIVITY\t(7)"), "7");
  // Without a usable number after the word there is no id. Zero is not one, just as it is not a
  // valid upload id.
  EXPECT_FALSE(duplicate_activity_id("duplicate of activity"));
  EXPECT_FALSE(duplicate_activity_id("duplicate of activity 0"));
  EXPECT_FALSE(duplicate_activity_id("duplicate of activity x"));
}

// Runs the entry through answers on an injected clock: each attempt happens
// when the entry is due.
struct Schedule {
  // Starts as a ride that is due exactly at the clock's first value, so the first attempt happens
  // at uploads_now.
  Entry entry = queued();
  std::int64_t clock = uploads_now;
  UploadProgress attempt(const UploadOutcome& outcome, FailureSource source = FailureSource::request) {
    // Jumps to the due time instead of waiting. After the call, next_attempt_at - clock is
    // therefore exactly the delay just scheduled, and clock - uploads_now the time that has passed
    // in total.
    clock = entry.next_attempt_at;
    return apply_upload_outcome(entry, outcome, source, clock);
  }
};

TEST(StravaUploadSchedule, polls_at_5_10_20_then_30_s_and_fail_635_s_after_the_upload) {
  Schedule s;
  const UploadSuccess accepted{.upload_id = "987"};
  std::vector<std::int64_t> delays;
  // The first of these attempts is the upload itself, the others are status checks. The delays add
  // up to 5 + 10 + 20 + 20 * 30 = 635 s, which is when the attempt after the loop takes place.
  for (int k = 0; k < 23; ++k) {
    ASSERT_EQ(s.attempt(accepted), UploadProgress::processing);
    delays.push_back(s.entry.next_attempt_at - s.clock);
  }
  EXPECT_EQ(std::vector<std::int64_t>(delays.begin(), delays.begin() + 5),
            (std::vector<std::int64_t>{5000, 10000, 20000, 30000, 30000}));
  EXPECT_EQ(s.entry.polls, 23u);
  EXPECT_EQ(s.entry.state, "processing");
  EXPECT_EQ(s.entry.upload_id, "987");

  // The answer is the same as before; only the used-up count of polls turns it into a timeout. The
  // ride ends as failed, and the count stays at 23.
  EXPECT_EQ(s.attempt(accepted), UploadProgress::timed_out);
  EXPECT_EQ(s.clock - uploads_now, 635000);
  EXPECT_EQ(s.entry.state, "failed");
  EXPECT_EQ(s.entry.polls, 23u);
  EXPECT_EQ(s.entry.message, "Strava 处理超时，请前往 Strava 确认活动是否已生成。");
}

// Failed attempts before the upload went through take no status check away.
TEST(StravaUploadSchedule, earlier_failures_leave_every_status_check) {
  Schedule s;
  // As many failures as there are polls allowed: if the two shared one counter, the first accepted
  // answer would already time out.
  s.entry.failures = 23;
  const UploadSuccess accepted{.upload_id = "987"};
  for (int k = 0; k < 23; ++k) ASSERT_EQ(s.attempt(accepted), UploadProgress::processing) << k;
  // Processing answers leave the failures untouched; only the sync at the end resets both counts.
  EXPECT_EQ(s.entry.failures, 23u);
  // A lost connection in between backs off by the failures, and checks on.
  EXPECT_EQ(s.attempt(std::unexpected(StravaError{503, "暂时连不上 Strava，稍后重试。"})),
            UploadProgress::retrying);
  EXPECT_EQ(s.entry.state, "processing");
  // With 23 failures already behind it, the entry is far past the doubling steps and waits the
  // full hour.
  EXPECT_EQ(s.entry.next_attempt_at - s.clock, 3600000);
  EXPECT_EQ(s.attempt(UploadSuccess{.upload_id = "987", .activity_id = "55"}), UploadProgress::synced);
  EXPECT_EQ(s.entry.failures, 0u);
  EXPECT_EQ(s.entry.polls, 0u);
}

TEST(StravaUploadSchedule, synced_by_an_activity_or_a_duplicate) {
  Schedule s;
  s.attempt(UploadSuccess{.upload_id = "987"});
  EXPECT_EQ(s.attempt(UploadSuccess{.upload_id = "987", .activity_id = "55"}), UploadProgress::synced);
  EXPECT_EQ(s.entry.state, "synced");
  EXPECT_EQ(s.entry.activity_id, "55");
  EXPECT_EQ(s.entry.failures, 0u);
  EXPECT_FALSE(s.entry.message);

  Schedule d;
  d.attempt(UploadSuccess{.upload_id = "987"});
  // The duplicate answer has no upload id, and the stored "987" is cleared along with it. The ride
  // still counts as synced, with a message that tells it apart from an upload of its own.
  EXPECT_EQ(d.attempt(UploadSuccess{.activity_id = "123456789", .duplicate = true}), UploadProgress::synced);
  EXPECT_EQ(d.entry.activity_id, "123456789");
  EXPECT_FALSE(d.entry.upload_id);
  EXPECT_EQ(d.entry.message, "Strava 已有这笔骑行。");
}

TEST(StravaUploadSchedule, failures_back_off_from_30_s_to_an_hour_and_429_waits_15_min) {
  Schedule s;
  const UploadOutcome lost = std::unexpected(StravaError{503, "暂时连不上 Strava，稍后重试。"});
  std::vector<std::int64_t> delays;
  // The delay starts at 30 s and doubles with each failure. The seventh gives 1920 s; the eighth
  // would give 3840 s and is cut to 3600 s, where it stays.
  for (int k = 0; k < 9; ++k) {
    ASSERT_EQ(s.attempt(lost), UploadProgress::retrying);
    delays.push_back((s.entry.next_attempt_at - s.clock) / 1000);
  }
  EXPECT_EQ(delays, (std::vector<std::int64_t>{30, 60, 120, 240, 480, 960, 1920, 3600, 3600}));
  EXPECT_EQ(s.entry.state, "queued");
  EXPECT_EQ(s.entry.message, "暂时连不上 Strava，稍后重试。");

  // A 429 sets a flat 15 minutes instead of the hour that the tenth failure would otherwise bring,
  // but it still counts as a failure.
  EXPECT_EQ(s.attempt(std::unexpected(StravaError{429, "x"})), UploadProgress::retrying);
  EXPECT_EQ(s.entry.next_attempt_at - s.clock, 900000);
  EXPECT_EQ(s.entry.failures, 10u);

  // The counter stops at its maximum. Wrapping to 0 would start the delays from the beginning
  // again.
  s.entry.failures = UINT32_MAX;
  s.attempt(lost);
  EXPECT_EQ(s.entry.failures, UINT32_MAX);

  // A 404 ends the ride at once, whatever the number of earlier failures, since another attempt
  // would not change the answer.
  EXPECT_EQ(s.attempt(std::unexpected(StravaError{404, "Strava 找不到此次上传记录。"})),
            UploadProgress::failed);
  EXPECT_EQ(s.entry.state, "failed");
}

TEST(StravaUploadSchedule, a_refused_token_waits_for_authorization_instead_of_failing_the_ride) {
  // The token endpoint refusing the refresh otherwise than as a revoked token
  // reaches the queue as 422: the connection stays, so no new authorization is asked for.
  const UploadOutcome revoked = std::unexpected(StravaError{422, "Strava 拒绝了这次请求。"});
  Schedule s;
  // The source makes the difference: a 422 from the token request is retried with the usual first
  // delay of 30 s, because it says nothing about the ride itself.
  EXPECT_EQ(s.attempt(revoked, FailureSource::token), UploadProgress::retrying);
  EXPECT_EQ(s.entry.state, "queued");
  EXPECT_FALSE(s.entry.needs_authorization);
  EXPECT_EQ(s.entry.next_attempt_at - s.clock, 30000);

  // A token request that got no answer is just a lost connection.
  EXPECT_EQ(
      s.attempt(std::unexpected(StravaError{502, "暂时连不上 Strava，稍后重试。"}), FailureSource::token),
      UploadProgress::retrying);
  EXPECT_FALSE(s.entry.needs_authorization);

  // Here the source is the default, the upload request. A 401 keeps the ride in the queue and
  // marks it as waiting for authorization instead of failing it.
  EXPECT_EQ(s.attempt(std::unexpected(StravaError{401, "Strava 授权已失效，请重新授权。"})),
            UploadProgress::retrying);
  EXPECT_TRUE(s.entry.needs_authorization);
  // An accepted upload proves that the token works again, so the mark is removed.
  s.attempt(UploadSuccess{.upload_id = "9"});
  EXPECT_FALSE(s.entry.needs_authorization);

  Schedule request;  // the same status from the upload itself ends the ride
  EXPECT_EQ(request.attempt(revoked), UploadProgress::failed);
  EXPECT_FALSE(request.entry.needs_authorization);
}

}  // namespace
}  // namespace torvi::strava
