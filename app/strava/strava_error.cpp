/*
 * Maps Strava statuses and client failures to fixed errors, and 2xx bodies to parsed JSON.
 * interpret_strava_reply sorts out the transport failures first, then the status, and parses the
 * body last, so an error page is never parsed.
 */
#include "app/strava/strava_error.hpp"

namespace torvi::strava {

StravaError strava_storage_failure() { return {500, "本地 Strava 设置或数据无法保存。"}; }

StravaError strava_unreachable() { return {502, "暂时连不上 Strava，稍后重试。"}; }

StravaError strava_status_error(std::uint16_t status) {
  switch (status) {
    case 401:
      return {401, "Strava 授权已失效，请重新授权。"};
    case 403:
      return {403, "Strava 拒绝访问，请检查权限。"};
    case 404:
      return {404, "Strava 未提供这条路线，请确认路线和读取权限。"};
    case 429:
      return {429, "Strava 请求过于频繁，请稍后重试。"};
    default:
      // Strava's server errors all become 502, so 500 and 503 read alike to the rider. Whatever is
      // left, such as 302 or 418, becomes 422.
      if (status >= 500 && status <= 599) return {502, "Strava 暂时无法完成请求，请稍后重试。"};
      return {422, "Strava 拒绝了这次请求。"};
  }
}

std::expected<nlohmann::json, StravaError> interpret_strava_reply(
    const std::expected<http_client::HttpReply, http_client::HttpClientError>& result) {
  const StravaError unreadable{502, "Strava 返回了无法读取的数据。"};
  if (!result) {
    const std::uint16_t status = result.error().status;
    if (status == 0) return std::unexpected(strava_unreachable());
    if (status >= 200 && status <= 299) return std::unexpected(unreadable);
    return std::unexpected(strava_status_error(status));
  }
  if (result->status < 200 || result->status > 299)
    return std::unexpected(strava_status_error(result->status));
  auto document = nlohmann::json::parse(result->body, nullptr, false);
  if (document.is_discarded()) return std::unexpected(unreadable);
  return document;
}

}  // namespace torvi::strava
