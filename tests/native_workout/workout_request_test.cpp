/*
 * Checks how parsed JSON becomes a WorkoutRequest and how such a request is printed for the log.
 * Bodies go as text through a strict JSON parse and then parse_workout_request, and the outcome is
 * compared with a typed value or expected to be an error. The printing test starts from typed
 * values instead and compares exact text. The tests are tables that share no state, so a new rule
 * usually means one more row.
 */
#include "app/native_workout/workout_request.hpp"

#include <gtest/gtest.h>

#include "app/support/strict_json.hpp"

namespace torvi::native_workout {
namespace {

// The text must be well-formed JSON, so that a refusal seen by a test comes from
// parse_workout_request and not from the syntax check. Bodies with a repeated name pass the first
// step too, which leaves the duplicate for the second to refuse.
std::expected<WorkoutRequest, WorkoutRequestError> read(std::string_view text) {
  auto value = parse_json_strict(text);
  EXPECT_TRUE(value) << text;
  return parse_workout_request(*value);
}

TEST(ParseWorkoutRequest, ReadsEveryAction) {
  using namespace workout_request;
  struct Case {
    const char* body;
    WorkoutRequest expected;
  };
  // An absent or null id reads as nullopt, while an empty string stays an empty string. Names an
  // action does not use are ignored whatever they hold: stop accepts a nonsense mode and negative
  // seconds. The lowest delta is written -2147483647 - 1 because 2147483648 does not fit a 32-bit
  // int before the minus applies.
  const Case cases[] = {
      {R"({"action":"start","mode":"erg"})", Start{WorkoutMode::Erg, std::nullopt, std::nullopt}},
      {R"({"action":"start","mode":"slope","routeId":null,"workoutId":"recovery-30"})",
       Start{WorkoutMode::Slope, std::nullopt, "recovery-30"}},
      {R"({"mode":"erg","routeId":"","action":"start","extra":[1]})",
       Start{WorkoutMode::Erg, "", std::nullopt}},
      {R"({"action":"stop","mode":"nonsense","seconds":-1,"action2":1})", Stop{}},
      {R"({"action":"pause"})", Pause{}},
      {R"({"action":"resume"})", Resume{}},
      {R"({"action":"skip"})", Skip{}},
      {R"({"action":"previous"})", Previous{}},
      {R"({"action":"extend","seconds":60})", Extend{60}},
      {R"({"action":"extend","seconds":18446744073709551615})", Extend{18446744073709551615ull}},
      {R"({"action":"bias","delta_pct":-5})", Bias{-5}},
      {R"({"action":"bias","delta_pct":-2147483648})", Bias{-2147483647 - 1}},
      {R"({"action":"adjust_target","delta_watts":-25})", AdjustTarget{-25}},
      {R"({"action":"adjust_target","delta_watts":32767})", AdjustTarget{32767}},
      {R"({"action":"switch_mode","mode":"slope"})", SwitchMode{WorkoutMode::Slope}},
      {R"({"action":"switch_mode","mode":"slope","lapEndKm":0.8006})",
       SwitchMode{WorkoutMode::Slope, 0.8006}},
      {R"({"action":"switch_mode","mode":"erg","lapEndKm":null})", SwitchMode{WorkoutMode::Erg}},
  };
  for (const auto& c : cases) {
    const auto request = read(c.body);
    ASSERT_TRUE(request) << c.body << ": " << request.error().detail;
    EXPECT_EQ(*request, c.expected) << c.body;
  }
}

TEST(ParseWorkoutRequest, RefusesMalformedBodies) {
  // Numbers are judged by spelling as well as value: 60.0 and 6e1 equal 60 but are not integers in
  // the text. delta_pct stops at the 32-bit limits and delta_watts at the 16-bit ones, so 32767
  // reads above while 40000 fails here. A repeated name is refused even when both values agree,
  // and a lap end must be greater than zero.
  const char* bodies[] = {
      R"([{"action":"stop"}])",
      R"("stop")",
      "42",
      "null",
      R"({})",
      R"({"action":null})",
      R"({"action":1})",
      R"({"action":"Stop"})",
      R"({"action":"STOP"})",
      R"({"action":"halt"})",
      R"({"action":"stop","action":"pause"})",
      R"({"action":"start"})",
      R"({"action":"start","mode":"ERG"})",
      R"({"action":"start","mode":{"erg":null}})",
      R"({"action":"start","mode":"erg","routeId":5})",
      R"({"action":"start","mode":"erg","workoutId":true})",
      R"({"action":"start","mode":"erg","mode":"slope"})",
      R"({"action":"start","mode":"erg","routeId":"a","routeId":"b"})",
      R"({"action":"extend"})",
      R"({"action":"extend","seconds":60.0})",
      R"({"action":"extend","seconds":6e1})",
      R"({"action":"extend","seconds":"60"})",
      R"({"action":"extend","seconds":-1})",
      R"({"action":"extend","seconds":60,"seconds":60})",
      R"({"action":"bias","delta_pct":2147483648})",
      R"({"action":"bias","delta_pct":-2147483649})",
      R"({"action":"bias","delta_pct":null})",
      R"({"action":"adjust_target","delta_watts":40000})",
      R"({"action":"adjust_target","delta_watts":-32769})",
      R"({"action":"adjust_target","delta_watts":[1]})",
      R"({"action":"switch_mode"})",
      R"({"action":"switch_mode","mode":"Slope"})",
      R"({"action":"switch_mode","mode":"slope","lapEndKm":"0.8"})",
      R"({"action":"switch_mode","mode":"slope","lapEndKm":0})",
      R"({"action":"switch_mode","mode":"slope","lapEndKm":-0.4})",
  };
  for (const char* body : bodies) EXPECT_FALSE(read(body)) << body;
}

TEST(DebugWorkoutRequest, WritesTheLogForms) {
  using namespace workout_request;
  struct Case {
    WorkoutRequest request;
    const char* text;
  };
  // An absent id in Start prints as None, but an absent lap end drops its whole field. Quotes,
  // backslashes and newlines inside an id come out escaped.
  const Case cases[] = {
      {Start{WorkoutMode::Erg, "jietaisi", std::nullopt},
       R"(Start { mode: Erg, route_id: Some("jietaisi"), workout_id: None })"},
      {Start{WorkoutMode::Slope, std::nullopt, "a\"b\\c\n"},
       R"(Start { mode: Slope, route_id: None, workout_id: Some("a\"b\\c\n") })"},
      {Stop{}, "Stop"},
      {Pause{}, "Pause"},
      {Resume{}, "Resume"},
      {Skip{}, "Skip"},
      {Previous{}, "Previous"},
      {Extend{300}, "Extend { seconds: 300 }"},
      {Bias{-5}, "Bias { delta_pct: -5 }"},
      {AdjustTarget{-25}, "AdjustTarget { delta_watts: -25 }"},
      {SwitchMode{WorkoutMode::Slope}, "SwitchMode { mode: Slope }"},
      {SwitchMode{WorkoutMode::Slope, 0.8006}, "SwitchMode { mode: Slope, lap_end_km: 0.8006 }"},
  };
  for (const auto& c : cases) EXPECT_EQ(debug_workout_request(c.request), c.text);
  EXPECT_EQ(workout_mode_json(WorkoutMode::Erg), "erg");
  EXPECT_EQ(workout_mode_json(WorkoutMode::Slope), "slope");
}

}  // namespace
}  // namespace torvi::native_workout
