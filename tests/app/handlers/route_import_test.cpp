/*
 * Follows an imported GPX route from request to deletion, with a temporary folder as the data
 * folder. read_gpx_import_request picks the GPX text out of the body, import_gpx_route makes a
 * route and its file under gpx-routes, and handle_gpx_import also enters the route in the shared
 * ride state. Deletion has two levels: delete_local_gpx_route deals with the id and the file,
 * while apply_route_delete also updates the library, the active route and the workout snapshot.
 * Most tests therefore check the folder and the state together.
 */
#include "app/app/handlers/route_import.hpp"

#include <regex>

#include <gtest/gtest.h>

#include "app/support/files.hpp"
#include "app/support/json_text.hpp"
#include "app/support/strict_json.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/unflushable_folder.hpp"

namespace torvi::handlers {
namespace {

namespace fs = std::filesystem;

// Three points 0.001 degrees of latitude apart, about 111 m each and 222 m in all, well above the
// 50 m an import needs. The escaped ampersand shows that the name is decoded.
constexpr std::string_view two_hundred_metres =
    "<gpx><trk><name>Col &amp; Pass</name><trkseg>"
    "<trkpt lat=\"30.000\" lon=\"120\"><ele>10</ele></trkpt>"
    "<trkpt lat=\"30.001\" lon=\"120\"><ele>12</ele></trkpt>"
    "<trkpt lat=\"30.002\" lon=\"120\"><ele>15</ele></trkpt>"
    "</trkseg></trk></gpx>";

// The numbers agree with each other: 0.009 degrees of latitude is about 1 km, the length given. No
// order is set, so these routes are listed after an imported one, which has order 1.
routes::Route small_import_route(std::string id, std::string name) {
  routes::Route route;
  route.id = std::move(id);
  route.name = std::move(name);
  route.distance_km = 1.0;
  route.elevation_profile = {{0.0, 10.0}, {1.0, 12.0}};
  route.finish_elevation_m = 12.0;
  route.track = {{30.0, 120.0, 0.0}, {30.009, 120.0, 1.0}};
  return route;
}

// A library of two routes with jietaisi as both the default and the active one. The temporary
// folder is declared before the context, so it is destroyed after it.
struct ImportFixture {
  TempDir dir;
  app::AppContext context;
  ImportFixture() {
    context.ride_runtime = std::make_shared<app::SharedRideRuntime>();
    context.data_dir = dir.path();
    auto& ride = context.ride_runtime->state;
    ride.default_route_id = "jietaisi";
    ride.active_route_id = "jietaisi";
    routes::insert_route(ride.routes, small_import_route("jietaisi", "界台寺"));
    routes::insert_route(ride.routes, small_import_route("aaa", "Another"));
  }
  app::RideRuntime& ride() { return context.ride_runtime->state; }
};

http::HttpHeaders content_type(std::string value) { return {{"Content-Type", std::move(value)}}; }

TEST(GpxImportRequest, ContentTypeChoosesTheForm) {
  const std::string json_body = R"({"gpx":"<gpx/>","filename":"Morning Loop.gpx"})";
  // The charset parameter after the media type must not stop the body from being read as JSON.
  auto json_form = read_gpx_import_request(content_type("application/json; charset=utf-8"), json_body);
  ASSERT_TRUE(json_form);
  EXPECT_EQ(json_form->text, "<gpx/>");
  EXPECT_EQ(json_form->file_name, "Morning Loop.gpx");

  // Capital letters are another media type: the body is taken as GPX text.
  auto raw = read_gpx_import_request(content_type("APPLICATION/JSON"), json_body);
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->text, json_body);
  EXPECT_FALSE(raw->file_name);

  struct Case {
    http::HttpHeaders headers;
    std::string body;
    std::string_view message;
  };
  // JSON that parses but has no string under gpx gets one message, and a body that does not parse,
  // here an empty one, gets another. The last two are raw bodies with broken UTF-8: 0xff never
  // occurs in it, and 0xc3 needs a continuation byte where a parenthesis follows.
  const Case refusals[] = {
      {content_type("application/json"), R"({"filename":"a.gpx"})", "缺少 GPX 文件内容。"},
      {content_type("application/json"), "[]", "缺少 GPX 文件内容。"},
      {content_type("application/json"), R"({"gpx":5})", "缺少 GPX 文件内容。"},
      {content_type("application/json"), "", "无效的 GPX 导入请求。"},
      {{}, "<gpx>\xff</gpx>", "GPX 文件必须为 UTF-8 编码。"},
      {content_type("application/gpx+xml"), "\xc3(", "GPX 文件必须为 UTF-8 编码。"},
  };
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.body);
    const auto result = read_gpx_import_request(c.headers, c.body);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().status, 400);
    EXPECT_EQ(result.error().message, c.message);
  }
  // A file name that is not a string is no file name.
  EXPECT_FALSE(
      read_gpx_import_request(content_type("application/json"), R"({"gpx":"x","filename":1})")->file_name);
}

