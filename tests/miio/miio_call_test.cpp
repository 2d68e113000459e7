/*
 * Drives miio_call end to end over loopback against a scripted fake fan, and checks the outcome,
 * the error kind and what reached the fan. start_fan yields a running fan with a configuration
 * that matches it; call runs the coroutine to its end on an io_context of its own. The
 * configuration goes in by reference, so a test can compare config.ip before and after. The fan
 * has to outlive the call, because its event list is read afterwards.
 */
#include "app/miio/miio_call.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/use_future.hpp>

#include "tools/fake_miio_fan/fake_fan.hpp"

namespace torvi::miio {
namespace {

using Result = std::expected<nlohmann::ordered_json, IoError>;

constexpr Token test_token{0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                           0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};

// A fake fan on an address of its own, and a client configuration that finds it.
struct LoopbackFan {
  std::unique_ptr<tools::FakeFan> fan;
  FanConfig config;
};

// The script's token is overwritten and its did copied into the configuration, so both sides agree
// unless the script itself asks for a mismatch.
LoopbackFan start_fan(tools::FakeFanScript script) {
  script.token = test_token;
  for (int attempt = 0; attempt < 20; ++attempt) {
    const std::string address = tools::random_loopback_address();
    auto fan = tools::FakeFan::start(address, script);
    if (!fan) continue;
    FanConfig config{boost::asio::ip::make_address_v4(address).to_uint(), script.did, test_token};
    return {std::move(*fan), config};
  }
  // ADD_FAILURE is used because an ASSERT macro cannot leave a function that returns a value; the
  // caller then gets a null fan.
  ADD_FAILURE() << "no free loopback address";
  return {};
}

// Loopback only: a silent fan must not set off a broadcast on this machine.
Result call(FanConfig& config, std::string method, nlohmann::ordered_json params) {
  boost::asio::io_context io;
  auto future = boost::asio::co_spawn(
      io, miio_call(config, std::move(method), std::move(params), Discovery{false}), boost::asio::use_future);
  // co_spawn only queues the coroutine. run() must come before get(), which would otherwise block
  // forever.
  io.run();
  return future.get();
}

TEST(MiioCall, OneHelloAndOneRequest) {
  auto [fan, config] = start_fan({});
  const std::uint32_t ip = config.ip;
  const Result result = call(config, "miIO.info", nlohmann::ordered_json::array());
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ((*result)["model"], "xiaomi.fan.p69");
  // The whole list is compared, so a repeated hello or request would fail here too.
  EXPECT_EQ(fan->events(), (std::vector<std::string>{"hello", "miIO.info"}));
  EXPECT_EQ(config.ip, ip);
}

TEST(MiioCall, StrayRepliesAreSkippedUntilTheRightOne) {
  for (auto script : {tools::FakeFanScript{.bad_checksum_first = true},
                      tools::FakeFanScript{.mismatched_id_first = true}}) {
    auto [fan, config] = start_fan(script);
    const Result result = call(config, "miIO.info", nlohmann::ordered_json::array());
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ((*result)["model"], "xiaomi.fan.p69");
  }
}

TEST(MiioCall, BrokenRepliesFailTheCall) {
  for (auto script : {tools::FakeFanScript{.bad_padding = true}, tools::FakeFanScript{.error_reply = true}}) {
    auto [fan, config] = start_fan(script);
    const Result result = call(config, "miIO.info", nlohmann::ordered_json::array());
    ASSERT_FALSE(result);
    // A bad padding and an error object are told apart by neither kind nor message.
    EXPECT_EQ(result.error().kind, IoKind::invalid_data);
    EXPECT_EQ(result.error().message, "invalid miIO reply");
  }
}

TEST(MiioCall, HelloRepliesOfAnotherShapeOrFanAreIgnored) {
  for (auto script : {tools::FakeFanScript{.silent = true}, tools::FakeFanScript{.wrong_did_hello = true},
                      tools::FakeFanScript{.long_hello = true}}) {
    auto [fan, config] = start_fan(script);
    const std::uint32_t ip = config.ip;
    const Result result = call(config, "miIO.info", nlohmann::ordered_json::array());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, IoKind::timed_out);
    EXPECT_EQ(fan->events(), std::vector<std::string>{"hello"}) << "no request without a hello reply";
    EXPECT_EQ(config.ip, ip);
  }
}

}  // namespace
}  // namespace torvi::miio
