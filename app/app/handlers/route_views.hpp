// The route views of the API as replies: the list the rider chooses from and
// one route's document.
#pragma once

#include "app/app/http/api_error.hpp"
#include "app/app/ride_runtime.hpp"
#include "app/routes/route.hpp"

namespace torvi::handlers {

// {"activeRouteId", "routes": the catalog} of the locked runtime, as a tree
// that the caller writes out once the lock is released.
nlohmann::json route_list_document(const app::RideRuntime& ride);

// 200 with the route's compact JSON (its route file's text), or 404 with an
// empty body when the library holds no route of the requested id (`route` null).
http::HttpResponse route_detail_reply(const routes::Route* route);

}  // namespace torvi::handlers
