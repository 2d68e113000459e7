/*
 * Builds two route replies from data the caller already holds: the catalog as an unserialized JSON
 * tree, and a single route written out at once, or 404 for null.
 */
#include "app/app/handlers/route_views.hpp"

#include "app/routes/route_catalog.hpp"

namespace torvi::handlers {

nlohmann::json route_list_document(const app::RideRuntime& ride) {
  return {{"activeRouteId", ride.active_route_id},
          {"routes", routes::route_catalog_json(ride.routes, ride.default_route_id)}};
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
