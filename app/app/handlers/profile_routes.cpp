#include "app/app/handlers/profile_routes.hpp"

#include <fmt/format.h>

#include "app/physiology/threshold_detection.hpp"
#include "app/support/files.hpp"
#include "app/support/json_text.hpp"
#include "app/support/rider_profile.hpp"
#include "app/support/strict_json.hpp"
#include "app/support/time_text.hpp"
#include "app/support/unread_file_json.hpp"

namespace torvi::handlers {

StoredProfile load_rider_profile(const std::filesystem::path& data_dir) {
  const std::filesystem::path path = data_dir / rider_profile::file_name;
  const auto parse = [](std::string_view text) -> std::expected<nlohmann::ordered_json, std::string> {
    auto parsed = parse_json_strict(text);
    if (!parsed) {
      return std::unexpected(parsed.error().message + " at line " + std::to_string(parsed.error().line) +
                             " column " + std::to_string(parsed.error().column));
    }
    if (!parsed->is_object())
      return std::unexpected(std::string("not a JSON object but ") + parsed->type_name());
    return std::move(*parsed);
  };
  const auto document = load_data_file(path, rider_profile::max_file_bytes, parse, "torvi::app",
                                       "Damaged profile file, using the defaults");
  if (!document) return {.unread = unread_data_file(path)};
  if (!*document) return {};
  const auto unusable = rider_profile::unusable_profile_keys(**document);
  if (!unusable.empty()) {
    set_aside_damaged_file(path, fmt::format("unusable values of {}", fmt::join(unusable, ", ")),
                           "torvi::app", "Damaged profile file, using the defaults for its unusable values");
  }
  return {.profile = rider_profile::normalize_profile(**document, RiderProfile{})};
}

void apply_rider_profile(app::RideRuntime& ride, StoredProfile stored) {
  ride.sensors.wheel_circumference_mm = rider_profile::wheel_circumference_mm(stored.profile);
  ride.profile = std::move(stored.profile);
  ride.profile_unread = std::move(stored.unread);
}

namespace {

// With `profile_file` held: the profile in place, the file read again first
// when its last read failed and `when` allows.
StoredProfile profile_read_again(app::SharedRideRuntime& shared, const std::filesystem::path& data_dir,
                                 ReadAgain when) {
  const auto load = [&data_dir] { return load_rider_profile(data_dir); };
  auto stored = read_data_file_again(data_dir / rider_profile::file_name, when, load);
  auto ride = app::lock_ride_runtime(shared);
  // While it could not be read, every save was refused: the profile in place
  // is the defaults, and what the file holds replaces it whole.
  if (stored) apply_rider_profile(*ride, std::move(*stored));
  return {ride->profile, ride->profile_unread};
}

}  // namespace

StoredProfile read_profile_again(app::SharedRideRuntime& shared, const std::filesystem::path& data_dir,
                                 ReadAgain when) {
  const std::lock_guard file(shared.profile_file);
  return profile_read_again(shared, data_dir, when);
}

nlohmann::json stored_profile_json(const StoredProfile& stored) {
  nlohmann::json document = rider_profile::rider_profile_json(stored.profile);
  document["unreadable"] = unread_file_json(stored.unread);
  return document;
}

std::expected<ProfileSave, http::ApiError> save_profile(app::SharedRideRuntime& shared,
                                                        const nlohmann::ordered_json& body,
                                                        const std::filesystem::path& data_dir,
                                                        const FileCalls& calls) {
  // Saves one at a time, so that the file and the profile in place end as
  // the same save left them.
  const std::lock_guard file(shared.profile_file);
  const RiderProfile before = profile_read_again(shared, data_dir, ReadAgain::now).profile;
  RiderProfile profile = rider_profile::normalize_profile(body, before);
  const std::filesystem::path path = data_dir / rider_profile::file_name;
  const auto written = write_file_atomic(path, rider_profile::profile_file_text(profile), calls);
  if (!content_in_place(written))
    return std::unexpected(http::local_save_error(written.error(), path.string()));
  const bool slope_changed =
      rider_profile::slope_difficulty_pct(profile) != rider_profile::slope_difficulty_pct(before);
  apply_rider_profile(*app::lock_ride_runtime(shared), {.profile = profile});
  // The file holds the new profile, though its folder may not be on the disk yet.
  if (!written) return std::unexpected(http::local_save_error(written.error(), path.string()));
  return ProfileSave{std::move(profile), slope_changed};
}

std::expected<http::HttpResponse, http::ApiError> detect_thresholds(
    const std::filesystem::path& data_dir, const std::optional<std::string>& active_session_id,
    std::optional<std::int64_t> query_days) {
  const auto estimates = physiology::scan_recent_physiology(
      data_dir, active_session_id, physiology::detection_days(query_days), now_unix_ms());
  // Its only file error is the data directory's listing.
  if (!estimates) return std::unexpected(http::local_storage_error(estimates.error(), data_dir.string()));
  return http::json_response(compact_json(physiology::threshold_entries_json(*estimates)));
}

}  // namespace torvi::handlers
