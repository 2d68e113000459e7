// The rider profile's save command and the threshold detection route.
//
// The save runs inside the state command handler, under the ride runtime's
// lock, because the file write and the in-memory profile must change together.
// Detection reads every recent ride and so runs on the blocking-task pool
// with only copies of the data directory and the session to leave out; its
// caller takes those under the lock and releases it first.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/app/http/api_error.hpp"
#include "app/app/ride_runtime.hpp"

namespace torvi::handlers {

// The reply when the detection task itself could not finish.
inline constexpr http::ApiError detection_task_failed{"训练记录读取失败。", 500};

struct ProfileSave {
  RiderProfile profile;           // the new profile, also the reply
  bool slope_difficulty_changed;  // post feature_used slope_difficulty_changed after the lock
};

// POST "/api/profile": normalises `body` over the current profile, writes
// "profile.json" atomically and only then replaces the profile and the wheel
// circumference used for speed decoding. The caller holds the lock and posts
// the telemetry after releasing it.
std::expected<ProfileSave, http::ApiError> save_profile(app::RideRuntime& ride,
                                                        const nlohmann::ordered_json& body,
                                                        const std::filesystem::path& data_dir);

// GET "/api/profile/detect": scans the rides of the last `days` (the query
// value, clamped to 1 … 90, 90 when absent or not a number) and replies
// {"ftp": …, "maxHr": …}. Blocking; `active_session_id` is the recorder's
// session unless its ride is finished.
std::expected<http::HttpResponse, http::ApiError> detect_thresholds(
    const std::filesystem::path& data_dir, const std::optional<std::string>& active_session_id,
    std::optional<std::int64_t> query_days);

}  // namespace torvi::handlers
