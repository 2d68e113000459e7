/*
 * Asks the release service for a newer version, publishes what was offered and downloads the
 * offered file. A check sends one POST, sorts the answer by status and returns an offer only after
 * it has been proven against this build's settings. The offer then goes two ways: its version and
 * file name into the status that readers copy under a shared lock, and the offer itself into the
 * download, which streams into a nameless temporary file while checking every piece.
 */
#include "app/desktop_update/desktop_update.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <system_error>

#include "app/release/download_check.hpp"
#include "app/support/ascii.hpp"
#include "app/support/number_text.hpp"
#include "app/support/random.hpp"

namespace torvi::desktop_update {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t check_reply_limit = std::size_t{64} * 1024;

std::string errno_text(int error) { return std::system_category().message(error); }

// TMPDIR, else the system's temporary folder.
std::filesystem::path temporary_folder() {
  std::error_code ec;
  auto folder = std::filesystem::temp_directory_path(ec);
  // The error-code overload does not report an unusable TMPDIR by throwing; `/tmp` takes its
  // place.
  return ec ? std::filesystem::path("/tmp") : folder;
}

// Opened without a name where the file system allows it, else made and
// unlinked at once.
std::expected<StagedFile, std::string> anonymous_temporary_file() {
  const std::filesystem::path folder = temporary_folder();
  const int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) return StagedFile(fd);
  const int tmpfile_error = errno;
  // These three errors can mean that the kernel or file system has no O_TMPFILE, so a named file
  // is worth trying. Others, such as a denied permission, are returned as they are.
  if (tmpfile_error != EOPNOTSUPP && tmpfile_error != EISDIR && tmpfile_error != EINVAL) {
    return std::unexpected(errno_text(tmpfile_error));
  }
  const std::filesystem::path path = folder / (".tmp" + random_hex(6));
  // O_EXCL makes the open fail if the name already exists, so another file is never opened or cut
  // short.
  const int named = ::open(path.c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, 0600);
  if (named < 0) return std::unexpected(errno_text(errno));
  ::unlink(path.c_str());
  return StagedFile(named);
}

// One write may take only part of the bytes, so the loop drops what was taken and goes on; a call
// interrupted by a signal is repeated.
std::expected<void, std::string> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno_text(errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// The exact body length an answer declares, when it declares one.
std::optional<std::uint64_t> declared_length(const http::HttpHeaders& headers) {
  // A transfer encoding overrides any content length in HTTP, so its mere presence means that no
  // length is declared.
  for (const auto& header : headers) {
    if (equals_ignoring_ascii_case(header.name, "transfer-encoding")) return std::nullopt;
  }
  const auto length = http::header_value_str(headers, "content-length");
  if (!length) return std::nullopt;
  const auto value = parse_int64_text(*length);
  // The first character is tested besides the value, so "+5" and "-0" also count as undeclared.
  if (!value || *value < 0 || length->front() == '+' || length->front() == '-') return std::nullopt;
  return static_cast<std::uint64_t>(*value);
}

}  // namespace

// A moved-from file holds -1, so the descriptor is closed once, by its last owner.
StagedFile::~StagedFile() {
  if (fd_ >= 0) ::close(fd_);
}

http_client::HttpClientOptions update_check_client_options(std::string user_agent,
                                                           http_client::TransportSettings transport) {
  return {
      .total_timeout = 8s,
      .user_agent = std::move(user_agent),
      .max_body_bytes = check_reply_limit,
      .transport = std::move(transport),
  };
}

