/*
 * Decides whether a Host text and a peer address belong to this computer or a private network.
 * Host text goes through request_host first, and the bare lower-case name it returns is what the
 * name checks compare against. Peer checks first try to see the address as IPv4, so an IPv4-mapped
 * IPv6 peer follows the same ranges as a plain IPv4 one. No state is kept between calls.
 */
#include "app/app/http/request_host.hpp"

#include <array>
#include <cstdint>

#include "app/support/ascii.hpp"

namespace torvi::http {
namespace {

bool is_authority_byte(unsigned char c) {
  if (std::isalnum(c)) return true;
  switch (c) {
    case '!':
    case '$':
    case '&':
    case '\'':
    case '(':
    case ')':
    case '*':
    case '+':
    case ',':
    case '-':
    case '.':
    case ':':
    case ';':
    case '=':
    case '@':
    case '[':
    case ']':
    case '_':
    case '~':
    case '%':
      return true;
    default:
      return false;
  }
}

// Dotted decimal: four numbers 0..255, one to three digits, no leading zero.
std::optional<std::array<std::uint8_t, 4>> parse_ipv4(std::string_view text) {
  std::array<std::uint8_t, 4> bytes{};
  std::size_t part = 0, i = 0;
  while (part < 4) {
    std::size_t start = i;
    unsigned value = 0;
    // Stopping after three digits bounds the value at 999, so it cannot overflow; a fourth digit
    // then fails as a missing dot or as trailing text.
    while (i < text.size() && text[i] >= '0' && text[i] <= '9' && i - start < 3) {
      value = value * 10 + static_cast<unsigned>(text[i] - '0');
      ++i;
    }
    const std::size_t digits = i - start;
    if (digits == 0 || value > 255 || (digits > 1 && text[start] == '0')) return std::nullopt;
    bytes[part++] = static_cast<std::uint8_t>(value);
    if (part < 4) {
      if (i >= text.size() || text[i] != '.') return std::nullopt;
      ++i;
    }
  }
  if (i != text.size()) return std::nullopt;
  return bytes;
}

bool is_private_ipv4(const std::array<std::uint8_t, 4>& b) {
  // The masks compare only the leading bits of the second byte: 100.64 to 100.127 and 172.16 to
  // 172.31 match, while 172.32 does not (32 & 0xF0 is 32).
  return b[0] == 10 || b[0] == 127 || (b[0] == 100 && (b[1] & 0xC0) == 64) ||
         (b[0] == 172 && (b[1] & 0xF0) == 16) || (b[0] == 192 && b[1] == 168);
}

std::optional<std::array<std::uint8_t, 4>> ipv4_of(const boost::asio::ip::address& peer) {
  if (peer.is_v4()) return peer.to_v4().to_bytes();
  const auto v6 = peer.to_v6();
  if (v6.is_v4_mapped()) return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6).to_bytes();
  return std::nullopt;
}

}  // namespace

std::optional<std::string> request_host(std::string_view text) {
  if (text.empty()) return std::nullopt;
  int colons = 0;
  bool percent = false, open_seen = false, close_seen = false;
  for (unsigned char c : text) {
    if (!is_authority_byte(c)) return std::nullopt;
    switch (c) {
      case '@':
        // What came before was user information, where colons and percent signs are allowed, so
        // counting restarts: "u:p@host:80" ends with one colon.
        colons = 0;
        percent = false;
        break;
      case '%':
        percent = true;
        break;
      case '[':
        if (percent || open_seen) return std::nullopt;
        open_seen = true;
        break;
      case ']':
        if (!open_seen || close_seen) return std::nullopt;
        close_seen = true;
        // Colons inside the brackets belong to the address. After the reset only a port colon
        // counts, so "[::1]:8080" passes, while a bare "::1" ends with two and is refused below.
        colons = 0;
        percent = false;
        break;
      case ':':
        if (++colons > 8) return std::nullopt;
        break;
      default:
        break;
    }
  }
  if (open_seen != close_seen || colons > 1 || text.back() == '@' || percent) return std::nullopt;

  std::string_view host = text;
  if (const auto at = host.rfind('@'); at != std::string_view::npos) host = host.substr(at + 1);
  if (host.starts_with('[')) {
    host = host.substr(0, host.find(']') + 1);
  } else {
    host = host.substr(0, host.find(':'));
  }
  while (!host.empty() && (host.front() == '[' || host.front() == ']')) host.remove_prefix(1);
  while (!host.empty() && (host.back() == '[' || host.back() == ']')) host.remove_suffix(1);
  return ascii_lowercase(host);
}

bool is_allowed_host(std::string_view name) {
  if (name == "localhost") return true;
  if (auto v4 = parse_ipv4(name)) return is_private_ipv4(*v4);
  boost::system::error_code ec;
  const auto v6 = boost::asio::ip::make_address_v6(std::string(name), ec);
  // The scope check refuses a loopback address written with a non-zero zone, such as "::1%1".
  return !ec && v6.is_loopback() && v6.scope_id() == 0;
}

bool is_loopback_peer(const boost::asio::ip::address& peer) {
  if (auto v4 = ipv4_of(peer)) return (*v4)[0] == 127;
  // to_v6 throws for an IPv4 address, but those have already returned above.
  return peer.to_v6().is_loopback();
}

bool is_local_request(std::string_view host_text, const boost::asio::ip::address& peer) {
  if (!is_loopback_peer(peer)) return false;
  const auto name = request_host(host_text);
  return name && (*name == "localhost" || *name == "127.0.0.1" || *name == "::1");
}

bool is_lan_peer(const boost::asio::ip::address& peer) {
  if (auto v4 = ipv4_of(peer)) return is_private_ipv4(*v4);
  return peer.to_v6().is_loopback();
}

}  // namespace torvi::http
