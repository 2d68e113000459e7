// Host and peer rules of the request guard: which Host headers name this
// computer or a private network address, which peers are local, which are on
// the LAN. Pure functions over text and addresses.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/ip/address.hpp>

namespace torvi::http {

// The host name of a Host header value: validated as a URI authority, the part
// after the last "@", brackets removed and letters lower-cased; none when invalid.
std::optional<std::string> request_host(std::string_view host_text);

// "localhost", a private or loopback IPv4 address in dotted-decimal form, or ::1.
bool is_allowed_host(std::string_view host_name);

// 127.0.0.0/8, ::1 or an IPv4-mapped address whose first byte is 127.
bool is_loopback_peer(const boost::asio::ip::address& peer);

// A loopback peer whose Host names localhost, 127.0.0.1 or ::1.
bool is_local_request(std::string_view host_text, const boost::asio::ip::address& peer);

// A private IPv4 peer (also IPv4-mapped) or ::1.
bool is_lan_peer(const boost::asio::ip::address& peer);

}  // namespace torvi::http
