/*
 * Checks the fan's commands and its automatic rule against a fake fan. FanRig ties a FanState to
 * the fake, run drives each coroutine to its end, and the tests compare the fake's level and the
 * requests it saw with the state in memory. The saved level links the tests of the automatic rule:
 * a riding tick stores the level it found, and switching the rule off, a long enough stop or the
 * exit gives it back. A speed command drops it instead.
 */
#include "app/fan/fan_control.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "tests/fan/fan_test_support.hpp"

namespace torvi::fan {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

TEST(FanControl, AutomaticPercentFollowsPowerOverFtp) {
  struct Case {
    double power;
    double ftp;
    int percent;
  };
  // The cases with power from 0 up and finite fit 25 + 55 × power / FTP, the ratio capped at 1,
  // rounded to a step of 5: 150 of 200 W gives 66.25, so 65, and 160 gives 69, so 70. An FTP of 0
  // leads to the top speed, but a power that is not finite falls to the lowest, even when it is
  // infinite.
  for (const Case& c : {Case{0, 200, 25}, Case{100, 200, 55}, Case{150, 200, 65}, Case{160, 200, 70},
                        Case{200, 200, 80}, Case{400, 200, 80}, Case{-50, 200, 25}, Case{1, 0, 80},
                        Case{NAN, 200, 25}, Case{INFINITY, 200, 25}}) {
    EXPECT_EQ(automatic_percent(c.power, c.ftp), c.percent) << c.power << " W at FTP " << c.ftp;
  }
}

TEST(FanControl, CommandsAreReadStrictly) {
  EXPECT_EQ(command_text(*parse_fan_command(Json::parse(R"({"action":"speed","percent":60})"))),
            "Speed { percent: 60 }");
  EXPECT_EQ(command_text(*parse_fan_command(Json::parse(R"({"action":"power","on":true,"note":1})"))),
            "Power { on: true }");
  EXPECT_EQ(command_text(*parse_fan_command(Json::parse(R"({"action":"automatic","enabled":false})"))),
            "Automatic { enabled: false }");
  // These are readable whole numbers outside 1 to 100 and get a refusal of their own. 300 and -1
  // below are refused as invalid instead, together with wrong types.
  for (const char* out_of_range :
       {R"({"action":"speed","percent":0})", R"({"action":"speed","percent":101})"}) {
    EXPECT_EQ(parse_fan_command(Json::parse(out_of_range)).error(), CommandRefusal::speed_out_of_range);
  }
  for (const char* invalid : {R"({"action":"speed","percent":50.0})", R"({"action":"speed","percent":300})",
                              R"({"action":"speed","percent":"50"})", R"({"action":"speed","percent":-1})",
                              R"({"action":"Power","on":true})", R"({"action":"power","on":1})",
                              R"({"action":"automatic"})", R"({"on":true})", "null", "[]"}) {
    EXPECT_EQ(parse_fan_command(Json::parse(invalid)).error(), CommandRefusal::invalid) << invalid;
  }
}

TEST(FanControl, SpeedCommandTakesTheFanBackFromAutomatic) {
  FanRig rig;
  rig.state.automatic = true;
  rig.state.saved = FanLevel{true, 30};
  auto done = run(apply_fan_command(rig.state, SpeedCommand{60}));
  ASSERT_TRUE(done) << error_text(done.error());
  // The first exchange checks the model, the next reads the level, then the speed is written and
  // read back. Only one set goes out, so the saved 30 is not restored on the way.
  EXPECT_EQ(rig.fan->events(), (std::vector<std::string>{"hello", "miIO.info", "hello", "get", "hello",
                                                         "set 5=60", "hello", "get"}));
  EXPECT_EQ(
      fan_state_json(rig.state).dump(),
      R"({"automatic":false,"configError":false,"configUnreadable":null,"configured":true,"cycling":false,"state":{"on":true,"percent":60}})");
}

TEST(FanControl, UnwritableSettingsStillEndAutomaticAfterTheFanMoved) {
  FanRig rig;
  rig.state.automatic = true;
  rig.state.saved = FanLevel{true, 30};
  // The folder does not exist, so storing the flag fails after the fan has already moved to 60.
  // The flag in memory must still go off, or the next riding tick would override the speed just
  // chosen.
  rig.state.settings_path = rig.dir.path() / "missing" / "miio-fan-settings.json";
  auto done = run(apply_fan_command(rig.state, SpeedCommand{60}));
  ASSERT_FALSE(done);
  EXPECT_TRUE(std::holds_alternative<std::error_code>(done.error()));
  EXPECT_EQ(rig.fan->percent(), 60);
  EXPECT_FALSE(rig.state.automatic);
  EXPECT_FALSE(rig.state.saved);
}

// The rider switches the automatic rule off while the fan does not answer:
// the command succeeds, and the fan, once it answers again, keeps its speed.
TEST(FanControl, AutomaticOffWhileTheFanIsSilentForgetsTheSavedLevel) {
  FanRig rig({.percent = 65, .silent = true});
  rig.state.automatic = true;
  rig.state.saved = FanLevel{true, 30};
  rig.state.last_active = MonotonicClock::time_point{} + 1000s;
  auto done = run(apply_fan_command(rig.state, AutomaticCommand{false}));
  ASSERT_TRUE(done) << error_text(done.error());
  EXPECT_FALSE(rig.state.automatic);
  EXPECT_FALSE(rig.state.saved);
  EXPECT_FALSE(rig.state.last_active);
  EXPECT_FALSE(fan_state_json(rig.state)["cycling"].get<bool>());

  rig.fan->set_silent(false);
  run(fan_auto_tick(rig.state, {.moving = true, .power_w = 150, .ftp_w = 200}, MonotonicClock::now()));
  EXPECT_EQ(rig.state.state, (FanLevel{true, 65}));  // the tick read the fan
  EXPECT_EQ(rig.fan->percent(), 65);
  // The rule would also choose 65 for 150 W at an FTP of 200, so the speed alone cannot show that
  // it stayed off. The absence of any set request does.
  for (const auto& request : rig.requests()) EXPECT_FALSE(request.starts_with("set")) << request;
}

TEST(FanControl, AutomaticOffGivesTheSavedLevelBack) {
  FanRig rig({.percent = 65});
  rig.state.automatic = true;
  rig.state.saved = FanLevel{true, 30};
  ASSERT_TRUE(run(apply_fan_command(rig.state, AutomaticCommand{false})));
  EXPECT_EQ(rig.fan->percent(), 30);
  EXPECT_FALSE(fan_state_json(rig.state)["cycling"].get<bool>());
}

TEST(FanControl, WithoutAFanCommandsFailAsNotConfigured) {
  TempDir dir;
  FanState state = new_fan_state(dir.path(), std::nullopt, false);
  for (FanCommand command :
       {FanCommand{PowerCommand{true}}, FanCommand{SpeedCommand{40}}, FanCommand{AutomaticCommand{true}}}) {
    auto done = run(apply_fan_command(state, command));
    ASSERT_FALSE(done);
    EXPECT_EQ(std::get<IoError>(done.error()).kind, miio::IoKind::not_found);
  }
  EXPECT_FALSE(state.automatic);
  // Switching the rule off needs no fan when there is no level to give back, so it succeeds where
  // the other commands fail.
  EXPECT_TRUE(run(apply_fan_command(state, AutomaticCommand{false})));
}

TEST(FanControl, AutomaticRuleFollowsTheRideAndGivesTheLevelBack) {
  FanRig rig({.percent = 30});
  rig.state.automatic = true;
  // Times are made by hand and passed to each tick, so the test crosses the 90 s limit without
  // waiting.
  const auto start = MonotonicClock::time_point{} + 1000s;
  run(fan_auto_tick(rig.state, {.moving = true, .power_w = 150, .ftp_w = 200}, start));
  EXPECT_EQ(rig.fan->percent(), 65);
  EXPECT_EQ(rig.state.saved, (FanLevel{true, 30}));
  run(fan_auto_tick(rig.state, {.moving = true, .power_w = 160, .ftp_w = 200}, start + 5s));
  EXPECT_EQ(rig.fan->percent(), 70);

  // The last riding tick was at start + 5 s, so 94 s is 89 s after it and 95 s is the full 90 s.
  // Counting from the start instead would give the level back too early.
  run(fan_auto_tick(rig.state, {.moving = false}, start + 94s));
  EXPECT_EQ(rig.fan->percent(), 70) << "89 s after the last riding tick";
  run(fan_auto_tick(rig.state, {.moving = false}, start + 95s));
  EXPECT_EQ(rig.fan->percent(), 30);
  EXPECT_FALSE(rig.state.saved);
  EXPECT_FALSE(rig.state.last_active);
}

TEST(FanControl, RestoreAtExitGivesTheSavedLevelBackOnce) {
  FanRig rig({.on = true, .percent = 70});
  // The saved level is off, so giving it back must switch the fan off and not merely slow it down.
  rig.state.saved = FanLevel{false, 30};
  run(restore_fan_at_exit(rig.state));
  EXPECT_FALSE(rig.fan->on());
  EXPECT_FALSE(rig.state.saved);
  const auto seen = rig.fan->events().size();
  // With the saved level gone, the second call must not even send a hello, which is why all events
  // are counted here.
  run(restore_fan_at_exit(rig.state));
  EXPECT_EQ(rig.fan->events().size(), seen);
}

}  // namespace
}  // namespace torvi::fan
