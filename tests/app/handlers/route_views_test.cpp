/*
 * Checks that route_detail_reply turns a null route into a bare 404, with neither headers nor
 * body, and a route into the same JSON text that write_route_json produces.
 */
#include "app/app/handlers/route_views.hpp"

#include <gtest/gtest.h>

namespace torvi::handlers {
namespace {

TEST(RouteDetail, AnswersTheRouteTextOrAnEmpty404) {
  const auto missing = route_detail_reply(nullptr);
  EXPECT_EQ(missing.status, 404);
  EXPECT_TRUE(missing.body.view().empty());
  EXPECT_TRUE(missing.headers.empty());

  routes::Route route;
  route.id = "jietaisi";
  route.name = "戒台寺";
  route.distance_km = 1;
  // The order goes into extra, yet the text must still begin with the id.
  route.extra["order"] = 2;
  const auto found = route_detail_reply(&route);
  EXPECT_EQ(found.status, 200);
  ASSERT_EQ(found.headers.size(), 1u);
  EXPECT_EQ(found.headers[0].value, "application/json");
  EXPECT_EQ(found.body.view(), routes::write_route_json(route));
  EXPECT_TRUE(found.body.view().starts_with(R"({"id":"jietaisi",)"));
}

}  // namespace
}  // namespace torvi::handlers
