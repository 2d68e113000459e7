// Discovery by broadcast, inside two network namespaces that the test creates
// and joined by a veth pair, so that no broadcast leaves on this machine's own
// interfaces. Skipped without the rights to create namespaces.
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/use_future.hpp>

#include "app/miio/miio_call.hpp"
#include "app/support/random.hpp"
#include "tools/fake_miio_fan/fake_fan.hpp"

namespace torvi::miio {
namespace {

constexpr Token discovery_token{0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                                0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};

bool shell(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

std::uint32_t ipv4(const std::string& text) { return boost::asio::ip::make_address_v4(text).to_uint(); }

// Namespace "…-rider" holds the client, "…-fan" the fan; the veth pair joins
// them on `prefix`.1 and `prefix`.2 (/24), with a default route on the rider's side.
class NamespacePair {
 public:
  explicit NamespacePair(const std::string& prefix) : name_("torvi-" + random_hex(4)) {
    const std::string veth = "tv" + name_.substr(6);
    ok_ = shell("ip netns add " + rider()) && shell("ip netns add " + fan()) &&
          shell("ip link add " + veth + "r netns " + rider() + " type veth peer name " + veth + "f netns " +
                fan()) &&
          shell("ip -n " + rider() + " addr add " + prefix + ".1/24 broadcast + dev " + veth + "r") &&
          shell("ip -n " + fan() + " addr add " + prefix + ".2/24 broadcast + dev " + veth + "f") &&
          shell("ip -n " + rider() + " link set " + veth + "r up") &&
          shell("ip -n " + fan() + " link set " + veth + "f up") &&
          shell("ip -n " + rider() + " link set lo up") && shell("ip -n " + fan() + " link set lo up") &&
          shell("ip -n " + rider() + " route add default dev " + veth + "r");
  }
  ~NamespacePair() {
    shell("ip netns del " + rider());
    shell("ip netns del " + fan());
  }
  bool ok() const { return ok_; }
  std::string rider() const { return name_ + "-rider"; }
  std::string fan() const { return name_ + "-fan"; }

 private:
  std::string name_;
  bool ok_ = false;
};

// Moves this thread into a namespace for as long as it lives.
class InNamespace {
 public:
  explicit InNamespace(const std::string& name)
      : original_(::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC)) {
    const int target = ::open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
    ok_ = target >= 0 && ::setns(target, CLONE_NEWNET) == 0;
    if (target >= 0) ::close(target);
  }
  ~InNamespace() {
    if (::setns(original_, CLONE_NEWNET) != 0) std::abort();  // the rest of the tests must not run in here
    ::close(original_);
  }
  bool ok() const { return ok_; }

 private:
  int original_;
  bool ok_ = false;
};

std::expected<nlohmann::ordered_json, IoError> call(FanConfig& config) {
  boost::asio::io_context io;
  auto future = boost::asio::co_spawn(io, miio_call(config, "miIO.info", nlohmann::ordered_json::array()),
                                      boost::asio::use_future);
  io.run();
  return future.get();
}

struct Discovered {
  std::expected<nlohmann::ordered_json, IoError> result;
  FanConfig config;
  std::chrono::milliseconds elapsed;
  std::vector<std::string> fan_saw;  // what reached the fan, in order
};

// A fan on `prefix`.2 answering as `fan_did`; the client looks for device
// 0x12345678 at the stale address `prefix`.9.
std::optional<Discovered> discover_on(const std::string& prefix, std::uint32_t fan_did) {
  NamespacePair namespaces(prefix);
  if (!namespaces.ok()) return std::nullopt;
  std::unique_ptr<tools::FakeFan> fan;
  {
    InNamespace in_fan(namespaces.fan());
    if (!in_fan.ok()) return std::nullopt;
    auto started = tools::FakeFan::start("0.0.0.0", {.did = fan_did, .token = discovery_token});
    if (!started) return std::nullopt;
    fan = std::move(*started);
  }
  InNamespace in_rider(namespaces.rider());
  if (!in_rider.ok()) return std::nullopt;
  FanConfig config{ipv4(prefix + ".9"), 0x12345678, discovery_token};
  const auto start = std::chrono::steady_clock::now();
  auto result = call(config);
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  return Discovered{std::move(result), config, elapsed, fan->events()};
}

bool can_create_namespaces() {
  NamespacePair probe("10.200.0");
  return probe.ok();
}

class MiioDiscovery : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!can_create_namespaces()) GTEST_SKIP() << "no rights to create network namespaces (needs root)";
  }
};

TEST_F(MiioDiscovery, AFanThatMovedIsFoundByBroadcast) {
  const auto found = discover_on("10.201.7", 0x12345678);
  ASSERT_TRUE(found);
  ASSERT_TRUE(found->result) << found->result.error().message;
  EXPECT_EQ((*found->result)["model"], "xiaomi.fan.p69");
  EXPECT_EQ(found->config.ip, ipv4("10.201.7.2"));
  // The stale address gets its 900 ms; then one broadcast hello finds the fan,
  // and the call follows at its new address with its own handshake.
  EXPECT_GE(found->elapsed, std::chrono::milliseconds(900));
  EXPECT_EQ(found->fan_saw, (std::vector<std::string>{"hello", "hello", "miIO.info"}));
}

TEST_F(MiioDiscovery, AnotherDeviceOrAPublicAddressIsNotTaken) {
  for (const auto& [prefix, did] :
       {std::pair{std::string("10.202.7"), 0x12345679u}, std::pair{std::string("198.51.100"), 0x12345678u}}) {
    const auto found = discover_on(prefix, did);
    ASSERT_TRUE(found) << prefix;
    ASSERT_FALSE(found->result) << prefix;
    EXPECT_EQ(found->result.error().kind, IoKind::timed_out) << prefix;
    EXPECT_EQ(found->config.ip, ipv4(prefix + ".9")) << prefix;
  }
}

}  // namespace
}  // namespace torvi::miio
