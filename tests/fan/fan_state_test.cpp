/*
 * Checks reading and writing the fan's level, storing the automatic flag and loading the fan's
 * configuration. Reads and writes go through a fake fan whose event list shows which exchanges
 * took place and in what order. A first read checks the model and marks the state as verified, so
 * later reads skip that step; tests that only care about writes set the mark themselves. The flag
 * and configuration tests need no fan, just a temporary folder.
 */
#include "app/fan/fan_state.hpp"

#include <gtest/gtest.h>

#include <boost/asio/thread_pool.hpp>

#include "app/fan/fan_config_file.hpp"
#include "app/support/files.hpp"
#include "tests/fan/fan_test_support.hpp"

namespace torvi::fan {
namespace {

TEST(FanState, ReadChecksTheModelOnceThenReadsPowerAndSpeed) {
  FanRig rig;
  auto first = run(read_fan_state(rig.state));
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(*first, (FanLevel{true, 40}));
  ASSERT_TRUE(run(read_fan_state(rig.state)));
  // miIO.info appears once: the second read goes straight to get. Each exchange still opens with
  // its own hello.
  EXPECT_EQ(rig.fan->events(),
            (std::vector<std::string>{"hello", "miIO.info", "hello", "get", "hello", "get"}));
  EXPECT_EQ(
      fan_state_json(rig.state).dump(),
      R"({"automatic":false,"configError":false,"configUnreadable":null,"configured":true,"cycling":false,"state":{"on":true,"percent":40}})");
}

TEST(FanState, AnotherModelIsRefused) {
  FanRig rig({.model = "zhimi.fan.za4"});
  auto read = run(read_fan_state(rig.state));
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message, "unexpected fan response");
  // No level may be kept from a model that was refused.
  EXPECT_FALSE(rig.state.state);
}

TEST(FanState, WithoutConfigurationEveryReadFails) {
  TempDir dir;
  FanState state = new_fan_state(dir.path(), std::nullopt, false);
  auto read = run(read_fan_state(state));
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().kind, miio::IoKind::not_found);
  EXPECT_EQ(read.error().message, "fan is not configured");
}

TEST(FanState, TargetsWriteOnlyWhatDiffersThenReadBack) {
  struct Case {
    const char* name;
    FanLevel fan;
    FanLevel target;
    std::vector<std::string> requests;
  };
  // Property 5 is the speed and property 1 the power. When both differ the speed is written first,
  // and a single get at the end covers both writes. A target equal to the current level sends
  // nothing at all.
  const Case cases[] = {
      {"faster", {true, 40}, {true, 60}, {"set 5=60", "get"}},
      {"off at the same speed", {true, 40}, {false, 40}, {"set 1=false", "get"}},
      {"off at another speed", {true, 40}, {false, 70}, {"set 5=70", "set 1=false", "get"}},
      {"on at its speed", {false, 40}, {true, 40}, {"set 1=true", "get"}},
      {"unchanged", {true, 40}, {true, 40}, {}},
  };
  for (const Case& c : cases) {
    FanRig rig({.on = c.fan.on, .percent = c.fan.percent});
    // This skips the model check, which would otherwise add miIO.info to the requests compared
    // below.
    rig.state.verified = true;
    auto applied = run(apply_fan_target(rig.state, c.fan, c.target));
    ASSERT_TRUE(applied) << c.name << ": " << applied.error().message;
    EXPECT_EQ(rig.requests(), c.requests) << c.name;
  }
}

TEST(FanState, ALevelThatChangesLateIsReadAgainAfter250Ms) {
  FanRig rig({.percent = 40, .late_reads = 1});
  rig.state.verified = true;
  auto applied = run(apply_fan_target(rig.state, {true, 40}, {true, 60}));
  ASSERT_TRUE(applied) << applied.error().message;
  EXPECT_EQ(rig.requests(), (std::vector<std::string>{"set 5=60", "get", "get"}));
  EXPECT_EQ(rig.state.state, (FanLevel{true, 60}));

  // With two late reads the second get still shows 40. There is no third try, so the write fails
  // although the set itself was sent.
  FanRig stubborn({.percent = 40, .late_reads = 2});
  stubborn.state.verified = true;
  auto refused = run(apply_fan_target(stubborn.state, {true, 40}, {true, 60}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "unexpected fan response");
}

TEST(FanState, PropertyItemsAndAnswers) {
  EXPECT_EQ(miot_property_item(305419896, 5).dump(), R"({"did":"305419896","piid":5,"siid":2})");
  // The first three items for property 5 are passed over: one has an error code, one a siid of 2.0
  // that is not an integer, one no code at all. The fourth gives 40. Property 1 succeeded but has
  // no value, which reads as null, unlike property 2, which is not there.
  const auto result = nlohmann::ordered_json::parse(
      R"([{"siid":2,"piid":5,"code":-4001,"value":1},{"siid":2.0,"piid":5,"code":0,"value":2},
          {"siid":2,"piid":5,"value":3},{"siid":2,"piid":5,"code":0,"value":40},{"siid":2,"piid":1,"code":0}])");
  EXPECT_EQ(find_fan_property(result, 5), nlohmann::ordered_json(40));
  EXPECT_EQ(find_fan_property(result, 1), nlohmann::ordered_json(nullptr));
  EXPECT_FALSE(find_fan_property(result, 2));
  EXPECT_FALSE(find_fan_property(nlohmann::ordered_json::object(), 5));
}

