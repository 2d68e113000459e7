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

std::expected<void, UploadRefusal> check_strava_upload_allowed(const StravaService&, std::string_view) {
  return std::unexpected(UploadRefusal::not_connected);
}

}  // namespace torvi::strava