// Without settings the answer is "no update" before any request is made; each later failure comes
// back as text.
CheckResult check_for_update(const DesktopUpdateService& service) {
  if (!service.settings) return std::nullopt;
  const UpdateSettings& settings = *service.settings;
  auto address = release::service_address(settings.service_base_url, release::update_check_path);
  if (!address) return std::unexpected(address.error());
  const http_client::HttpRequest request{
      .method = "POST",
      .url = std::move(*address),
      .headers = {{"content-type", "application/json"}},
      .body = release::update_check_body(service.current_version, settings.target),
  };
  auto reply = service.check_client.send(request);
  if (!reply) return std::unexpected(reply.error().message);
  // The status decides first: the body is parsed only for an answer classed as an offer.
  switch (release::classify_check_status(reply->status)) {
    case release::CheckAnswer::no_update:
      return std::nullopt;
    case release::CheckAnswer::unavailable:
      return std::unexpected(std::string(release::update_service_unavailable));
    case release::CheckAnswer::offer:
      break;
  }
  auto response = release::read_update_check_response(reply->body);
  if (!response) return std::unexpected(response.error());
  // Until this call accepts it, the reply is only a claim. It is held against the running version,
  // this build's target, the keys and the one download host.
  auto offer = release::prove_update_offer(std::move(*response), {service.current_version, settings.target,
                                                                  settings.keys, settings.download_host});
  if (!offer) return std::unexpected(offer.error());
  return std::optional<release::UpdateOffer>(std::move(*offer));
}

void set_desktop_update_status(DesktopUpdateService& service,
                               const std::optional<release::UpdateOffer>& offer) {
  // Built before the lock is taken, so readers wait only for the move.
  std::optional<DesktopUpdateStatus> status;
  if (offer) {
    status = DesktopUpdateStatus{offer->artifact.version,
                                 std::string(release::artifact_file_name(offer->artifact.target))};
  }
  std::unique_lock lock(service.status_lock);
  service.status = std::move(status);
}

std::optional<DesktopUpdateStatus> current_update(const DesktopUpdateService& service) {
  std::shared_lock lock(service.status_lock);
  return service.status;
}

nlohmann::json desktop_update_json(const std::optional<DesktopUpdateStatus>& status) {
  if (!status) return nullptr;
  return {{"filename", status->filename}, {"version", status->version}};
}

// Does not take `download_lock`: keeping to one download at a time is the caller's part. The head
// handler must accept the answer before any piece is written.
std::expected<StagedFile, std::string> download_release_file(const DesktopUpdateService& service,
                                                             const release::UpdateOffer& offer,
                                                             std::stop_token cancel) {
  std::string failure;  // the first refusal of a handler
  std::optional<StagedFile> file;
  std::optional<release::DownloadCheck> check;
  const http_client::StreamHandlers handlers{
      .head =
          [&](std::uint16_t status, const http::HttpHeaders& headers) {
            // Judged before the temporary file is made, so a refused answer leaves nothing on
            // disk.
            if (auto head = release::check_release_head(offer.artifact, status, declared_length(headers));
                !head) {
              failure = head.error();
              return false;
            }
            auto staged = anonymous_temporary_file();
            if (!staged) {
              failure = staged.error();
              return false;
            }
            // `file` and `check` are filled together, so the piece handler may use `file` once it
            // has seen `check`.
            file.emplace(std::move(*staged));
            check.emplace(offer.artifact);
            return true;
          },
      .piece =
          [&](std::string_view piece) {
            if (!check) {
              failure = release::unexpected_release_response;
              return false;
            }
            // The check comes before the write: a piece it refuses never reaches the file.
            auto step = check->accept(piece);
            if (step) step = write_all(file->fd(), piece);
            if (!step) failure = step.error();
            return step.has_value();
          },
  };
  auto end = service.client.stream(
      {.method = "GET", .url = std::string(offer.url.buffer()), .cancel = std::move(cancel)}, handlers);
  // A failed transfer reports its own message first; `failure` is read only when the call itself
  // succeeded.
  if (!end) return std::unexpected(end.error().message);
  if (!failure.empty()) return std::unexpected(failure);
  // Still empty here when the transfer ended without the head handler having run.
  if (!check) return std::unexpected(std::string(release::unexpected_release_response));
  // Only the end of the stream shows whether the whole file arrived, so this follows the last
  // piece.
  if (auto finished = check->finish(); !finished) return std::unexpected(finished.error());
  // Writing left the offset at the end, where a reader would find no bytes.
  if (::lseek(file->fd(), 0, SEEK_SET) != 0) return std::unexpected(errno_text(errno));
  return std::move(*file);
}

}  // namespace torvi::desktop_update
