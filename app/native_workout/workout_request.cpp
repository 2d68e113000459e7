/*
 * Turns an already parsed JSON command body into one typed request, and renders requests and modes
 * as text for the log. Reading starts in parse_workout_request, which takes the action and either
 * returns a request without fields or passes the same object to the helper for that action. The
 * helpers fetch their members through field and required, so the check for repeats and absence
 * sits in one place, and the first failure is returned at once as an std::expected error. Members
 * that the chosen action does not use are not looked at. The debug text is built separately, by
 * visiting the variant. Nothing here keeps state between calls.
 */
#include "app/native_workout/workout_request.hpp"

#include <array>
#include <cmath>
#include <cstdio>
#include <limits>

#include "app/support/number_text.hpp"
#include "app/support/strict_json.hpp"

namespace torvi::native_workout {
namespace {

using ordered_json = nlohmann::ordered_json;
using Result = std::expected<WorkoutRequest, WorkoutRequestError>;

std::unexpected<WorkoutRequestError> fail(std::string detail) {
  return std::unexpected(WorkoutRequestError{std::move(detail)});
}

// The one member named `key`: nullptr when absent, an error when repeated.
std::expected<const ordered_json*, WorkoutRequestError> field(const ordered_json& object,
                                                              std::string_view key) {
  // The count comes before the lookup because a lookup yields one member and would hide a second
  // one of the same name.
  if (count_members(object, key) > 1) return fail("duplicate field `" + std::string(key) + "`");
  return find_member(object, key);
}

// On success the pointer is never nullptr, so callers dereference it unchecked. A JSON null counts
// as present here and is left for the caller's type check to refuse.
std::expected<const ordered_json*, WorkoutRequestError> required(const ordered_json& object,
                                                                 std::string_view key) {
  auto value = field(object, key);
  if (!value) return std::unexpected(value.error());
  if (*value == nullptr) return fail("missing field `" + std::string(key) + "`");
  return *value;
}

std::expected<WorkoutMode, WorkoutRequestError> required_mode(const ordered_json& object) {
  auto value = required(object, "mode");
  if (!value) return std::unexpected(value.error());
  // The first star unwraps the expected, the second follows the pointer to the JSON value.
  return parse_workout_mode(**value);
}

// An optional text: absent or null is none, a string is its value.
std::expected<std::optional<std::string>, WorkoutRequestError> optional_text(const ordered_json& object,
                                                                             std::string_view key) {
  auto value = field(object, key);
  if (!value) return std::unexpected(value.error());
  // The nullptr test has to come first, since is_null is called through the pointer. An empty
  // string is not none: it is returned as a present, empty text.
  if (*value == nullptr || (*value)->is_null()) return std::optional<std::string>{};
  if (!(*value)->is_string()) return fail("`" + std::string(key) + "` is not a string");
  return std::optional<std::string>((*value)->get<std::string>());
}

// A JSON integer within [lo, hi].
std::expected<std::int64_t, WorkoutRequestError> required_integer(const ordered_json& object,
                                                                  std::string_view key, std::int64_t lo,
                                                                  std::int64_t hi) {
  auto value = required(object, key);
  if (!value) return std::unexpected(value.error());
  const auto number = json_as_i64(**value);
  // Both bounds are inclusive and are compared in 64 bits, before the caller narrows the number. A
  // delta_watts of 40000 is therefore refused (above 32767) instead of wrapping to -25536 in the
  // cast.
  if (!number || *number < lo || *number > hi)
    return fail("`" + std::string(key) + "` is not an integer in range");
  return *number;
}

// Both ids are optional at this level: a start without them parses, and the request carries them
// as empty optionals.
Result parse_start(const ordered_json& object) {
  auto mode = required_mode(object);
  if (!mode) return std::unexpected(mode.error());
  auto route_id = optional_text(object, "routeId");
  if (!route_id) return std::unexpected(route_id.error());
  auto workout_id = optional_text(object, "workoutId");
  if (!workout_id) return std::unexpected(workout_id.error());
  return workout_request::Start{*mode, std::move(*route_id), std::move(*workout_id)};
}

Result parse_extend(const ordered_json& object) {
  auto value = required(object, "seconds");
  if (!value) return std::unexpected(value.error());
  // The only range applied is that of an unsigned 64-bit integer: -1 is refused, while 0 and very
  // large counts are passed on in the request.
  const auto seconds = json_as_u64(**value);
  if (!seconds) return fail("`seconds` is not an unsigned integer");
  return workout_request::Extend{*seconds};
}

Result parse_bias(const ordered_json& object) {
  // The limits are those of the field's own type, which is what makes the cast below lossless. If
  // the field's type changes, these must change with it.
  auto delta = required_integer(object, "delta_pct", std::numeric_limits<std::int32_t>::min(),
                                std::numeric_limits<std::int32_t>::max());
  if (!delta) return std::unexpected(delta.error());
  return workout_request::Bias{static_cast<std::int32_t>(*delta)};
}

Result parse_adjust_target(const ordered_json& object) {
  auto delta = required_integer(object, "delta_watts", std::numeric_limits<std::int16_t>::min(),
                                std::numeric_limits<std::int16_t>::max());
  if (!delta) return std::unexpected(delta.error());
  return workout_request::AdjustTarget{static_cast<std::int16_t>(*delta)};
}

Result parse_switch_mode(const ordered_json& object) {
  auto mode = required_mode(object);
  if (!mode) return std::unexpected(mode.error());
  auto lap_end = field(object, "lapEndKm");
  if (!lap_end) return std::unexpected(lap_end.error());
  // A null lap end means the same as an absent one. The mode is not consulted, so a lap end sent
  // along with "erg" is checked and kept too.
  if (*lap_end == nullptr || (*lap_end)->is_null()) return workout_request::SwitchMode{*mode, std::nullopt};
  const auto km = json_as_f64(**lap_end);
  // The empty case is tested first because the other tests dereference km. Zero, negative and
  // infinite distances are all refused.
  if (!km || !std::isfinite(*km) || !(*km > 0.0)) return fail("`lapEndKm` is not a positive number");
  return workout_request::SwitchMode{*mode, *km};
}

// Text in double quotes with the escapes of the log's debug form.
std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        // The cast matters where char is signed: bytes of 0x80 and above would be negative, pass
        // for control characters and be escaped. With it, multi-byte UTF-8 text is copied
        // unchanged.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
          std::array<char, 16> buffer{};
          std::snprintf(buffer.data(), buffer.size(), "\\u{%x}",
                        static_cast<unsigned>(static_cast<unsigned char>(c)));
          out += buffer.data();
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

// Keeps an absent text apart from an empty one: the first prints None, the second Some("").
std::string debug_text(const std::optional<std::string>& text) {
  return text ? "Some(" + debug_quoted(*text) + ")" : "None";
}

// Needs one overload for each alternative of WorkoutRequest. std::visit does not compile when one
// is missing, so a new command has to be given its text here.
struct DebugWriter {
  std::string operator()(const workout_request::Start& r) const {
    return "Start { mode: " + debug_workout_mode(r.mode) + ", route_id: " + debug_text(r.route_id) +
           ", workout_id: " + debug_text(r.workout_id) + " }";
  }
  std::string operator()(const workout_request::Stop&) const { return "Stop"; }
  std::string operator()(const workout_request::Pause&) const { return "Pause"; }
  std::string operator()(const workout_request::Resume&) const { return "Resume"; }
  std::string operator()(const workout_request::Skip&) const { return "Skip"; }
  std::string operator()(const workout_request::Previous&) const { return "Previous"; }
  std::string operator()(const workout_request::Extend& r) const {
    return "Extend { seconds: " + std::to_string(r.seconds) + " }";
  }
  std::string operator()(const workout_request::Bias& r) const {
    return "Bias { delta_pct: " + std::to_string(r.delta_pct) + " }";
  }
  std::string operator()(const workout_request::AdjustTarget& r) const {
    return "AdjustTarget { delta_watts: " + std::to_string(r.delta_watts) + " }";
  }
  std::string operator()(const workout_request::SwitchMode& r) const {
    // An absent lap end drops the whole member from the text, whereas the ids of Start are printed
    // as None.
    if (!r.lap_end_km) return "SwitchMode { mode: " + debug_workout_mode(r.mode) + " }";
    return "SwitchMode { mode: " + debug_workout_mode(r.mode) +
           ", lap_end_km: " + shortest_float_text(*r.lap_end_km) + " }";
  }
};

}  // namespace

// These words must stay the ones parse_workout_mode accepts, or a mode written out could not be
// read back.
std::string_view workout_mode_json(WorkoutMode mode) { return mode == WorkoutMode::Slope ? "slope" : "erg"; }

std::expected<WorkoutMode, WorkoutRequestError> parse_workout_mode(const ordered_json& value) {
  // The type is checked first because get_ref throws on a value that is not a string. Other types
  // and unknown words share one error, and case counts: "ERG" is refused.
  if (value.is_string()) {
    const auto& text = value.get_ref<const std::string&>();
    if (text == "erg") return WorkoutMode::Erg;
    if (text == "slope") return WorkoutMode::Slope;
  }
  return fail("unknown mode");
}

std::expected<WorkoutRequest, WorkoutRequestError> parse_workout_request(const ordered_json& value) {
  if (!value.is_object()) return fail("not an object");
  auto action_value = required(value, "action");
  if (!action_value) return std::unexpected(action_value.error());
  if (!(*action_value)->is_string()) return fail("`action` is not a string");
  // A reference into the caller's value, not a copy; it is used only while that value is alive.
  const auto& action = (*action_value)->get_ref<const std::string&>();
  if (action == "start") return parse_start(value);
  // Actions without fields ignore whatever else the object holds: a stop that also carries seconds
  // is still a plain Stop.
  if (action == "stop") return workout_request::Stop{};
  if (action == "pause") return workout_request::Pause{};
  if (action == "resume") return workout_request::Resume{};
  if (action == "skip") return workout_request::Skip{};
  if (action == "previous") return workout_request::Previous{};
  if (action == "extend") return parse_extend(value);
  if (action == "bias") return parse_bias(value);
  if (action == "adjust_target") return parse_adjust_target(value);
  if (action == "switch_mode") return parse_switch_mode(value);
  return fail("unknown action");
}

std::string debug_workout_mode(WorkoutMode mode) { return mode == WorkoutMode::Slope ? "Slope" : "Erg"; }

std::string debug_workout_request(const WorkoutRequest& request) {
  return std::visit(DebugWriter{}, request);
}

}  // namespace torvi::native_workout
