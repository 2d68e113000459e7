// The desktop-update record of the application context: the outbound HTTP
// client and the offered update. Checking for and downloading updates is not
// part of this build, so no update is ever offered.
#pragma once

#include <optional>
#include <shared_mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "app/http_client/http_client.hpp"

namespace torvi::desktop_update {

struct DesktopUpdateStatus {
  std::string version;
  std::string filename;
};

struct DesktopUpdateService {
  explicit DesktopUpdateService(http_client::HttpClient c) : client(std::move(c)) {}
  http_client::HttpClient client;
  mutable std::shared_mutex status_lock;
  std::optional<DesktopUpdateStatus> status;  // guarded by status_lock
};

// A copy of the offered update, taken under the read lock.
std::optional<DesktopUpdateStatus> current_update(const DesktopUpdateService& service);

// {"version": …, "filename": …}, or null.
nlohmann::json desktop_update_json(const std::optional<DesktopUpdateStatus>& status);

}  // namespace torvi::desktop_update
