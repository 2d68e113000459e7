// One-time pairing codes and the paired sessions of LAN browsers. A browser
// on the LAN sends the code the rider made on this computer and gets a
// session cookie that counts only from the address it paired from. Pure
// state and rules: the caller passes the time, the new code and the new token.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include <boost/asio/ip/address.hpp>

namespace torvi::network {

using PairingClock = std::chrono::steady_clock;

inline constexpr std::chrono::seconds code_lifetime{300};
inline constexpr std::chrono::seconds session_lifetime{43'200};
inline constexpr std::uint8_t max_wrong_codes = 10;
inline constexpr std::size_t max_sessions = 32;
inline constexpr std::size_t code_bytes = 6;    // 12 hexadecimal characters
inline constexpr std::size_t token_bytes = 32;  // 64 hexadecimal characters

// The refusal of every pairing that cannot succeed with this code.
inline constexpr std::string_view code_unusable = "配对码不可用，请在主机生成新码。";

struct PairingInvitation {
  std::string code;  // lower-case hexadecimal
  PairingClock::time_point expires;
  std::uint8_t attempts = 0;  // wrong codes tried so far
};

struct PairedSession {
  boost::asio::ip::address peer;  // the only address the cookie counts from
  PairingClock::time_point expires;
};

struct PairingState {
  std::optional<PairingInvitation> invitation;              // may be expired or used up
  std::unordered_map<std::string, PairedSession> sessions;  // by token
};

// Replaces the current code with `code`, valid for `code_lifetime`.
void create_pairing_invitation(PairingState& state, std::string code, PairingClock::time_point now);

// The invitation while it can still pair (before its deadline, fewer than
// `max_wrong_codes` wrong tries), else null.
const PairingInvitation* pairing_invitation_valid(const PairingState& state, PairingClock::time_point now);

// Whole seconds until a valid invitation expires, rounded down; none without one.
std::optional<std::int64_t> invitation_seconds_left(const PairingInvitation* invitation,
                                                    PairingClock::time_point now);

// "torvi_pair_<port>"
std::string pairing_cookie_name(std::uint16_t port);

// The Set-Cookie value that hands `token` to the browser.
std::string pairing_cookie(std::uint16_t port, std::string_view token);

// Whether a Cookie header (the first one, if any, already checked to be
// visible ASCII) names a live session of this port that paired from `peer`.
// Changes nothing.
bool read_pairing_cookie(const PairingState& state, std::optional<std::string_view> cookie_header,
                         const boost::asio::ip::address& peer, std::uint16_t port,
                         PairingClock::time_point now);

// Whether a live session paired from `peer`: that address's connections are
// a paired browser's, not a stranger's.
bool peer_has_session(const PairingState& state, const boost::asio::ip::address& peer,
                      PairingClock::time_point now);

// Equal length and equal bytes with ASCII letters folded to one case.
bool pairing_codes_match(std::string_view submitted, std::string_view code);

enum class PairOutcome : std::uint8_t { paired, refused };

// Pairs `peer` with the submitted code (white space around it ignored). On a
// match the code is used up and a session under `token` is added, after
// expired sessions are dropped and, at the session limit, the one that
// expires first. A wrong code counts against the invitation.
PairOutcome pair_with_code(PairingState& state, std::string_view submitted,
                           const boost::asio::ip::address& peer, PairingClock::time_point now,
                           std::string token);

}  // namespace torvi::network