TEST(GpxImportRoute, WritesTheRouteFileAndListsTheRouteAfterTheDefault) {
  ImportFixture f;
  const auto reply = handle_gpx_import(f.context, {}, two_hundred_metres);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  const auto document = nlohmann::json::parse(reply->body.view());
  const std::string id = document.at("routeId");
  // The id is made during the import, so its shape is all that can be checked; the value read from
  // the reply then leads to the file and the library entry.
  EXPECT_TRUE(std::regex_match(id, std::regex("gpx-[0-9]{13}-[0-9a-f]{4}"))) << id;
  EXPECT_EQ(document.at("route").at("name"), "Col & Pass");
  EXPECT_EQ(document.at("route").at("source"), "local-gpx");
  ASSERT_EQ(document.at("routes").size(), 3u);
  EXPECT_EQ(document.at("routes")[0].at("id"), "jietaisi");
  EXPECT_EQ(document.at("routes")[1].at("id"), id);  // order 1 comes before unordered routes

  // The file is the route's own JSON text, and the folder holds nothing else.
  const auto text = read_file(f.dir.path() / "gpx-routes" / (id + ".json"));
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, routes::write_route_json(f.ride().routes.at(id)));
  EXPECT_EQ(std::distance(fs::directory_iterator(f.dir.path() / "gpx-routes"), fs::directory_iterator{}), 1);
  // Importing adds a route without switching to it.
  EXPECT_EQ(f.ride().active_route_id, "jietaisi");
}

TEST(GpxImportRoute, RefusalsLeaveNoFileAndNoRoute) {
  struct Case {
    std::string body;
    std::uint16_t status;
    std::string_view message;
  };
  // The first body is blank, the second has one point where two are needed, and the third has two
  // points 0.0001 degrees apart, about 11 m and so under the 50 m limit. Blank input is a 400; GPX
  // text that gives no usable route is a 422.
  const Case cases[] = {
      {"  \n ", 400, "GPX 文件内容为空。"},
      {"<gpx><trkpt lat=\"1\" lon=\"1\"/></gpx>", 422,
       "未在 GPX 文件中解析到有效轨迹点（需至少 2 个 trkpt 或 rtept）。"},
      {"<trkpt lat=\"1\" lon=\"1\"/><trkpt lat=\"1.0001\" lon=\"1\"/>", 422,
       "GPX 路线的有效里程不足 50 米。"},
  };
  for (const auto& c : cases) {
    // A new fixture for each case, so a folder or route left by one refusal cannot hide in the
    // next.
    ImportFixture f;
    const auto reply = handle_gpx_import(f.context, {}, c.body);
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().status, c.status);
    EXPECT_EQ(reply.error().message, c.message);
    EXPECT_EQ(f.ride().routes.size(), 2u);
    // Not even the folder may exist, which means the text is checked before anything is created on
    // disk.
    EXPECT_FALSE(fs::exists(f.dir.path() / "gpx-routes"));
  }
}

TEST(GpxImportRoute, UnwritableFolderIsAStorageError) {
  ImportFixture f;
  // A plain file that already has the folder's name keeps the folder from being created, without
  // relying on file permissions.
  ASSERT_TRUE(write_file_atomic(f.dir.path() / "gpx-routes", "a file where the folder belongs"));
  const auto route = import_gpx_route(two_hundred_metres, std::nullopt, f.dir.path());
  ASSERT_FALSE(route);
  EXPECT_EQ(route.error().status, 500);
  EXPECT_EQ(route.error().message, "本地文件无法读取或保存。");
}

// A route file written whose folder could not be flushed is the rider's
// route all the same, and the failure names the folder.
TEST(GpxImportRoute, AnUnflushedFolderKeepsTheRouteAndIsTold) {
  ImportFixture f;
  // The last argument replaces the file system calls with ones whose folder flush fails.
  const auto imported =
      import_gpx_route(two_hundred_metres, std::nullopt, f.dir.path(), unflushable_folder_calls());
  ASSERT_TRUE(imported);
  EXPECT_TRUE(fs::exists(f.dir.path() / "gpx-routes" / (imported->route.id + ".json")));
  // The failure travels beside the route in unflushed and not as the error of the result, so a
  // caller can keep the route and still report what happened.
  ASSERT_TRUE(imported->unflushed);
  EXPECT_EQ(imported->unflushed->status, 500);
  EXPECT_NE(imported->unflushed->message.find("文件夹 " + (f.dir.path() / "gpx-routes").string()),
            std::string_view::npos)
      << imported->unflushed->message;
}

