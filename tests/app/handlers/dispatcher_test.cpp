#include "app/app/handlers/dispatcher.hpp"

#include <chrono>
#include <deque>
#include <filesystem>
#include <future>
#include <mutex>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "app/app/network/lan_share.hpp"
#include "tests/support/temp_dir.hpp"

namespace torvi::handlers {
namespace {

TEST(QueryValues, FlagsAndIntegers) {
  for (const char* yes : {"1", "true", "TRUE", "True"}) EXPECT_TRUE(query_flag(yes)) << yes;
  for (const char* no : {"", "yes", "on", "0"}) EXPECT_FALSE(query_flag(no)) << no;
  EXPECT_FALSE(query_flag(std::nullopt));

  struct Case {
    const char* text;
    std::optional<std::int64_t> value;
  };
  const Case cases[] = {
      {"-5", -5},
      {"+7", 7},
      {"90", 90},
      {" 7", std::nullopt},
      {"7d", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"", std::nullopt},
      {"9223372036854775808", std::nullopt},
      {"+-1", std::nullopt},
      {"-9223372036854775808", INT64_MIN},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(query_i64(c.text), c.value);
  }
}

TEST(RoutePaths, Ids) {
  EXPECT_EQ(route_id_from_path("/api/routes/jietaisi"), "jietaisi");
  EXPECT_EQ(route_id_from_path("/api/routes/"), "");
  EXPECT_EQ(route_id_from_path("/api/routes//api/routes/x"), "x");
  EXPECT_EQ(route_id_from_path("/api/routes/api/routes/x"), "api/routes/x");
}

TEST(Unrouted, GetServesFilesOtherMethodsGet405) {
  EXPECT_EQ(unrouted_reply("POST", "/api/recording/pause").status, 405);
  EXPECT_EQ(unrouted_reply("PUT", "/api/sensors").status, 405);
  EXPECT_EQ(unrouted_reply("HEAD", "/").status, 405);
  const auto missing = unrouted_reply("GET", "/api/nothing");
  EXPECT_EQ(missing.status, 404);
  EXPECT_TRUE(missing.body.view().empty());
  EXPECT_TRUE(missing.headers.empty());
  EXPECT_EQ(unrouted_reply("GET", "/index.html").status, 200);
}

// Which row takes a request, by the handler or command it names.
TEST(RouteTable, RowsAreTriedInOrder) {
  const auto row = [](std::string_view method, std::string_view path, bool bridge) {
    const ApiRoute* route = find_route(Stage::dispatcher, method, path, bridge);
    return route == nullptr ? std::string("none") : std::string(route->path);
  };
  // The device API's rows need the bridge; its prefix row takes every method.
  EXPECT_EQ(row("POST", "/api/ble/scan", true), "/api/ble/scan");
  EXPECT_EQ(row("GET", "/api/ble/scan", true), "/api/ble/");
  EXPECT_EQ(row("POST", "/api/ble/scan", false), "none");
  // Strava: exact rows first, then the prefix for any other path below it.
  EXPECT_EQ(row("DELETE", "/api/strava/status", false), "/api/strava/status");
  EXPECT_EQ(row("GET", "/api/strava/", false), "/api/strava/");
  // The workout command: the control route with the bridge, the 501 without.
  const ApiRoute* with_bridge = find_route(Stage::dispatcher, "POST", "/api/workout/command", true);
  const ApiRoute* without = find_route(Stage::dispatcher, "POST", "/api/workout/command", false);
  ASSERT_TRUE(with_bridge && without);
  EXPECT_NE(with_bridge->handler, nullptr);
  EXPECT_EQ(without->command, &no_native_control_command);
  // Recordings: exact views, then the prefix; route details by prefix.
  EXPECT_EQ(row("GET", "/api/recordings/fit", false), "/api/recordings/fit");
  EXPECT_EQ(row("GET", "/api/recordingsX", false), "/api/recordings");
  EXPECT_EQ(row("GET", "/api/routes/jietaisi", false), "/api/routes/");
  EXPECT_EQ(row("GET", "/api/routes/import-gpx", false), "/api/routes/");
  // Paths only named for the log, and the guard's own route, are not the dispatcher's.
  EXPECT_EQ(row("GET", "/pair", false), "none");
  EXPECT_EQ(row("GET", "/api/network", false), "none");
  EXPECT_NE(find_route(Stage::guard, "GET", "/api/network", false), nullptr);
  // Only the wrapped session commands run under the control lock.
  std::vector<std::string> locked;
  for (const ApiRoute& route : route_table()) {
    if (route.control_lock) locked.emplace_back(route.path);
  }
  EXPECT_EQ(locked, (std::vector<std::string>{"/api/route/reset", "/api/recording/end", "/api/recording/new",
                                              "/api/routes/select", "/api/recording/start"}));
}

// The dispatcher in-process, with a data folder of its own: the profile saves
// on the blocking pool, and a route delete is a state command.
class DispatchedCommands : public ::testing::Test {
 protected:
  DispatchedCommands() {
    context_.lan_share = std::make_shared<network::LanShare>();
    context_.ride_runtime = std::make_shared<app::SharedRideRuntime>();
    context_.data_dir = dir_.path();
    context_.executor = io_.get_executor();
    context_.blocking = pool_.get_executor();
  }

