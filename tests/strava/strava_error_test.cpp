/*
 * Checks how the outcome of one HTTP exchange, a reply or a client error, turns into a parsed JSON
 * document or a StravaError with a local status and message. One test walks through statuses that
 * are refused; the other covers lost connections, bodies that failed on the way and bodies that do
 * not parse. Both call interpret_strava_reply directly, so no event loop is needed.
 */
#include "app/strava/strava_error.hpp"

#include <gtest/gtest.h>

namespace torvi::strava {
namespace {

using http_client::HttpClientError;
using http_client::HttpReply;
using http_client::TransportFailure;

TEST(StravaError, statuses_map_to_the_local_answer) {
  // 500, 503 and 599 fold into a local 502. 600 lies just past that range and gets the same 422 as
  // 418 and the redirects 304 and 307.
  const std::vector<std::pair<std::uint16_t, StravaError>> cases = {
      {401, {401, "Strava 授权已失效，请重新授权。"}},
      {403, {403, "Strava 拒绝访问，请检查权限。"}},
      {404, {404, "Strava 未提供这条路线，请确认路线和读取权限。"}},
      {429, {429, "Strava 请求过于频繁，请稍后重试。"}},
      {500, {502, "Strava 暂时无法完成请求，请稍后重试。"}},
      {503, {502, "Strava 暂时无法完成请求，请稍后重试。"}},
      {599, {502, "Strava 暂时无法完成请求，请稍后重试。"}},
      {418, {422, "Strava 拒绝了这次请求。"}},
      {304, {422, "Strava 拒绝了这次请求。"}},
      {307, {422, "Strava 拒绝了这次请求。"}},
      {600, {422, "Strava 拒绝了这次请求。"}},
  };
  for (const auto& [status, error] : cases) {
    EXPECT_EQ(interpret_strava_reply(HttpReply{.status = status, .body = "{}"}), std::unexpected(error))
        << status;
  }
}

TEST(StravaError, replies_without_a_readable_document) {
  const StravaError lost{502, "暂时连不上 Strava，稍后重试。"};
  const StravaError unreadable{502, "Strava 返回了无法读取的数据。"};
  EXPECT_EQ(interpret_strava_reply(std::unexpected(HttpClientError{TransportFailure::connect, "refused"})),
            std::unexpected(lost));
  EXPECT_EQ(interpret_strava_reply(std::unexpected(HttpClientError{TransportFailure::other, "11 redirects"})),
            std::unexpected(lost));
  // This failure carries a status of 200, so it counts as an unreadable answer; the two above
  // carry none and count as a lost connection.
  EXPECT_EQ(
      interpret_strava_reply(std::unexpected(HttpClientError{TransportFailure::timeout, "stalled", 200})),
      std::unexpected(unreadable));
  EXPECT_EQ(interpret_strava_reply(std::unexpected(HttpClientError{TransportFailure::too_large, "big", 200})),
            std::unexpected(unreadable));
  // The status outranks the kind of failure: the same timeout with 503 gives the answer for a 503
  // reply.
  EXPECT_EQ(
      interpret_strava_reply(std::unexpected(HttpClientError{TransportFailure::timeout, "stalled", 503})),
      std::unexpected(StravaError{502, "Strava 暂时无法完成请求，请稍后重试。"}));
  EXPECT_EQ(interpret_strava_reply(HttpReply{.status = 200, .body = ""}), std::unexpected(unreadable));
  EXPECT_EQ(interpret_strava_reply(HttpReply{.status = 200, .body = "<html>"}), std::unexpected(unreadable));
  EXPECT_EQ(interpret_strava_reply(HttpReply{.status = 201, .body = " [1] "}), nlohmann::json::array({1}));
}

}  // namespace
}  // namespace torvi::strava
