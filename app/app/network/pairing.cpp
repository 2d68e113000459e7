/*
 * Exchanges a short-lived code for a session and later recognises that session by its cookie.
 * create_pairing_invitation stores the code; pair_with_code checks a submission against it and, on
 * a match, files a session under the caller's token, which read_pairing_cookie looks up. The state
 * and the current time are passed in and no lock is taken, so the caller must guard the state.
 */
#include "app/app/network/pairing.hpp"

#include <algorithm>

#include "app/support/ascii.hpp"
#include "app/support/log.hpp"

namespace torvi::network {
namespace {

constexpr std::string_view pairing_log_target = "torvi::app::network";

std::string_view trim_white_space(std::string_view text) {
  constexpr std::string_view blanks = " \t\r\n\f\v";
  const auto first = text.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  // For " ab " the first and last positions are 1 and 2, which gives a length of 2. The result is
  // a view into the caller's text.
  return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

}  // namespace

// Replaces any earlier invitation: the old code stops working and the count of wrong codes starts
// again at 0.
void create_pairing_invitation(PairingState& state, std::string code, PairingClock::time_point now) {
  state.invitation =
      PairingInvitation{.code = std::move(code), .expires = now + code_lifetime, .attempts = 0};
  TORVI_LOG(debug, pairing_log_target, "Created LAN pairing invitation",
            {"expires_in_s", code_lifetime.count()});
}

// The result points into `state`, so it must not be used after the invitation is reset or
// replaced.
const PairingInvitation* pairing_invitation_valid(const PairingState& state, PairingClock::time_point now) {
  const auto& invitation = state.invitation;
  if (!invitation || now >= invitation->expires || invitation->attempts >= max_wrong_codes) return nullptr;
  return &*invitation;
}

std::optional<std::int64_t> invitation_seconds_left(const PairingInvitation* invitation,
                                                    PairingClock::time_point now) {
  if (invitation == nullptr) return std::nullopt;
  if (now >= invitation->expires) return 0;
  // Rounds down, so a code in its last second shows 0 while it still works.
  return std::chrono::duration_cast<std::chrono::seconds>(invitation->expires - now).count();
}

// Browsers do not keep cookies apart by port; with the port in the name, two servers on one host
// do not overwrite each other's cookie.
std::string pairing_cookie_name(std::uint16_t port) { return "torvi_pair_" + std::to_string(port); }

std::string pairing_cookie(std::uint16_t port, std::string_view token) {
  return pairing_cookie_name(port) + "=" + std::string(token) +
         "; HttpOnly; SameSite=Strict; Path=/; Max-Age=" + std::to_string(session_lifetime.count());
}

bool read_pairing_cookie(const PairingState& state, std::optional<std::string_view> cookie_header,
                         const boost::asio::ip::address& peer, std::uint16_t port,
                         PairingClock::time_point now) {
  if (!cookie_header) return false;
  // The "=" belongs to the prefix, so port 808 does not match the cookie of port 8080.
  const std::string prefix = pairing_cookie_name(port) + "=";
  std::string_view rest = *cookie_header;
  for (;;) {
    const std::size_t end = rest.find(';');
    const std::string_view piece = trim_white_space(rest.substr(0, end));
    if (piece.starts_with(prefix)) {
      const auto found = state.sessions.find(std::string(piece.substr(prefix.size())));
      // The token counts only from the address that paired, so a client whose address changes has
      // to pair again. A miss does not end the search, as a later cookie of the same name may
      // still match.
      if (found != state.sessions.end() && found->second.peer == peer && now < found->second.expires)
        return true;
    }
    if (end == std::string_view::npos) return false;
    rest.remove_prefix(end + 1);
  }
}

// Goes by address alone, so it cannot tell which browser at that address has paired.
bool peer_has_session(const PairingState& state, const boost::asio::ip::address& peer,
                      PairingClock::time_point now) {
  return std::any_of(state.sessions.begin(), state.sessions.end(), [&](const auto& entry) {
    return entry.second.peer == peer && now < entry.second.expires;
  });
}

bool pairing_codes_match(std::string_view submitted, std::string_view code) {
  return equals_ignoring_ascii_case(submitted, code);
}

PairOutcome pair_with_code(PairingState& state, std::string_view submitted,
                           const boost::asio::ip::address& peer, PairingClock::time_point now,
                           std::string token) {
  if (pairing_invitation_valid(state, now) == nullptr) return PairOutcome::refused;
  PairingInvitation& invitation = *state.invitation;
  if (!pairing_codes_match(trim_white_space(submitted), invitation.code)) {
    // Only wrong codes count. Once max_wrong_codes is reached, pairing_invitation_valid turns away
    // the right code as well.
    ++invitation.attempts;
    return PairOutcome::refused;
  }
  auto& sessions = state.sessions;
  // Expired sessions go first, so a live one is evicted below only if live ones alone fill the
  // table.
  std::erase_if(sessions, [now](const auto& entry) { return entry.second.expires <= now; });
  // A full table gives way to the newest pairing: the rider holding the new
  // code is at the screen, the oldest session is the one closest to its end.
  while (sessions.size() >= max_sessions) {
    sessions.erase(std::min_element(sessions.begin(), sessions.end(), [](const auto& a, const auto& b) {
      return a.second.expires < b.second.expires;
    }));
  }
  // Each code pairs one client. The `invitation` reference is dead from here on.
  state.invitation.reset();
  sessions.insert_or_assign(std::move(token), PairedSession{.peer = peer, .expires = now + session_lifetime});
  TORVI_LOG(info, pairing_log_target, "LAN client paired", {"sessions", sessions.size()});
  return PairOutcome::paired;
}

}  // namespace torvi::network
