// Which of this computer's addresses LAN sharing listens on, in which order,
// and the URLs it offers for them. Pure functions over the interface list.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/address_v4.hpp>

namespace torvi::network {

// One address of one network interface; an interface with several addresses
// appears once for each.
struct InterfaceAddress {
  std::string name;
  boost::asio::ip::address address;
};

// Names of bridges, tunnels, containers and virtual machines: their addresses
// are rarely the one a phone on the Wi-Fi can reach, so they are offered last.
bool is_virtual_interface(std::string_view name);

// Real interfaces first, virtual ones last, each group in the platform's order.
void sort_lan_interfaces(std::vector<InterfaceAddress>& interfaces);

// 10/8, 172.16/12 or 192.168/16. Loopback, link-local, shared-address space
// and IPv6 are never shared.
bool is_private_lan_ipv4(const boost::asio::ip::address& address);

// The private IPv4 addresses to listen on, in offering order, each once.
std::vector<boost::asio::ip::address_v4> lan_share_addresses(std::vector<InterfaceAddress> interfaces);

// "http://a.b.c.d:port/"
std::string share_url(const boost::asio::ip::address_v4& address, std::uint16_t port);

}  // namespace torvi::network
