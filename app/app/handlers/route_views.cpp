#include "app/app/handlers/route_views.hpp"

#include "app/routes/route_catalog.hpp"
#include "app/support/json_text.hpp"

namespace torvi::handlers {

http::HttpResponse route_list_reply(const app::RideRuntime& ride) {
  const nlohmann::json document = {
      {"activeRouteId", ride.active_route_id},
      {"routes", routes::route_catalog_json(ride.routes, ride.default_route_id)}};
  return http::json_response(compact_json(document));
}

http::HttpResponse route_detail_reply(const routes::Route* route) {
  if (route == nullptr) {
    http::HttpResponse missing;
    missing.status = 404;
    return missing;
  }
  return http::json_response(routes::write_route_json(*route));
}

}  // namespace torvi::handlers
