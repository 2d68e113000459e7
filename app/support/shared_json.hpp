// A JSON value of the ride state shared as a `SharedRecord`: the per-slot
// sensor status. It also reads as the JSON value itself.
#pragma once

#include <nlohmann/json.hpp>

#include "app/support/shared_record.hpp"

namespace torvi {

class SharedJson : public SharedRecord<nlohmann::json> {
 public:
  using SharedRecord::SharedRecord;
  SharedJson(nlohmann::json::initializer_list_t members) : SharedRecord(nlohmann::json(members)) {}

  const nlohmann::json& json() const { return **this; }
  operator const nlohmann::json&() const { return **this; }
};

}  // namespace torvi