TEST(LocalRouteDeletion, ChecksTheIdAndToleratesAMissingFile) {
  TempDir dir;
  fs::create_directories(dir.path() / "gpx-routes");
  ASSERT_TRUE(write_file_atomic(dir.path() / "gpx-routes" / "gpx-1-abcd.json", "{}"));
  EXPECT_TRUE(delete_local_gpx_route(dir.path(), "gpx-1-abcd"));
  EXPECT_FALSE(fs::exists(dir.path() / "gpx-routes" / "gpx-1-abcd.json"));
  EXPECT_TRUE(delete_local_gpx_route(dir.path(), "gpx-1-abcd"));  // already gone
  // The bare prefix passes the id check. It has no file, and that counts as deleted.
  EXPECT_TRUE(delete_local_gpx_route(dir.path(), "gpx-"));

  // The id becomes part of a file name, so dots and slashes are refused, as they could lead to
  // another path. The others lack the full prefix or hold letters outside ASCII. All are refused
  // with a 400 before the file system matters.
  for (std::string_view id : {"gpx-a.b", "gpx-a/b", "gpx-..", "strava-1", "gpx", "", "gpx-\xe5\xb1\xb1"}) {
    SCOPED_TRACE(id);
    const auto refused = delete_local_gpx_route(dir.path(), id);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().status, 400);
    EXPECT_EQ(refused.error().message, "无效的本地 GPX 路线标识。");
  }
  // The limit is 64 characters with the prefix: 4 + 60 passes and 4 + 61 does not.
  EXPECT_FALSE(is_local_gpx_route_id("gpx-" + std::string(61, 'a')));
  EXPECT_TRUE(is_local_gpx_route_id("gpx-" + std::string(60, 'a')));

  // A removal that fails for another reason: the name is a non-empty folder.
  fs::create_directories(dir.path() / "gpx-routes" / "gpx-x.json" / "inside");
  const auto failed = delete_local_gpx_route(dir.path(), "gpx-x");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().status, 500);
  EXPECT_EQ(failed.error().message, "无法删除本地 GPX 路线文件。");
}

// Handed to apply_route_delete as the function that builds the snapshot for the route it falls
// back to. Only the route id is set, so the test can build an equal snapshot and compare.
native_workout::WorkoutSnapshot idle_snapshot(std::string_view route_id) {
  native_workout::WorkoutSnapshot snapshot;
  snapshot.route_id = std::string(route_id);
  return snapshot;
}

ordered_json import_body(std::string_view text) { return parse_json_strict(text).value(); }

TEST(RouteDeleteCommand, RemovesAnImportedRouteAndFallsBackToTheDefault) {
  ImportFixture f;
  const auto imported = handle_gpx_import(f.context, {}, two_hundred_metres);
  ASSERT_TRUE(imported);
  const std::string id = nlohmann::json::parse(imported->body.view()).at("routeId");
  // Set by hand, since an import leaves the active route alone and both the busy refusal and the
  // fallback need the imported route to be active.
  f.ride().active_route_id = id;
  const ordered_json request = import_body(R"({"routeId":")" + id + R"("})");

  // The active route cannot go while a ride uses it.
  const auto busy = apply_route_delete(f.ride(), request, f.dir.path(), true, idle_snapshot);
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().status, 409);
  EXPECT_EQ(busy.error().message, "请先结束当前骑行或切换路线，再删除。");
  EXPECT_TRUE(fs::exists(f.dir.path() / "gpx-routes" / (id + ".json")));

  const auto reply = apply_route_delete(f.ride(), request, f.dir.path(), false, idle_snapshot);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->at("activeRouteId"), "jietaisi");
  EXPECT_EQ(reply->at("route").at("id"), "jietaisi");
  EXPECT_EQ(reply->at("routes").size(), 2u);
  EXPECT_FALSE(fs::exists(f.dir.path() / "gpx-routes" / (id + ".json")));
  EXPECT_FALSE(f.ride().routes.contains(id));
  // Falling back to the default also replaces the workout snapshot; one that still named the
  // deleted route would be stale.
  EXPECT_EQ(f.ride().workout_snapshot, idle_snapshot("jietaisi"));
}

TEST(RouteDeleteCommand, OnlyLocalRoutesOfTheLibraryMayGo) {
  ImportFixture f;
  // Puts a route in the library whose id fails the id check, to show that being listed is not
  // enough. The opposite case is gpx-404, a well-formed id that is not listed. Both get the same
  // 404 as a missing or non-string id.
  routes::insert_route(f.ride().routes, small_import_route("gpx-a/b", "odd"));
  for (std::string_view text : {R"({"routeId":"gpx-a/b"})", R"({"routeId":"jietaisi"})",
                                R"({"routeId":"gpx-404"})", R"({"routeId":5})", R"({})", "null"}) {
    SCOPED_TRACE(text);
    const auto refused = apply_route_delete(f.ride(), import_body(text), f.dir.path(), false, idle_snapshot);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().status, 404);
    EXPECT_EQ(refused.error().message, "仅支持删除已导入的本地 GPX 路线。");
  }
  // A route that is not active may go while a ride is open; the active one stays.
  routes::insert_route(f.ride().routes, small_import_route("gpx-2-beef", "Two"));
  // A running snapshot differs from what idle_snapshot returns, so the comparison at the end would
  // notice if deleting an inactive route replaced it.
  native_workout::WorkoutSnapshot running;
  running.state = native_workout::WorkoutState::Running;
  f.ride().workout_snapshot = running;
  const auto reply = apply_route_delete(f.ride(), import_body(R"({"routeId":"gpx-2-beef"})"), f.dir.path(),
                                        true, idle_snapshot);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->at("activeRouteId"), "jietaisi");
  EXPECT_EQ(f.ride().workout_snapshot, running);
}

}  // namespace
}  // namespace torvi::handlers
