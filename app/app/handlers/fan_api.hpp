// The fan API: the state of the rider's room fan and the manual commands.
#pragma once

#include <optional>
#include <string_view>

#include "app/app/handlers/route_table.hpp"

namespace torvi::handlers {

// A Content-Type of visible ASCII (header_value_str sees to that) whose text
// before the first ";" is exactly "application/json".
bool is_json_content_type(std::optional<std::string_view> content_type);

// GET/POST /api/fan: the fan state document; a POST runs one command first.
boost::asio::awaitable<Reply> handle_fan_api(RouteCall& call);

}  // namespace torvi::handlers
