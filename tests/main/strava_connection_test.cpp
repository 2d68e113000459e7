// The Strava connection routes through the real program: the status document,
// the rider's own application stored privately, and the disconnection.
#include <sys/stat.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/http_client/http_client.hpp"
#include "tests/support/server_process.hpp"
#include "tests/support/temp_dir.hpp"

namespace torvi {
namespace {

using namespace std::chrono_literals;
using http_client::HttpClient;
using http_client::HttpReply;
using nlohmann::json;

HttpReply send(const ServerProcess& server, const std::string& method, const std::string& path,
               const std::string& body = "", const std::string& content_type = "application/json") {
  const HttpClient client({.use_system_proxy = false, .total_timeout = 10000ms});
  http_client::HttpRequest request{.method = method, .url = server.origin() + path, .body = body};
  if (!content_type.empty()) request.headers.push_back({"content-type", content_type});
  auto reply = client.send(request);
  EXPECT_TRUE(reply) << (reply ? "" : reply.error().message);
  return reply.value_or(HttpReply{});
}

TEST(StravaConnection, configure_status_and_disconnect) {
  TempDir dir;
  ServerProcess server(dir.path().string());
  ASSERT_NE(server.out().find("Local:"), std::string::npos) << server.err();

  HttpReply status = send(server, "GET", "/api/strava/status");
  ASSERT_EQ(status.status, 200);
  EXPECT_EQ(json::parse(status.body)["configured"], false);
  EXPECT_EQ(json::parse(status.body)["managedAvailable"], false);  // this product runs no broker

  const std::string settings = R"({"clientId":" 12345 ","clientSecret":"abcdefghijklmnop"})";
  EXPECT_EQ(send(server, "POST", "/api/strava/configure", settings, "text/plain").status, 404);
  EXPECT_EQ(send(server, "POST", "/api/strava/configure", settings, "APPLICATION/JSON").status, 404);
  EXPECT_EQ(send(server, "PUT", "/api/strava/configure", settings).status, 404);
  EXPECT_EQ(send(server, "GET", "/api/strava/status/").status, 404);
  HttpReply refused =
      send(server, "POST", "/api/strava/configure", R"({"clientId":"012","clientSecret":"x"})");
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(json::parse(refused.body)["message"], "请填写 Strava API 设置里的 Client ID 和 Client Secret。");

  HttpReply configured =
      send(server, "POST", "/api/strava/configure", settings, "application/json; charset=utf-8");
  ASSERT_EQ(configured.status, 200) << configured.body;
  EXPECT_EQ(json::parse(configured.body)["configured"], true);
  const auto file = dir.path() / "strava-connection.json";
  struct stat info {};
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600);
  EXPECT_EQ(json::parse(read_file(file).value())["clientId"], "12345");

  HttpReply disconnected = send(server, "POST", "/api/strava/disconnect", "not json");
  ASSERT_EQ(disconnected.status, 200) << disconnected.body;
  const json after = json::parse(disconnected.body);
  EXPECT_EQ(after["authorizationResult"], "disconnected");
  EXPECT_EQ(after["authorizationVersion"], 1);
  EXPECT_EQ(after["configured"], false);
  EXPECT_FALSE(std::filesystem::exists(file));
}

}  // namespace
}  // namespace torvi
