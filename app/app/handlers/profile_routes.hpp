// The rider profile's loading, its save and the threshold detection route.
//
// The save writes "profile.json" under the runtime's `profile_file` lock and
// outside its main lock, so that the control tick and the sensors never wait
// for the disk; the in-memory profile changes once the file holds the new one.
// While "profile.json" cannot be read, the profile in place is the defaults,
// marked as not the rider's; the file is read again before a save and a
// workout command, when the profile is shown and on the data files' timer, so
// that a file made readable counts without a restart and no save replaces it
// unseen. One that changed on disk (restored, replaced, edited) is read again
// before a save and by the timer, so that a save changes what it holds.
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
#include "app/support/files.hpp"

namespace torvi::handlers {

// The reply when the detection task itself could not finish.
inline constexpr http::ApiError detection_task_failed{"训练记录读取失败。", 500};

// The profile as "profile.json" gives it: while the file cannot be read, the
// defaults and why.
struct StoredProfile {
  RiderProfile profile;
  std::optional<UnreadFile> unread;
};

// The stored profile: the defaults merged with "profile.json". A file that is
// missing, cannot be read, is too large or is not a JSON object gives the
// defaults; one with unusable values gives the defaults for those. A damaged
// file is set aside before any save can replace it.
StoredProfile load_rider_profile(const std::filesystem::path& data_dir);

// Puts the profile in place, with the wheel circumference used for speed decoding.
void apply_rider_profile(app::RideRuntime& ride, StoredProfile stored);

// The profile in place, "profile.json" read again first when its last read
// failed for now and `when` allows, or it changed on disk
// (read_data_file_again), and what it holds put in place once it could be read. Blocking; the caller holds
// none of the runtime's locks.
StoredProfile read_profile_again(app::SharedRideRuntime& shared, const std::filesystem::path& data_dir,
                                 ReadAgain when);

// GET "/api/profile": the profile's document, with "unreadable" naming the
// file, why and what to do while the profile shown is the defaults.
nlohmann::json stored_profile_json(const StoredProfile& stored);

struct ProfileSave {
  RiderProfile profile;           // the new profile, also the reply
  bool slope_difficulty_changed;  // post feature_used slope_difficulty_changed
};

// POST "/api/profile": normalises `body` over the profile as "profile.json"
// holds it now (read again first when its last read failed or it changed on
// disk), writes it atomically and only then replaces the profile and the
// wheel circumference used for speed decoding, also when only the folder's
// flush failed (then reported); a file that still cannot be read is refused
// by name. Blocking; the caller holds none of the runtime's locks.
std::expected<ProfileSave, http::ApiError> save_profile(app::SharedRideRuntime& shared,
                                                        const nlohmann::ordered_json& body,
                                                        const std::filesystem::path& data_dir,
                                                        const FileCalls& calls = system_file_calls());

// GET "/api/profile/detect": scans the rides of the last `days` (the query
// value, clamped to 1 … 90, 90 when absent or not a number) and replies
// {"ftp": …, "maxHr": …}. Blocking; `active_session_id` is the recorder's
// session unless its ride is finished.
std::expected<http::HttpResponse, http::ApiError> detect_thresholds(
    const std::filesystem::path& data_dir, const std::optional<std::string>& active_session_id,
    std::optional<std::int64_t> query_days);

}  // namespace torvi::handlers
