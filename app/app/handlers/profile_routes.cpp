#include "app/app/handlers/profile_routes.hpp"

#include "app/physiology/threshold_detection.hpp"
#include "app/support/files.hpp"
#include "app/support/json_text.hpp"
#include "app/support/rider_profile.hpp"
#include "app/support/time_text.hpp"

namespace torvi::handlers {

std::expected<ProfileSave, http::ApiError> save_profile(app::RideRuntime& ride,
                                                        const nlohmann::ordered_json& body,
                                                        const std::filesystem::path& data_dir) {
  RiderProfile profile = rider_profile::normalize_profile(body, ride.profile);
  const std::filesystem::path path = data_dir / rider_profile::file_name;
  if (auto written = write_file_atomic(path, rider_profile::profile_file_text(profile)); !written) {
    return std::unexpected(http::local_storage_error(written.error(), path.string()));
  }
  ride.sensors.wheel_circumference_mm = rider_profile::wheel_circumference_mm(profile);
  const bool slope_changed =
      rider_profile::slope_difficulty_pct(profile) != rider_profile::slope_difficulty_pct(ride.profile);
  ride.profile = profile;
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
