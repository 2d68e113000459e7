// The route views of the API: the list the rider chooses from and one route's
// full document.
//
// The list puts the default route first, then the routes by their "order"
// number (99 when they have none), then by name, and gives each a small outline
// of at most 48 track points. (One route's detail is its route file's text,
// `write_route_json`.)
#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

#include "app/routes/route_library.hpp"

namespace torvi::routes {

inline constexpr std::size_t route_preview_points = 48;
inline constexpr std::int64_t unordered_route_order = 99;

// The catalog entries of every route in catalog order; `pinned_id` is the
// default route id, which comes first whatever route is active.
nlohmann::json route_catalog_json(const RouteLibrary& library, std::string_view pinned_id);

// Whether `a` comes before `b` in the catalog.
bool compare_route_order(std::string_view pinned_id, const Route& a, const Route& b);

}  // namespace torvi::routes
