/*
 * Splits a request target at its first "?" without copying, so the target's text must outlive the
 * views given back.
 */
#include "app/app/http/http_request.hpp"

namespace torvi::http {

std::string_view request_path(std::string_view target) {
  const auto path = target.substr(0, target.find('?'));
  return path.empty() ? std::string_view("/") : path;
}

std::optional<std::string_view> request_query(std::string_view target) {
  const auto mark = target.find('?');
  if (mark == std::string_view::npos) return std::nullopt;
  return target.substr(mark + 1);
}

}  // namespace torvi::http
