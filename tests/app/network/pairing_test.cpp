/*
 * Checks how a browser is paired by a one-time code and recognised afterwards by its cookie.
 * create_pairing_invitation stores a code in PairingState, pair_with_code exchanges it for a
 * session under the given token, and read_pairing_cookie looks that session up by token, peer
 * address and time. The time is passed in on every call, so the tests step to exact limits without
 * waiting. An invitation is used up by one pairing, so a test needs a new one for each session.
 */
#include "app/app/network/pairing.hpp"

#include <gtest/gtest.h>

namespace torvi::network {
namespace {

using namespace std::chrono_literals;
using boost::asio::ip::address;
using boost::asio::ip::make_address;

// An arbitrary fixed start; the tests use only offsets from it.
const PairingClock::time_point t0{std::chrono::hours(1000)};
const address phone = make_address("192.168.1.30");
const address tablet = make_address("192.168.1.31");
constexpr std::uint16_t port = 8765;

// Gives a distinct token for each n, since the whole number is appended: token(1) is 63 letters a
// followed by 11, and token(99) ends in 999.
std::string token(int n) {
  return std::string(63, 'a') + static_cast<char>('0' + n % 10) + std::to_string(n);
}

std::string cookie(const std::string& t) { return pairing_cookie_name(port) + "=" + t; }

// The remaining time is rounded down, so 1 ms after creation it shows 299, and at 299.999 s it
// shows 0 while the code is still valid. Validity ends exactly at 300 s.
TEST(PairingCode, ValidFor300SecondsAndCountsDown) {
  PairingState state;
  EXPECT_EQ(pairing_invitation_valid(state, t0), nullptr);
  create_pairing_invitation(state, "0a1b2c3d4e5f", t0);
  EXPECT_EQ(invitation_seconds_left(pairing_invitation_valid(state, t0), t0), 300);
  EXPECT_EQ(invitation_seconds_left(pairing_invitation_valid(state, t0 + 1ms), t0 + 1ms), 299);
  EXPECT_EQ(invitation_seconds_left(pairing_invitation_valid(state, t0 + 299'999ms), t0 + 299'999ms), 0);
  EXPECT_EQ(pairing_invitation_valid(state, t0 + 300s), nullptr);
  EXPECT_EQ(invitation_seconds_left(nullptr, t0), std::nullopt);
  EXPECT_EQ(pair_with_code(state, "0a1b2c3d4e5f", phone, t0 + 300s, token(1)), PairOutcome::refused);
  EXPECT_TRUE(state.sessions.empty());
}

TEST(PairingCode, UpperCaseAndBlanksPairOnceOnly) {
  PairingState state;
  create_pairing_invitation(state, "0a1b2c3d4e5f", t0);
  // The code is compared without regard to case or surrounding blanks, and success removes the
  // invitation.
  EXPECT_EQ(pair_with_code(state, "  0A1B2C3D4E5F\n", phone, t0 + 10s, token(1)), PairOutcome::paired);
  EXPECT_FALSE(state.invitation.has_value());
  // A second browser with the same code is too late.
  EXPECT_EQ(pair_with_code(state, "0a1b2c3d4e5f", tablet, t0 + 11s, token(2)), PairOutcome::refused);
  ASSERT_EQ(state.sessions.size(), 1u);
  // The 12 hours run from the pairing at t0 + 10s, not from the creation of the code.
  EXPECT_EQ(state.sessions.at(token(1)).expires, t0 + 10s + 43'200s);
}

// Every wrong entry costs an attempt, even an empty one or one of the wrong length. The used-up
// invitation stays stored with its count, but from then on the right code is refused as well.
TEST(PairingCode, TenWrongCodesUseItUp) {
  PairingState state;
  create_pairing_invitation(state, "0a1b2c3d4e5f", t0);
  for (const char* wrong : {"0a1b2c3d4e5e", "0a1b2c3d4e5", "0a1b2c3d4e5f0", "", "x", "0a1b2c3d4e5f ;",
                            "ffffffffffff", "000000000000", "0a1b2c3d4e5F!", "1"}) {
    EXPECT_EQ(pair_with_code(state, wrong, phone, t0, token(1)), PairOutcome::refused) << wrong;
  }
  EXPECT_EQ(state.invitation->attempts, 10);
  EXPECT_EQ(pairing_invitation_valid(state, t0), nullptr);
  EXPECT_EQ(pair_with_code(state, "0a1b2c3d4e5f", phone, t0, token(1)), PairOutcome::refused);
  EXPECT_EQ(state.invitation->attempts, 10);  // counting stops at the limit
  // A new code starts afresh and the old one is gone.
  create_pairing_invitation(state, "aaaaaaaaaaaa", t0);
  EXPECT_EQ(pair_with_code(state, "0a1b2c3d4e5f", phone, t0, token(1)), PairOutcome::refused);
  EXPECT_EQ(pair_with_code(state, "AAAAAAAAAAAA", phone, t0, token(1)), PairOutcome::paired);
}

TEST(PairedSessions, CookieCountsFromThePairedAddressOfThisPortFor12Hours) {
  PairingState state;
  create_pairing_invitation(state, "0a1b2c3d4e5f", t0);
  ASSERT_EQ(pair_with_code(state, "0a1b2c3d4e5f", phone, t0, token(1)), PairOutcome::paired);
  const std::string good = cookie(token(1));
  struct Case {
    const char* name;
    std::optional<std::string> header;
    address peer;
    PairingClock::time_point now;
    bool paired;
  };
  // The session ends exactly at 43,200 s. The peer must equal the paired address as an address
  // object, so the IPv4-mapped form of the same phone does not match. The port is part of the
  // cookie name because browsers do not separate cookies by port, and the name must match in full.
  // Several cookies of that name may arrive, and a stale one does not hide a good one behind it.
  const Case cases[] = {
      {"own address", good, phone, t0 + 1s, true},
      {"last second", good, phone, t0 + 43'199s, true},
      {"after 12 h", good, phone, t0 + 43'200s, false},
      {"other address", good, tablet, t0 + 1s, false},
      {"same address mapped to IPv6", good, make_address("::ffff:192.168.1.30"), t0 + 1s, false},
      {"no header", std::nullopt, phone, t0 + 1s, false},
      {"other port", "torvi_pair_8766=" + token(1), phone, t0 + 1s, false},
      {"port with a suffix", "torvi_pair_87651=" + token(1), phone, t0 + 1s, false},
      {"stale cookie first", "theme=dark; " + cookie("stale") + " ;  " + good + " ", phone, t0 + 1s, true},
      {"token with more after it", good + "x", phone, t0 + 1s, false},
      {"token of another case", cookie(std::string(63, 'A') + "11"), phone, t0 + 1s, false},
      {"empty", "", phone, t0 + 1s, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The view points into the case's own string, which outlives the call; a missing header stays
    // distinct from an empty one.
    const std::optional<std::string_view> header =
        c.header ? std::optional<std::string_view>(*c.header) : std::nullopt;
    EXPECT_EQ(read_pairing_cookie(state, header, c.peer, port, c.now), c.paired);
  }
  // The test changes nothing: the expired session is still stored.
  EXPECT_EQ(state.sessions.size(), 1u);
}

TEST(PairedSessions, AtTheLimitTheSessionThatExpiresFirstGivesWay) {
  PairingState state;
  // Fills all 32 places, with token(n) expiring at t0 + n + 43,200 s, so token(0) is the first to
  // expire and the one to give way below.
  for (int n = 0; n < 32; ++n) {
    create_pairing_invitation(state, "0a1b2c3d4e5f", t0 + std::chrono::seconds(n));
    ASSERT_EQ(pair_with_code(state, "0a1b2c3d4e5f", phone, t0 + std::chrono::seconds(n), token(n)),
              PairOutcome::paired);
  }
  create_pairing_invitation(state, "0a1b2c3d4e5f", t0 + 100s);
  EXPECT_EQ(pair_with_code(state, "0a1b2c3d4e5f", tablet, t0 + 100s, token(99)), PairOutcome::paired);
  EXPECT_EQ(state.sessions.size(), 32u);
  EXPECT_FALSE(state.sessions.contains(token(0)));
  EXPECT_TRUE(state.sessions.contains(token(1)));
  EXPECT_TRUE(read_pairing_cookie(state, cookie(token(99)), tablet, port, t0 + 101s));

  // Expired sessions are swept first, so nothing live gives way for them.
  create_pairing_invitation(state, "0a1b2c3d4e5f", t0 + 43'205s);
  // At t0 + 43,205 s the sessions of tokens 1 to 5 have expired, token 5 at that very second. Of
  // the 32 stored, 27 remain, and the new one makes 28.
  EXPECT_EQ(pair_with_code(state, "0a1b2c3d4e5f", phone, t0 + 43'205s, token(100)), PairOutcome::paired);
  EXPECT_EQ(state.sessions.size(), 28u);  // tokens 6 … 31, 99 and 100
  EXPECT_TRUE(state.sessions.contains(token(6)));
}

// Max-Age is the same 43,200 s as the stored session, so browser and server drop the pairing
// together. HttpOnly keeps the token from page scripts, and SameSite=Strict keeps it off requests
// started by other sites.
TEST(PairedSessions, CookieAttributes) {
  EXPECT_EQ(pairing_cookie(8765, "ab12"),
            "torvi_pair_8765=ab12; HttpOnly; SameSite=Strict; Path=/; Max-Age=43200");
}

}  // namespace
}  // namespace torvi::network
