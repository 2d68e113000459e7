// The pairing cookie reader on arbitrary Cookie headers, against a state with
// one live and one expired session. It may not crash, and it may accept a
// header only when the header names the live session's token under this
// port's cookie name: a guessed or foreign header never pairs.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <boost/asio/ip/address.hpp>

#include "app/app/network/pairing.hpp"

using namespace torvi;

namespace {

constexpr std::uint16_t cookie_port = 8765;
const std::string live_token(64, 'a');
const std::string expired_token(64, 'b');

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view header(reinterpret_cast<const char*>(data), size);
  const auto now = network::PairingClock::time_point(std::chrono::hours(100));
  const auto peer = boost::asio::ip::make_address_v4("192.168.1.20");
  network::PairingState state;
  state.sessions.emplace(live_token, network::PairedSession{peer, now + std::chrono::hours(1)});
  state.sessions.emplace(expired_token, network::PairedSession{peer, now - std::chrono::seconds(1)});

  const bool paired = network::read_pairing_cookie(state, header, peer, cookie_port, now);
  const std::string live_cookie = network::pairing_cookie_name(cookie_port) + "=" + live_token;
  if (paired && header.find(live_cookie) == std::string_view::npos) __builtin_trap();
  // The same header from another address never counts.
  if (network::read_pairing_cookie(state, header, boost::asio::ip::make_address_v4("192.168.1.21"),
                                   cookie_port, now))
    __builtin_trap();
  return 0;
}
