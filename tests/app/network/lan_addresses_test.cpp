/*
 * Checks which of the machine's addresses are offered for sharing and in what order. The first two
 * tests pin the address and interface-name rules separately; the last runs a whole interface list
 * through lan_share_addresses and compares the resulting URLs.
 */
#include "app/app/network/lan_addresses.hpp"

#include <gtest/gtest.h>

namespace torvi::network {
namespace {

using boost::asio::ip::make_address;

TEST(LanAddresses, OnlyPrivateIpv4RangesAreShared) {
  for (const char* shared : {"10.0.0.1", "10.255.255.254", "172.16.0.1", "172.31.255.254", "192.168.1.20"}) {
    EXPECT_TRUE(is_private_lan_ipv4(make_address(shared))) << shared;
  }
  for (const char* skipped : {"172.15.0.1", "172.32.0.1", "169.254.1.1", "100.64.0.1", "127.0.0.1",
                              "192.169.0.1", "8.8.8.8", "::1", "fd00::1", "fe80::1", "::ffff:192.168.1.2"}) {
    EXPECT_FALSE(is_private_lan_ipv4(make_address(skipped))) << skipped;
  }
}

// Near misses matter here: br-bridge is virtual but br0 is not, and vEthernet is but veth1a2b is
// not. The escaped bytes are the UTF-8 Kelvin sign, whose lower case is a plain k, so case folding
// must go beyond ASCII. That literal is split because the E of ER0 would otherwise be read as part
// of the hex escape.
TEST(LanAddresses, VirtualInterfaceNamesInAnyCase) {
  for (const char* name :
       {"docker0", "vEthernet (WSL)", "VirtualBox Host-Only", "wsl", "my-VPN", "tailscale0", "br-bridge",
        "DOC\xE2\x84\xAA"
        "ER0"}) {
    EXPECT_TRUE(is_virtual_interface(name)) << name;
  }
  for (const char* name : {"eth0", "wlan0", "en0", "veth1a2b", "lo", "br0", "Wi-Fi"}) {
    EXPECT_FALSE(is_virtual_interface(name)) << name;
  }
}

// The platform lists a container bridge first; the Wi-Fi address is offered
// first all the same, loopback, link-local, IPv6 and repeats are left out,
// and the virtual ones keep their own order.
TEST(LanAddresses, RealInterfacesFirstThenVirtualInPlatformOrder) {
  const std::vector<InterfaceAddress> listed = {
      {"lo", make_address("127.0.0.1")},          {"docker0", make_address("172.17.0.1")},
      {"wlan0", make_address("fe80::1")},         {"wlan0", make_address("192.168.1.20")},
      {"tailscale0", make_address("100.64.0.7")}, {"vpn0", make_address("10.8.0.2")},
      {"eth1", make_address("169.254.3.3")},      {"eth0", make_address("10.1.2.3")},
      {"eth0:1", make_address("10.1.2.3")},
  };
  std::vector<std::string> offered;
  for (const auto& address : lan_share_addresses(listed)) offered.push_back(share_url(address, 8765));
  EXPECT_EQ(offered, (std::vector<std::string>{"http://192.168.1.20:8765/", "http://10.1.2.3:8765/",
                                               "http://172.17.0.1:8765/", "http://10.8.0.2:8765/"}));
}

}  // namespace
}  // namespace torvi::network