TEST(FanState, AutomaticFlagIsStoredOnlyWhenItChanges) {
  TempDir dir;
  FanState state = new_fan_state(dir.path(), std::nullopt, false);
  // The flag starts as false, so storing false again must not create the file.
  ASSERT_TRUE(run(set_fan_automatic(state, false)));
  EXPECT_FALSE(std::filesystem::exists(state.settings_path));
  ASSERT_TRUE(run(set_fan_automatic(state, true)));
  EXPECT_EQ(read_file(state.settings_path), "true\n");
  EXPECT_TRUE(state.automatic);
}

TEST(FanState, TheFlagIsWrittenOnTheFileExecutor) {
  TempDir dir;
  boost::asio::thread_pool pool(1);
  FanState state = new_fan_state(dir.path(), std::nullopt, false);
  state.file_executor = pool.get_executor();
  ASSERT_TRUE(run(set_fan_automatic(state, true)));
  EXPECT_EQ(read_file(state.settings_path), "true\n");
  std::filesystem::remove_all(dir.path());  // a folder that is gone: the failure comes back as a value
  EXPECT_FALSE(run(set_fan_automatic(state, false)));
  // The failed write leaves the flag at true, the value last stored, so memory does not run ahead
  // of the disk.
  EXPECT_TRUE(state.automatic);
}

TEST(FanConfigFile, ReadsAddressDeviceAndToken) {
  const auto config =
      parse_fan_config(R"({"ip":"192.168.1.20","did":305419896,"token":"00112233445566778899AABBCCDDEEFF"})");
  ASSERT_TRUE(config);
  EXPECT_EQ(config->ip, 0xC0A80114u);
  EXPECT_EQ(config->did, 305419896u);
  EXPECT_EQ(config->token, test_token);

  // Among these, 4294967296 is one past the largest 32-bit did, one token has 31 digits and
  // another ends in a letter that is not hexadecimal.
  for (const char* unusable :
       {R"({"ip":"192.168.1","did":1,"token":"00112233445566778899aabbccddeeff"})",
        R"({"ip":"192.168.1.20","did":4294967296,"token":"00112233445566778899aabbccddeeff"})",
        R"({"ip":"192.168.1.20","did":-1,"token":"00112233445566778899aabbccddeeff"})",
        R"({"ip":"192.168.1.20","did":1.5,"token":"00112233445566778899aabbccddeeff"})",
        R"({"ip":"192.168.1.20","did":1,"token":"00112233445566778899aabbccddeef"})",
        R"({"ip":"192.168.1.20","did":1,"token":"00112233445566778899aabbccddeefg"})",
        R"({"ip":"192.168.1.20","token":"00112233445566778899aabbccddeeff"})", "[]", "{"}) {
    EXPECT_FALSE(parse_fan_config(unusable)) << unusable;
  }
}

TEST(FanConfigFile, AbsentFileMeansNotConfigured) {
  TempDir dir;
  EXPECT_TRUE(std::holds_alternative<NoFanConfig>(load_fan_config(dir.path())));
  // An empty object is valid JSON but lacks every member, so the file counts as unusable, not as
  // absent.
  ASSERT_TRUE(write_file_atomic(dir.path() / "miio-fan.json", "{}"));
  EXPECT_TRUE(std::holds_alternative<UnusableFanConfig>(load_fan_config(dir.path())));
}

TEST(FanConfigFile, AConfigurationPastItsSizeIsUnusable) {
  TempDir dir;
  const std::string config = R"({"ip":"192.168.1.20","did":1,"token":"00112233445566778899aabbccddeeff"})";
  ASSERT_TRUE(write_file_atomic(dir.path() / "miio-fan.json", config));
  EXPECT_TRUE(std::holds_alternative<miio::FanConfig>(load_fan_config(dir.path())));
  // JSON allows trailing spaces, and the same text loaded just before, so only the size can be the
  // reason for the refusal.
  ASSERT_TRUE(write_file_atomic(dir.path() / "miio-fan.json", config + std::string(64 * 1024, ' ')));
  EXPECT_TRUE(std::holds_alternative<UnusableFanConfig>(load_fan_config(dir.path())));
}

}  // namespace
}  // namespace torvi::fan
