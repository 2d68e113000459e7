/*
 * Serves one update package per request: it takes the download lock, checks for the current offer,
 * fetches that file and streams it to the browser. The check and the fetch run on the blocking
 * pool while the coroutine waits. After each of them a departed client is tested for before any
 * failure is looked at, so leaving is not counted as an error. On success the lock and the file
 * move into the reply's body; on other paths the coroutine's end releases them.
 */
#include "app/app/handlers/update_download.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "app/app/telemetry_reports.hpp"
#include "app/support/log.hpp"
#include "app/support/run_blocking.hpp"

namespace torvi::handlers {
namespace {

using boost::asio::awaitable;

constexpr std::string_view log_target = "torvi::desktop_update";
constexpr http::ApiError missing_version{"缺少更新版本。", 400};
constexpr http::ApiError download_busy{"已有更新包正在下载。", 429};
constexpr http::ApiError offer_gone{"该版本的更新已不可用，请回到驾驶舱刷新。", 404};
constexpr http::ApiError download_failed{"更新包下载或校验失败，请稍后重试。", 502};
constexpr std::size_t reply_piece = 4096;

// What the reply's body owns: released when the body is done with.
struct StagedReply {
  desktop_update::StagedFile file;
  support::AsyncLockGuard lock;
};

// Serves a failed check and a failed fetch alike: the cause goes to the log only, and the rider
// gets the fixed 502 sentence.
Reply failed(const app::AppContext& context, const std::string& error) {
  TORVI_LOG(warn, "torvi::app::handlers", "Update download failed", {"error", error});
  app::report_runtime_error(context.telemetry, telemetry::TelemetryErrorCode::update_download_failed);
  return std::unexpected(download_failed);
}

// The shared pointer lets the read callback be copied while there is still one file and one lock,
// released with the last copy.
http::HttpResponse staged_reply(const release::Artifact& artifact, std::shared_ptr<StagedReply> staged) {
  http::HttpResponse response =
      http::download_response({}, "application/octet-stream", release::artifact_file_name(artifact.target));
  response.body = http::ResponseBody::streamed({
      .size = artifact.size,
      .read = [staged =
                   std::move(staged)](std::span<char> out) -> std::expected<std::size_t, std::error_code> {
        for (;;) {
          // Reads from the descriptor's current position, so the file must arrive rewound and can
          // be sent only once. A 10000-byte buffer gets at most 4096 bytes a call, a 1000-byte one
          // at most 1000.
          const ssize_t n = ::read(staged->file.fd(), out.data(), std::min(out.size(), reply_piece));
          // Zero, the end of the file, is returned as a count too; only an interrupted read is
          // tried again.
          if (n >= 0) return static_cast<std::size_t>(n);
          if (errno != EINTR) return std::unexpected(std::error_code(errno, std::system_category()));
        }
      },
  });
  return response;
}

}  // namespace

awaitable<Reply> get_update_download(RouteCall& call) {
  const auto requested = call.query.find("version");
  if (requested == call.query.end()) co_return std::unexpected(missing_version);
  const std::string version = requested->second;
  const app::AppContext& context = call.context;
  desktop_update::DesktopUpdateService& updates = *context.updates;
  // Taken before the check, so a second request is refused at once instead of queueing or checking
  // as well.
  std::optional<support::AsyncLockGuard> lock = updates.download_lock.try_lock();
  if (!lock) co_return std::unexpected(download_busy);
  // A browser that goes away drops the download: the fetch stops, the lock
  // is free, and nothing is logged or reported for a client that left.
  const std::stop_token client_gone =
      call.request.watch_client ? call.request.watch_client() : std::stop_token();
  const http::HttpResponse dropped{.status = http::client_gone_status};

  auto check = [&updates] { return desktop_update::check_for_update(updates); };
  desktop_update::CheckResult checked = co_await support::run_blocking(context.blocking, check);
  // Stored before the test for a departed client, so a finished check updates the shared status
  // even if nobody waits for the reply.
  if (checked) desktop_update::set_desktop_update_status(updates, *checked);
  if (client_gone.stop_requested()) co_return dropped;
  if (!checked) co_return failed(context, checked.error());
  // The page may show an older offer: a request for 1.4.0 when the check now finds 1.5.0 gets 404,
  // not the other version.
  if (!*checked || (*checked)->artifact.version != version) co_return std::unexpected(offer_gone);
  const release::UpdateOffer& offer = **checked;

  TORVI_LOG(debug, log_target, "Downloading update package", {"version", version},
            {"bytes", offer.artifact.size});
  // The references stay valid because the coroutine's frame, which holds the check's result,
  // outlives the awaited call.
  auto download = [&updates, &offer, client_gone] {
    return desktop_update::download_release_file(updates, offer, client_gone);
  };
  auto file = co_await support::run_blocking(context.blocking, download);
  if (client_gone.stop_requested()) co_return dropped;
  if (!file) co_return failed(context, file.error());

  TORVI_LOG(info, log_target, "Verified update package", {"version", version},
            {"bytes", offer.artifact.size});
  app::report_feature_used(context.telemetry, telemetry::TelemetryFeature::update_staged);
  auto staged = std::make_shared<StagedReply>(StagedReply{std::move(*file), std::move(*lock)});
  co_return staged_reply(offer.artifact, std::move(staged));
}

}  // namespace torvi::handlers
