/*
 * Turns the platform's interface list into the addresses that sharing offers. lan_share_addresses
 * sorts its own copy of the list with the name test, then filters by range and drops repeats.
 */
#include "app/app/network/lan_addresses.hpp"

#include <algorithm>
#include <array>

#include "app/support/ascii.hpp"

namespace torvi::network {
namespace {

// The Kelvin sign (U+212A) is the one non-ASCII character whose lower-case
// form is an ASCII letter ("k"), so it must not hide "docker" from the test.
std::string lower_case_name(std::string_view name) {
  static constexpr std::string_view kelvin = "\xE2\x84\xAA";
  std::string lowered;
  lowered.reserve(name.size());
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (name.substr(i).starts_with(kelvin)) {
      lowered.push_back('k');
      // The loop's own `++i` steps over the third byte, so only two are added here.
      i += kelvin.size() - 1;
    } else {
      lowered.push_back(ascii_lower(name[i]));
    }
  }
  return lowered;
}

}  // namespace

bool is_virtual_interface(std::string_view name) {
  static constexpr std::array<std::string_view, 7> words = {"virtual", "vethernet", "wsl",   "docker",
                                                            "vpn",     "tailscale", "bridge"};
  const std::string lowered = lower_case_name(name);
  // A word anywhere in the name counts, as in "docker0" or "vEthernet (WSL)". The name is lowered
  // by now, so the words must be lower case.
  return std::any_of(words.begin(), words.end(),
                     [&](std::string_view word) { return lowered.find(word) != std::string::npos; });
}

void sort_lan_interfaces(std::vector<InterfaceAddress>& interfaces) {
  std::stable_partition(interfaces.begin(), interfaces.end(),
                        [](const InterfaceAddress& entry) { return !is_virtual_interface(entry.name); });
}

bool is_private_lan_ipv4(const boost::asio::ip::address& address) {
  if (!address.is_v4()) return false;
  const auto bytes = address.to_v4().to_bytes();
  return bytes[0] == 10 || (bytes[0] == 172 && bytes[1] >= 16 && bytes[1] <= 31) ||
         (bytes[0] == 192 && bytes[1] == 168);
}

std::vector<boost::asio::ip::address_v4> lan_share_addresses(std::vector<InterfaceAddress> interfaces) {
  sort_lan_interfaces(interfaces);
  std::vector<boost::asio::ip::address_v4> addresses;
  for (const InterfaceAddress& entry : interfaces) {
    if (!is_private_lan_ipv4(entry.address)) continue;
    const auto v4 = entry.address.to_v4();
    // The list is already sorted, so an address found on both a real and a virtual interface keeps
    // the earlier place of the real one.
    if (std::find(addresses.begin(), addresses.end(), v4) == addresses.end()) addresses.push_back(v4);
  }
  return addresses;
}

std::string share_url(const boost::asio::ip::address_v4& address, std::uint16_t port) {
  return "http://" + address.to_string() + ":" + std::to_string(port) + "/";
}

}  // namespace torvi::network
