// GET "/api/sensors": everything that changes while the rider rides, in one
// document the interface polls every 750 ms. Built under the ride lock from
// the state of the other subsystems; read-only.
#pragma once

#include <string>

#include "app/app/app_context.hpp"

namespace torvi::handlers {

// The document's compact JSON text. `ride` is the locked runtime; `local`
// decides whether the offered desktop update is shown.
std::string live_state_json(const app::AppContext& context, const app::RideRuntime& ride, bool local);

}  // namespace torvi::handlers
