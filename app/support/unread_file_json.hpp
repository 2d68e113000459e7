// How the API documents tell a rider's data file that could not be read for
// now: {"file", "reason", "remedy"}, the same object wherever it shows (the
// profile, the fan, the Strava upload ledger), so that the page tells it one
// way. Null while the file could be read.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "app/support/files.hpp"

namespace torvi {

inline nlohmann::json unread_file_json(const std::optional<UnreadFile>& unread) {
  if (!unread) return nullptr;
  return {{"file", unread->file.string()},
          {"reason", std::string(unread_reason(unread->error))},
          {"remedy", std::string(unread_remedy(unread->error))}};
}

}  // namespace torvi
