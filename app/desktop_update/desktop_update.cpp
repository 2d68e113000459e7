#include "app/desktop_update/desktop_update.hpp"

#include <mutex>

namespace torvi::desktop_update {

std::optional<DesktopUpdateStatus> current_update(const DesktopUpdateService& service) {
  std::shared_lock lock(service.status_lock);
  return service.status;
}

nlohmann::json desktop_update_json(const std::optional<DesktopUpdateStatus>& status) {
  if (!status) return nullptr;
  return {{"filename", status->filename}, {"version", status->version}};
}

}  // namespace torvi::desktop_update
