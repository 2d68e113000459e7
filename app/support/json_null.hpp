// JSON values that are null where the program has none: an absent optional,
// or a number that is not finite (JSON has no NaN or infinity). `J` is the
// document type, plain or ordered.
#pragma once

#include <cmath>
#include <optional>

#include <nlohmann/json.hpp>

namespace torvi {

template <typename J = nlohmann::json, typename T>
J json_or_null(const std::optional<T>& value) {
  return value ? J(*value) : J(nullptr);
}

template <typename J = nlohmann::json>
J finite_or_null(double x) {
  return std::isfinite(x) ? J(x) : J(nullptr);
}

template <typename J = nlohmann::json>
J finite_or_null(const std::optional<double>& x) {
  return x ? finite_or_null<J>(*x) : J(nullptr);
}

}  // namespace torvi
