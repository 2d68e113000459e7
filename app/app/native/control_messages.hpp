// The native control's refusals that more than one route gives: the workout
// command, the device API and the route and recording commands that run
// under the control lock each say them, and all take them from here.
#pragma once

#include "app/app/http/api_error.hpp"

namespace torvi::app::native {

// The control lock was taken after the shutdown release began.
inline constexpr http::ApiError shutting_down{"Torvi 正在退出。", 503};

// Replay mode has no trainer control: the workout command answers this.
inline constexpr http::ApiError native_control_unavailable{"当前服务未启用原生骑行台控制。", 501};

// A workout id that the active route's catalog does not hold.
inline constexpr http::ApiError no_such_workout{"找不到这套课表。", 404};

}  // namespace torvi::app::native
