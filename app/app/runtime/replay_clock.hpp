// The replay clock: turns the time stamps of replayed events into ride ticks,
// one for every whole second of replayed time, so the ride logic runs on
// recorded data as it would have live.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>

#include "app/app/http/api_error.hpp"
#include "app/app/ride_runtime.hpp"

namespace torvi::app {

inline constexpr std::int64_t replay_latest_ms = 4102444800000;  // 2100-01-01T00:00:00Z
inline constexpr std::int64_t replay_max_step_ms = 86400000;     // one day

// The refusal of a replayed time that is out of range, out of order or too far
// ahead, whether the clock or a request's budget refuses it.
inline constexpr http::ApiError replay_time_refused{"回放时间戳无效或乱序。", 400};

// Accepts replayed time `t_ms` (in range, not before the last accepted time,
// at most a day after it) and runs every ride tick due up to it; `start_tick_ms`
// places the first tick while none is scheduled. The next tick time is stored
// after every tick, so a failed tick never makes a later call record a second
// twice. Requires the runtime's replay clock.
std::expected<void, http::ApiError> advance_replay_clock(RideRuntime& runtime, std::int64_t t_ms,
                                                         std::optional<std::int64_t> start_tick_ms);

// Whether `t_ms` would be accepted: the budget check of a replay request.
bool replay_time_acceptable(const ReplayClock& clock, std::int64_t t_ms);

}  // namespace torvi::app
