// Workout commands as the interface sends them, and the two control modes.
//
// Every body of the workout command request reads into one `WorkoutRequest`:
// a JSON object tagged by "action". Reading is strict (exact action names,
// integers only where integers are meant, ranges checked, a repeated field
// refused) and every failure is one and the same outcome for the rider, so the
// error carries no detail beyond a developer's note. The text forms are what
// the command log event shows.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

namespace torvi::native_workout {

enum class WorkoutMode : std::uint8_t {
  Erg = 0,    // the trainer holds a target power computed from the workout
  Slope = 1,  // the trainer simulates the grade of the route under the rider
};

// "erg" or "slope".
std::string_view workout_mode_json(WorkoutMode mode);

namespace workout_request {
struct Start {
  WorkoutMode mode = WorkoutMode::Erg;
  std::optional<std::string> route_id;
  std::optional<std::string> workout_id;
  bool operator==(const Start&) const = default;
};
struct Stop {
  bool operator==(const Stop&) const = default;
};
struct Pause {
  bool operator==(const Pause&) const = default;
};
struct Resume {
  bool operator==(const Resume&) const = default;
};
struct Skip {
  bool operator==(const Skip&) const = default;
};
struct Previous {
  bool operator==(const Previous&) const = default;
};
struct Extend {
  std::uint64_t seconds = 0;
  bool operator==(const Extend&) const = default;
};
struct Bias {
  std::int32_t delta_pct = 0;
  bool operator==(const Bias&) const = default;
};
struct AdjustTarget {
  std::int16_t delta_watts = 0;
  bool operator==(const AdjustTarget&) const = default;
};
struct SwitchMode {
  WorkoutMode mode = WorkoutMode::Erg;
  // The lap end (total km) the rider was told a switch to slope ends the ride at.
  std::optional<double> lap_end_km;
  bool operator==(const SwitchMode&) const = default;
};
}  // namespace workout_request

using WorkoutRequest = std::variant<workout_request::Start, workout_request::Stop, workout_request::Pause,
                                    workout_request::Resume, workout_request::Skip, workout_request::Previous,
                                    workout_request::Extend, workout_request::Bias,
                                    workout_request::AdjustTarget, workout_request::SwitchMode>;

// Why a body was refused; for developers only, never shown or logged. The
// route answers every one of them with 400 "无效的控制指令。".
struct WorkoutRequestError {
  std::string detail;
};

inline constexpr std::string_view invalid_workout_command_message = "无效的控制指令。";

// Reads a request body. It takes the value as the strict reader gives it
// (`parse_json_strict`), so that a field given twice can be refused.
std::expected<WorkoutRequest, WorkoutRequestError> parse_workout_request(const nlohmann::ordered_json& value);

// Exactly "erg" or "slope".
std::expected<WorkoutMode, WorkoutRequestError> parse_workout_mode(const nlohmann::ordered_json& value);

// "Erg" or "Slope".
std::string debug_workout_mode(WorkoutMode mode);

// "Stop", "Extend { seconds: 300 }",
// "Start { mode: Erg, route_id: Some(\"jietaisi\"), workout_id: None }".
std::string debug_workout_request(const WorkoutRequest& request);

}  // namespace torvi::native_workout