  // Starts a request and runs it until it waits for something outside the loop.
  std::future<Reply> start(std::string method, std::string target, std::string body = "",
                           std::string id = "") {
    http::HttpRequest& request =
        requests_.emplace_back(http::HttpRequest{.method = std::move(method),
                                                 .target = std::move(target),
                                                 .peer = boost::asio::ip::make_address("127.0.0.1")});
    request.headers.push_back({"Host", "127.0.0.1:8765"});
    request.headers.push_back({"Content-Type", "application/json"});
    if (!id.empty()) request.headers.push_back({std::string(command_header), std::move(id)});
    request.read_body = [body = std::move(body)](std::size_t)
        -> boost::asio::awaitable<std::expected<std::string, http::BodyError>> { co_return body; };
    auto reply = boost::asio::co_spawn(io_, dispatch_api_request(request, context_), boost::asio::use_future);
    io_.restart();
    io_.poll();
    return reply;
  }
  Reply finish(std::future<Reply>& reply) {
    while (reply.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
      io_.restart();
      io_.run_one_for(std::chrono::milliseconds(50));
    }
    return reply.get();
  }
  Reply send(std::string method, std::string target, std::string body = "", std::string id = "") {
    auto reply = start(std::move(method), std::move(target), std::move(body), std::move(id));
    return finish(reply);
  }
  // The ids an answer lists carried out.
  static std::string listed(const Reply& reply) {
    if (!reply) return "(error)";
    return std::string(http::header_value_str(reply->headers, carried_out_header).value_or("(none)"));
  }
  static std::string fate(const Reply& reply) {
    if (reply) return "(answered " + std::to_string(reply->status) + ")";
    return std::string(http::command_fate_text(reply.error().fate));
  }

  TempDir dir_;
  boost::asio::io_context io_;
  boost::asio::thread_pool pool_{1};
  std::deque<http::HttpRequest> requests_;
  app::AppContext context_;
};

constexpr std::string_view saved_id = "00000000000000a1";
constexpr std::string_view refused_id = "00000000000000a2";
constexpr std::string_view failed_id = "00000000000000a3";

TEST_F(DispatchedCommands, ListsACommandOnlyOnceCarriedOutAndInTheAnswersAfterIt) {
  const Reply saved = send("POST", "/api/profile", R"({"ftp":260})", std::string(saved_id));
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->status, 200);
  EXPECT_EQ(listed(saved), "");  // read before the command ran
  EXPECT_EQ(listed(send("GET", "/api/profile")), saved_id);

  // Refused, or failed: never listed.
  const Reply refused =
      send("POST", "/api/routes/delete", R"({"routeId":"gpx-nope"})", std::string(refused_id));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().status, 404);
  // A folder where the profile was saved: the next save is refused.
  std::filesystem::remove(dir_.path() / "profile.json");
  std::filesystem::create_directory(dir_.path() / "profile.json");
  const Reply failed = send("POST", "/api/profile", R"({"ftp":270})", std::string(failed_id));
  ASSERT_FALSE(failed);
  EXPECT_GE(failed.error().status, 500);
  EXPECT_EQ(fate(failed), "not-carried-out");
  EXPECT_EQ(listed(send("GET", "/api/routes")), saved_id);

  // A request without an id is no command of the page's; a malformed id is refused.
  EXPECT_EQ(listed(send("POST", "/api/routes/delete", R"({"routeId":"gpx-nope"})")), "(error)");
  const Reply malformed = send("POST", "/api/profile", R"({"ftp":270})", "not-an-id");
  ASSERT_FALSE(malformed);
  EXPECT_EQ(malformed.error().status, 400);
  EXPECT_EQ(listed(send("GET", "/api/profile")), saved_id);
}

// The same command sent again while the first is under way, and after it:
// carried out once, the second told what became of the first.
TEST_F(DispatchedCommands, ACommandSentAgainIsNotCarriedOutTwice) {
  std::unique_lock held(context_.ride_runtime->profile_file);  // the first save waits for it
  auto first = start("POST", "/api/profile", R"({"ftp":260})", std::string(saved_id));
  auto again = start("POST", "/api/profile", R"({"ftp":260})", std::string(saved_id));
  held.unlock();
  const Reply saved = finish(first);
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->status, 200);
  EXPECT_EQ(fate(finish(again)), "under-way");

  // Changed since by a command of its own: the first is not carried out again.
  ASSERT_TRUE(send("POST", "/api/profile", R"({"ftp":280})"));
  EXPECT_EQ(fate(send("POST", "/api/profile", R"({"ftp":260})", std::string(saved_id))), "carried-out");
  const Reply profile = send("GET", "/api/profile");
  ASSERT_TRUE(profile);
  EXPECT_EQ(nlohmann::json::parse(profile->body.view())["ftp"], 280);
  EXPECT_EQ(listed(profile), saved_id);

  // A command that failed may be sent again under its id, and carried out then.
  const std::filesystem::path in_the_way = dir_.path() / "profile.json";
  std::filesystem::remove(in_the_way);
  std::filesystem::create_directory(in_the_way);
  EXPECT_EQ(fate(send("POST", "/api/profile", R"({"ftp":290})", std::string(failed_id))), "not-carried-out");
  std::filesystem::remove(in_the_way);
  const Reply saved_later = send("POST", "/api/profile", R"({"ftp":290})", std::string(failed_id));
  ASSERT_TRUE(saved_later) << saved_later.error().message;
  EXPECT_EQ(listed(send("GET", "/api/profile")), std::string(saved_id) + "," + std::string(failed_id));
}

}  // namespace
}  // namespace torvi::handlers
