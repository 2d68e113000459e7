// The Strava service as the rest of the program sees it. The Strava
// integration itself (connection, upload queue, route list, activity cache) is
// not part of this build: the service is never connected, its upload queue is
// always empty and rides cannot be queued for upload.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace torvi::strava {

struct StravaService {
  std::filesystem::path data_dir;
};

// Why a ride cannot be queued for upload; the API maps it to its reply.
enum class UploadRefusal : std::uint8_t {
  not_connected,  // no account connected with activity upload rights
};

struct UploadStepError {
  std::uint16_t status;
  std::string reason;
};

std::expected<StravaService, std::string> load_strava_service(const std::filesystem::path& data_dir);

// Whether the rider's own Strava application or the hosted connection is available.
bool strava_is_configured(const StravaService& service);

// One pass of the upload queue; nothing is ever queued here.
std::expected<void, UploadStepError> run_upload_queue_step(StravaService& service);

// The ride's upload status, or none when it has no upload entry.
std::optional<nlohmann::json> ride_upload_status(const StravaService& service, std::string_view session_id);

// Refuses uploads: the account is not connected with activity upload rights.
std::expected<void, UploadRefusal> check_strava_upload_allowed(const StravaService& service,
                                                               std::string_view session_id);

}  // namespace torvi::strava
