// The desktop-update service of the application context: the outbound HTTP
// clients, the release settings of this build, the download lock and the
// offered update. The update check and the release download are blocking
// calls (libcurl): asynchronous callers run them on the blocking pool.
//
// A build without release settings knows no release service: it never checks,
// never offers an update, and its download route finds nothing to download.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <nlohmann/json.hpp>

#include "app/http_client/http_client.hpp"
#include "app/release/update_offer.hpp"
#include "app/support/async_mutex.hpp"

namespace torvi::desktop_update {

// Where releases come from and how they are proven, fixed when the program is built.
struct UpdateSettings {
  std::string service_base_url;  // absolute https address of the release service
  std::string download_host;     // the one host release files may come from
  release::ReleaseKeys keys;
  build_target::BuildTarget target = build_target::BuildTarget::linux_x64;
};

struct DesktopUpdateStatus {
  std::string version;
  std::string filename;
};

struct DesktopUpdateService {
  DesktopUpdateService(http_client::HttpClient outbound, http_client::HttpClient check,
                       std::optional<UpdateSettings> update_settings, std::string version,
                       const boost::asio::any_io_executor& executor)
      : client(std::move(outbound)),
        check_client(std::move(check)),
        settings(std::move(update_settings)),
        current_version(std::move(version)),
        download_lock(executor) {}
  http_client::HttpClient client;        // the shared outbound client: release files
  http_client::HttpClient check_client;  // the update check's own
  std::optional<UpdateSettings> settings;
  std::string current_version;
  support::AsyncMutex download_lock;  // one download at a time, taken by try only
  mutable std::shared_mutex status_lock;
  std::optional<DesktopUpdateStatus> status;  // guarded by status_lock
};

// The update check's client: 8 s for the whole request, no redirects, and a
// reply of at most 64 KiB.
http_client::HttpClientOptions update_check_client_options(std::string user_agent,
                                                           http_client::TransportSettings transport);

// An offer, no update, or the English failure text. Blocking.
using CheckResult = std::expected<std::optional<release::UpdateOffer>, std::string>;
CheckResult check_for_update(const DesktopUpdateService& service);

// Publishes the offer, or that there is none; the previous value is dropped.
void set_desktop_update_status(DesktopUpdateService& service,
                               const std::optional<release::UpdateOffer>& offer);

// A copy of the offered update, taken under the read lock.
std::optional<DesktopUpdateStatus> current_update(const DesktopUpdateService& service);

// {"version": …, "filename": …}, or null.
nlohmann::json desktop_update_json(const std::optional<DesktopUpdateStatus>& status);

// An open file without a name: it vanishes when closed.
class StagedFile {
 public:
  explicit StagedFile(int fd) : fd_(fd) {}
  StagedFile(StagedFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  StagedFile& operator=(StagedFile&&) = delete;
  StagedFile(const StagedFile&) = delete;
  ~StagedFile();
  int fd() const { return fd_; }

 private:
  int fd_;
};

// Downloads the offer's file into an anonymous temporary file, counting and
// hashing it as it arrives; the verified file is positioned at its start.
// Blocking; a failure carries the message the download logs. A stop request
// on `cancel` ends the transfer early, as a failure.
std::expected<StagedFile, std::string> download_release_file(const DesktopUpdateService& service,
                                                             const release::UpdateOffer& offer,
                                                             std::stop_token cancel = {});

}  // namespace torvi::desktop_update
