#include "app/strava/strava_service.hpp"

namespace torvi::strava {

std::expected<StravaService, std::string> load_strava_service(const std::filesystem::path& data_dir) {
  return StravaService{data_dir};
}

bool strava_is_configured(const StravaService&) { return false; }

std::expected<void, UploadStepError> run_upload_queue_step(StravaService&) { return {}; }

std::optional<nlohmann::json> ride_upload_status(const StravaService&, std::string_view) {
  return std::nullopt;
}

std::expected<void, http::ApiError> check_strava_upload_allowed(const StravaService&, std::string_view) {
  return std::unexpected(http::ApiError{"请先授权 Strava 活动上传，或选择仅保存本地。", 409});
}

}  // namespace torvi::strava
