/*
 * Pins down which host texts count as local names and which peer addresses count as loopback or
 * LAN. The first test feeds request_host, which strips user part, port and brackets and lowers the
 * case, into is_allowed_host. The second pairs a host text with a peer address, since
 * is_local_request needs both to be local, then tries the checks that look at the peer alone.
 */
#include "app/app/http/request_host.hpp"

#include <gtest/gtest.h>

namespace torvi::http {
namespace {

namespace ip = boost::asio::ip;

TEST(RequestHost, HostCheckOfTheGuard) {
  struct Case {
    const char* host;
    bool allowed;
  };
  const Case cases[] = {
      {"localhost:8765", true},
      {"LOCALHOST", true},
      {"127.0.0.1:8765", true},
      {"[::1]:8765", true},
      {"192.168.1.20:8765", true},
      {"10.1.2.3", true},
      {"172.31.0.1", true},
      {"100.64.0.1", true},
      {"localhost:abc", true},
      {"rider@localhost", true},
      {"example.org", false},
      {"8.8.8.8", false},
      {"172.32.0.1", false},
      {"100.128.0.1", false},
      {"192.169.0.1", false},
      {"localhost.", false},
      {"[::2]", false},
      {"", false},
      {"a:b:localhost", false},
      {"local%41host", false},
      {"localhost/x", false},
      {"loc alhost", false},
      {"010.1.2.3", false},
      {"[::ffff:127.0.0.1]", false},
      {"localhost@", false},
      {"[::1", false},
      {"::1]", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    const auto name = request_host(c.host);
    // An unreadable host and a readable but foreign name both give false, so a failing row does
    // not tell which step decided.
    EXPECT_EQ(name && is_allowed_host(*name), c.allowed);
  }
  EXPECT_EQ(request_host("[::1]:8765"), "::1");
  // The host starts after the last @, so "a@b" is dropped as a whole.
  EXPECT_EQ(request_host("a@b@LocalHost:1"), "localhost");
}

TEST(RequestHost, LocalRequestsNeedALoopbackPeerAndALocalName) {
  const auto v4_loopback = ip::make_address("127.0.0.2");
  const auto v6_loopback = ip::make_address("::1");
  const auto mapped = ip::make_address("::ffff:127.0.0.1");
  const auto lan = ip::make_address("192.168.1.5");
  EXPECT_TRUE(is_local_request("localhost:8765", v4_loopback));
  EXPECT_TRUE(is_local_request("[::1]:8765", v6_loopback));
  EXPECT_TRUE(is_local_request("127.0.0.1", mapped));
  EXPECT_FALSE(is_local_request("192.168.1.20:8765", v4_loopback));  // a LAN name from a local peer
  EXPECT_FALSE(is_local_request("localhost", lan));

  EXPECT_TRUE(is_lan_peer(lan));
  EXPECT_TRUE(is_lan_peer(ip::make_address("::ffff:10.0.0.7")));
  EXPECT_TRUE(is_lan_peer(v6_loopback));
  EXPECT_FALSE(is_lan_peer(ip::make_address("8.8.8.8")));
  // An IPv6 link-local peer is not a LAN peer, although IPv6 loopback is.
  EXPECT_FALSE(is_lan_peer(ip::make_address("fe80::1")));
  EXPECT_TRUE(is_loopback_peer(mapped));
  EXPECT_FALSE(is_loopback_peer(lan));
}

}  // namespace
}  // namespace torvi::http
