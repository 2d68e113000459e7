// Checks every built-in course document against the figures it must carry and
// against what a road can look like.
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/routes/ride_physics.hpp"
#include "app/routes/route_catalog.hpp"
#include "app/routes/route_library.hpp"
#include "app/support/strict_json.hpp"

namespace torvi::routes {
namespace {

// One table row per course. Distance, climb and finish elevation stay as text because a double
// could not tell 353 from 353.0, and expect_number checks that form too.
struct Expected {
  const char* id;
  const char* name;
  int order;
  const char* region;
  const char* segment_name;
  const char* distance_km;  // as written in the document
  const char* climb_m;
  const char* finish_elevation_m;
  // Selects which of the two notes and climb sources the document must carry, and whether it has a
  // source key.
  bool strava_segment;
  // Follows from the distance: floor(km / 0.25) + 1. For fengguizui, 6.3559 / 0.25 is 25.4, so 26
  // samples counting the one at 0 km.
  std::size_t every_250m;
  // Shared length of the elevation profile and the track, which run in parallel.
  std::size_t points;
  double centre_lat;  // the named city
  double centre_lon;
};

// Rows stand in ascending id order because the tests pair row i with document i. The order column
// is a separate ranking, 2 to 21 without repeats, that decides the catalog order. A new course
// needs its row at the matching position.
const Expected courses[] = {
    {"fengguizui", "台北阳明山风柜嘴", 15, "台北 · 士林", "至善路枫林桥 — 风柜嘴凉亭", "6.3559", "394.3",
     "577.8", false, 26, 142, 25.04, 121.56},
    {"gaoyakou", "高崖口爬坡", 5, "北京 · 昌平", "高崖口 — 东方红隧道口", "7.8692", "396.6", "589.1", false,
     32, 176, 40.22, 116.23},
    {"huandaolu", "厦门环岛路滨海平路", 20, "厦门 · 思明", "会展中心 — 椰风寨 — 演武大桥", "12.9971", "44.2",
     "9", false, 52, 290, 24.48, 118.09},
    {"jietaisi", "戒台寺正爬", 2, "北京 · 永定镇", "戒台寺正爬 (苛罗坨人行道-戒路口)", "4.6114", "184.6",
     "377.8", true, 19, 972, 39.90, 116.10},
    {"laoshan", "青岛崂山环海路", 19, "青岛 · 崂山", "流清河 — 太清宫 — 青山渔村", "15.0588", "353", "41.6",
     false, 61, 336, 36.10, 120.47},
    {"longjing", "杭州龙井爬坡", 7, "杭州 · 西湖", "双峰路 — 龙井村 — 翁家山顶", "5.9463", "169.9", "112.7",
     false, 24, 133, 30.25, 120.15},
    {"longquanshan", "成都龙泉山318爬坡", 16, "成都 · 龙泉驿", "318国道山泉镇 — 龙泉山顶观景台", "9.4141",
     "234.5", "735.8", false, 38, 210, 30.56, 104.27},
    {"maofengshan", "广州帽峰山正爬", 12, "广州 · 白云", "帽峰山山门 — 天湖 — 帽峰古庙", "3.6939", "252.5",
     "369.4", false, 15, 83, 23.16, 113.27},
    {"miaofengshan", "妙峰山正爬", 3, "北京 · 门头沟", "妙峰山牌楼 — 涧沟村 — 妙峰山金顶", "19.6781",
     "1325.9", "1113.4", false, 79, 438, 39.94, 116.10},
    {"moganshan", "莫干山盘山爬坡", 8, "湖州 · 德清", "庾村 — 三莫线 — 莫干山荫山街", "10.2687", "654.2",
     "403.5", false, 42, 229, 30.54, 119.97},
    {"mutianyu", "红螺寺—慕田峪", 6, "北京 · 怀柔", "怀柔青春路 — 怀沙路 — 慕田峪环岛", "19.2957", "449.2",
     "475.3", false, 78, 430, 40.32, 116.63},
    {"nanshan", "重庆南山盘山爬坡", 17, "重庆 · 南岸", "南滨路 — 崇文路 — 南山一棵树", "12.9745", "618.9",
     "484.6", false, 52, 289, 29.56, 106.55},
    {"qinling", "西安秦岭沣峪口", 18, "西安 · 长安", "G210 沣峪口 — 鸡窝子 — 秦岭分水岭", "37.6009", "1707.4",
     "2012.2", false, 151, 601, 34.16, 108.91},
    {"sheshan", "上海佘山环线", 10, "上海 · 松江", "外青松公路 — 辰花公路 — 佘山环线", "14.1533", "15.3",
     "7.7", false, 57, 316, 31.03, 121.23},
    {"taihu-xishan", "苏州太湖西山环坡", 11, "苏州 · 吴中", "太湖大桥 — 环太湖西山公路", "19.9022", "336.5",
     "28.9", false, 80, 443, 31.27, 120.63},
    {"taimoshan", "香港大帽山正爬", 14, "香港 · 新界", "荃湾荃锦公路 — 荃锦坳 — 大帽山雷达站", "10.4622",
     "740.1", "759.7", false, 42, 233, 22.37, 114.11},
    {"tanwanglu", "潭王路爬坡", 4, "北京 · 门头沟", "潭柘寺 — 十字道 — 王平", "11.6774", "594.7", "168.2",
     false, 47, 260, 39.94, 116.10},
    {"xishan", "昆明西山龙门盘山", 21, "昆明 · 西山", "高峣 — 华亭寺 — 太华寺 — 龙门", "6.9954", "437.6",
     "2243.7", false, 28, 156, 25.04, 102.71},
    {"yansan", "深圳盐三公路爬坡", 13, "深圳 · 盐田", "盐田 — 盐三盘山公路 — 三洲田", "9.9596", "424.3",
     "320.8", false, 40, 222, 22.54, 114.06},
    {"zijinshan", "南京紫金山爬坡", 9, "南京 · 玄武", "白马公园 — 紫金山天文台 — 西马腰", "6.0729", "344.4",
     "308.7", false, 25, 136, 32.06, 118.80},
};

// Compared with gpsNote character for character, so a change of wording in a document has to be
// made here too.
constexpr const char* note_resampled =
    "基于 OpenStreetMap 骑行路网与 Copernicus 30m 高程模型重采样平滑生成。";
constexpr const char* note_segment =
    "采用 Strava 赛段原始采样点，里程从赛段起点归零，海拔与 WGS84 经纬度按同一里程对齐。";

// Great-circle distance in km between two points in degrees. A step of 0.001 degrees of latitude
// gives about 0.111 km.
double haversine_km(double lat1, double lon1, double lat2, double lon2) {
  constexpr double r = 6371.0;
  constexpr double rad = 0.017453292519943295;
  const double h =
      std::pow(std::sin((lat2 - lat1) * rad / 2), 2) +
      std::cos(lat1 * rad) * std::cos(lat2 * rad) * std::pow(std::sin((lon2 - lon1) * rad / 2), 2);
  return 2 * r * std::asin(std::sqrt(h));
}

// The loop test of route preparation and of the lap rule, written out here.
bool is_closed_loop_by_hand(const Route& route) {
  // The empty check must come first, since front() and back() need a point. Writing the distance
  // test as a negated comparison also turns away NaN, and exactly 0.1 km is not enough.
  if (route.track.empty() || !(route.distance_km > 0.1)) return false;
  const auto& a = route.track.front();
  const auto& b = route.track.back();
  // Flat-earth distance in metres, good enough over a few dozen metres. Degrees of longitude
  // shrink with latitude, hence the cosine on the second leg.
  const double gap = std::hypot((a.lat - b.lat) * 111200.0,
                                (a.lon - b.lon) * 111200.0 * std::cos(a.lat * 0.017453292519943295));
  // Both limits are inclusive, and both must hold: ends at most 35 m apart on the map and at most
  // 8 m apart in height.
  return gap <= 35.0 &&
         std::fabs(route_value_at_km(route, 0) - route_value_at_km(route, route.distance_km)) <= 8.0;
}

// Reads a number as written in the table: integer or float form must match too.
void expect_number(const nlohmann::ordered_json& value, const char* text, const char* what) {
  // Parsing the table text with the same JSON library gives the number form as well as the value.
  // "353" becomes an integer and "394.3" a float, and exact comparison of the doubles works
  // because equal decimal text parses to equal doubles.
  const auto expected = nlohmann::ordered_json::parse(text);
  EXPECT_EQ(value.is_number_float(), expected.is_number_float()) << what;
  EXPECT_EQ(value.get<double>(), expected.get<double>()) << what;
}

TEST(BuiltinRoutes, TableHoldsTheTwentyCoursesInIdOrder) {
  const auto documents = builtin_route_documents();
  // Stops the test on a mismatch, because the loop indexes the table with the document's position.
  ASSERT_EQ(documents.size(), std::size(courses));
  for (std::size_t i = 0; i < documents.size(); ++i) EXPECT_EQ(documents[i].id, courses[i].id);
}

TEST(BuiltinRoutes, EveryDocumentCarriesItsFiguresAndARoadGeometry) {
  const auto documents = builtin_route_documents();
  ASSERT_EQ(documents.size(), std::size(courses));
  for (std::size_t i = 0; i < documents.size(); ++i) {
    const Expected& e = courses[i];
    SCOPED_TRACE(e.id);
    // The document is read twice. The raw tree still has the key order and the integer or float
    // form, while Route holds the distance, climb and finish elevation as plain doubles.
    const auto raw = parse_json_strict(documents[i].json);
    ASSERT_TRUE(raw);
    const auto parsed = parse_route_json(documents[i].json);
    ASSERT_TRUE(parsed) << parsed.error().text();
    const Route& route = *parsed;
    EXPECT_TRUE(route_admissible(route));

    // Keys, in this order.
    std::vector<std::string> keys;
    for (const auto& [key, value] : raw->items()) keys.push_back(key);
    std::vector<std::string> expected_keys = {"id", "name", "order", "region", "segmentName"};
    // The source key is optional and sits between segmentName and distanceKm, so it has to be
    // added at this point for the order to match.
    if (e.strava_segment) expected_keys.push_back("source");
    for (const char* k : {"distanceKm", "climbM", "climbSource", "elevationEvery250m", "finishElevationM",
                          "gpsNote", "elevationProfile", "track"}) {
      expected_keys.push_back(k);
    }
    // Comparing whole lists catches a missing, additional or swapped key in one go.
    EXPECT_EQ(keys, expected_keys);

    EXPECT_EQ(route.id, e.id);
    EXPECT_EQ(route.name, e.name);
    EXPECT_EQ(route.extra.at("order"), e.order);
    EXPECT_TRUE(route.extra.at("order").is_number_integer());
    EXPECT_EQ(route.extra.at("region"), e.region);
    EXPECT_EQ(route.extra.at("segmentName"), e.segment_name);
    EXPECT_EQ(route.extra.at("climbSource"), e.strava_segment ? "strava-segment" : "copernicus-dem-30m");
    EXPECT_EQ(route.extra.at("gpsNote"), e.strava_segment ? note_segment : note_resampled);
    EXPECT_EQ(route.extra.contains("source"), e.strava_segment);
    expect_number(*find_member(*raw, "distanceKm"), e.distance_km, "distanceKm");
    expect_number(*find_member(*raw, "climbM"), e.climb_m, "climbM");
    expect_number(*find_member(*raw, "finishElevationM"), e.finish_elevation_m, "finishElevationM");

    // Counts and alignment of profile, track and the 250-m list.
    ASSERT_EQ(route.elevation_every_250m.size(), e.every_250m);
    // Ties the table's count to the distance itself. For qinling, 37.6009 / 0.25 is 150.4, which
    // gives 151.
    EXPECT_EQ(route.elevation_every_250m.size(),
              static_cast<std::size_t>(std::floor(route.distance_km / 0.25)) + 1);
    // Fatal on purpose, as is the track check below it: the loops index both lists up to e.points,
    // so a shorter list would be read past its end.
    ASSERT_EQ(route.elevation_profile.size(), e.points);
    ASSERT_EQ(route.track.size(), e.points);
    EXPECT_EQ(route.elevation_profile.front().km, 0.0);
    // Exact equality is meant here: the last profile point has to sit at the stated distance, not
    // merely near it.
    EXPECT_EQ(route.elevation_profile.back().km, route.distance_km);
    EXPECT_EQ(route.elevation_every_250m.front(), route.elevation_profile.front().m);
    EXPECT_EQ(route.finish_elevation_m, route.elevation_profile.back().m);
    double ascent = 0.0;
    double track_km = 0.0;
    for (std::size_t p = 0; p < e.points; ++p) {
      EXPECT_EQ(route.track[p].km, route.elevation_profile[p].km) << p;
      // The first point has no predecessor to measure from.
      if (p == 0) continue;
      const double step_km = route.elevation_profile[p].km - route.elevation_profile[p - 1].km;
      // Distances must rise strictly. The gradient window further down relies on this, both to
      // move forward only and to divide by a positive length.
      EXPECT_GT(step_km, 0.0) << p;
      // Only rises count towards the climb. Heights 100, 103, 101, 102 add 3 and 1, giving 4.
      ascent += std::max(route.elevation_profile[p].m - route.elevation_profile[p - 1].m, 0.0);
      const double moved = haversine_km(route.track[p - 1].lat, route.track[p - 1].lon, route.track[p].lat,
                                        route.track[p].lon);
      // A step of 0.045 km may cover at most 0.0695 km on the map. The fixed 2 m keeps very short
      // steps from failing on coordinate rounding. Points that move too little are caught by the
      // total below.
      EXPECT_LT(moved, step_km * 1.5 + 0.002) << p;  // the track moves as far as the distance says
      track_km += moved;
    }
    EXPECT_NEAR(ascent, route.climb_m, 0.05);
    // Three percent of the course, so about 138 m for the 4.6114 km of jietaisi.
    EXPECT_NEAR(track_km, route.distance_km, route.distance_km * 0.03);
    for (std::size_t k = 0; k < route.elevation_every_250m.size(); ++k) {
      // Sample k belongs to k × 0.25 km. The last one usually lies before the finish: for
      // fengguizui, sample 25 is at 6.25 km of 6.3559.
      EXPECT_NEAR(route.elevation_every_250m[k], route_value_at_km(route, k * 0.25), 0.051) << k;
    }

    // Road gradients: no 200 m steeper than 15 %.
    for (std::size_t a = 0, b = 0; a < e.points; ++a) {
      while (b < e.points && route.elevation_profile[b].km - route.elevation_profile[a].km < 0.2) ++b;
      // b is the first point at least 200 m past a, and it never moves back as a advances. Once it
      // runs off the end, later values of a have even less road ahead, so the scan can stop.
      if (b == e.points) break;
      // Metres per kilometre divided by 10 is percent: 30 m over 0.2 km is 150 m per km, or 15 %.
      const double grade = (route.elevation_profile[b].m - route.elevation_profile[a].m) /
                           (route.elevation_profile[b].km - route.elevation_profile[a].km) / 10.0;
      EXPECT_LE(std::fabs(grade), 15.0) << a;
    }

    // In the named region: start and finish within 60 km of the city.
    for (const auto& point : {route.track.front(), route.track.back()}) {
      EXPECT_LT(haversine_km(point.lat, point.lon, e.centre_lat, e.centre_lon), 60.0);
    }

    // sheshan is the one course expected to be a loop. The written-out rule and the real function
    // are checked apart, so a failure of only one shows that the two disagree.
    EXPECT_EQ(is_closed_loop_by_hand(route), route.id == "sheshan");
    EXPECT_EQ(is_closed_loop(route), route.id == "sheshan");
  }
}

TEST(BuiltinRoutes, PreparationKeepsTheFiguresAndTheCatalogOrder) {
  RouteLibrary library;
  for (const auto& document : builtin_route_documents()) {
    auto route = parse_route_json(document.json);
    ASSERT_TRUE(route);
    // prepare_route works in place, so the comparison needs a copy taken beforehand.
    const Route before = *route;
    prepare_route(*route);
    EXPECT_EQ(route->id, before.id);
    EXPECT_EQ(route->distance_km, before.distance_km);
    EXPECT_EQ(route->climb_m, before.climb_m);
    // Holds for sheshan too. Preparation closes a loop onto its start, so this passes only if the
    // stored course already ends where and as high as it begins.
    EXPECT_EQ(route->elevation_profile, before.elevation_profile) << route->id;
    EXPECT_EQ(route->track, before.track) << route->id;
    insert_route(library, std::move(*route));
  }
  std::vector<std::string> ids;
  const nlohmann::json list = route_catalog_json(library, default_route_id);
  for (const auto& entry : list) ids.push_back(entry["id"]);
  // The ids follow the order column from 2 to 21. The pinned course also has the lowest number, so
  // pinning does not change this list; the catalog tests cover that case.
  EXPECT_EQ(
      ids, (std::vector<std::string>{"jietaisi",    "miaofengshan", "tanwanglu", "gaoyakou",   "mutianyu",
                                     "longjing",    "moganshan",    "zijinshan", "sheshan",    "taihu-xishan",
                                     "maofengshan", "yansan",       "taimoshan", "fengguizui", "longquanshan",
                                     "nanshan",     "qinling",      "laoshan",   "huandaolu",  "xishan"}));
  // The track of jietaisi has 972 points, which the preview cuts down to 48.
  EXPECT_EQ(list[0]["preview"].size(), 48u);
  // Entry 0 is the only course with a source, and entry 1, miaofengshan, must not gain an empty
  // one.
  EXPECT_EQ(list[0]["source"], library.at("jietaisi").extra.at("source"));
  EXPECT_FALSE(list[1].contains("source"));

  // The detail view is the route's text; an unknown id finds no route (404).
  const Route* detail = active_route(library, "jietaisi");
  ASSERT_NE(detail, nullptr);
  // distanceKm comes straight after name although the document has order, region and segmentName
  // between them: the writer puts its own fields first and additional keys last.
  EXPECT_TRUE(
      write_route_json(*detail).starts_with(R"({"id":"jietaisi","name":"戒台寺正爬","distanceKm":4.6114,)"));
  EXPECT_EQ(active_route(library, "nosuch"), nullptr);
}

}  // namespace
}  // namespace torvi::routes
