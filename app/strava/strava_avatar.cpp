/*
 * Answers a picture request from memory when the cached image matches the connection's address,
 * and otherwise lets one request fetch it while concurrent ones wait for its result. The fetching
 * request settles the address, looks in the cache again and then downloads. No lock is held across
 * a wait. Instead, the connection revision read at the start travels along, and an address or
 * image is stored only while that revision is still current.
 */
#include "app/strava/strava_avatar.hpp"

#include <chrono>
#include <variant>

#include "app/strava/strava_client.hpp"
#include "app/support/log.hpp"
#include "app/support/run_blocking.hpp"
#include "app/support/time_text.hpp"

namespace torvi::strava {
namespace {

using boost::asio::awaitable;
using Clock = std::chrono::steady_clock;
// The same log target as the authorization code uses.
constexpr const char* avatar_target = "torvi::strava::auth";
// Shared by every download failure: the rider sees one message, and status or transport details go
// to the log at most.
const StravaError unreadable_avatar{502, "无法读取 Strava 头像。"};

std::int64_t elapsed_ms(Clock::time_point start) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  return ms > 0 ? ms : 0;
}

// The stored connection's accepted avatar address, when it has one.
std::optional<std::string> stored_avatar_url(const StravaState& state, const StravaConfig& config) {
  // Either level can be empty: no profile, or a profile without an address. A stored address
  // passes the same check as a fresh one, so one that the configured hosts no longer allow counts
  // as none.
  const auto& profile = state.connection.athlete_profile;
  if (!profile || !profile->avatar_url) return std::nullopt;
  return validate_avatar_url(*profile->avatar_url, config.hosts);
}

// Both addresses are normalised, so comparing the texts is enough. An image for another address is
// a miss and stays until a new one replaces it.
std::optional<AvatarImage> cached_image(const StravaState& state, const std::string& url) {
  if (state.avatar && state.avatar->url == url) return state.avatar;
  return std::nullopt;
}

// Where the leader finds the address: known, none to show, or Strava's profile first.
struct ReadProfile {};
using AddressStep = std::variant<std::string, std::monostate, ReadProfile>;

// A missing profile asks for a read from Strava; a profile without an accepted address does not.
// An athlete known to have no picture is therefore not looked up on each request.
AddressStep avatar_address(const StravaState& state, const StravaConfig& config) {
  const Credentials& c = state.connection;
  if (!c.connected()) return std::monostate{};
  if (!c.athlete_profile) return ReadProfile{};
  if (auto url = stored_avatar_url(state, config)) return *url;
  return std::monostate{};
}

// Reads the athlete's profile once for this connection and stores its avatar address.
awaitable<std::expected<std::optional<std::string>, StravaError>> read_profile_avatar(
    StravaService& service, std::uint64_t revision, std::int64_t& lock_wait_ms) {
  const JsonResult profile = co_await strava_get_json(service, "/athlete", "athlete profile");
  if (!profile) co_return std::unexpected(profile.error());
  // Taken only after Strava has answered, then held to the end, so the comparison of ids and the
  // save see the same connection.
  auto lock = lock_strava_state(service);
  lock_wait_ms += lock.wait_ms;
  StravaState& state = service.state;
  const auto id =
      profile->is_object() ? json_id_string(profile->value("id", nlohmann::json())) : std::nullopt;
  // The test for a missing id is needed because two empty ids would compare equal. A connection
  // that changed to another athlete during the request ends here too.
  if (!id || id != state.connection.athlete_id) {
    co_return std::unexpected(StravaError{502, "Strava 返回的账号与当前授权不一致。"});
  }
  auto url = athlete_avatar_url(*profile, service.config.hosts);
  // With a changed revision nothing is saved, but the address is still returned, since the athlete
  // is the same. An empty address is saved as well: it records that Strava was asked and had no
  // picture to show.
  if (state.connection_revision == revision) {
    // The picture belongs to this athlete only, whatever the file holds by now.
    const auto store_picture = [&id, &url](Credentials& connection) {
      if (connection.athlete_id == id) connection.athlete_profile = AthleteProfile{url};
    };
    if (auto saved = save_strava_connection(state, service.config.data_dir, store_picture,
                                            ConnectionChange::same_connection, now_unix_ms());
        !saved) {
      co_return std::unexpected(saved.error());
    }
  }
  co_return url;
}

// Downloads the picture on the image client, within its type and size limits.
awaitable<AvatarResult> download_avatar(StravaService& service, const std::string& url,
                                        std::uint64_t revision, Clock::time_point start,
                                        std::int64_t& lock_wait_ms) {
  const http_client::HttpClient& client = service.image_client;
  const http_client::HttpRequest request{.method = "GET", .url = url};
  // send blocks, so it runs through the blocking runner and not on the coroutine's own thread. The
  // captured references stay valid because the client belongs to the service and the request lives
  // in this coroutine's frame until the wait ends.
  auto send = [&client, &request] { return client.send(request); };
  const auto reply = co_await support::run_blocking(service.blocking, send);
  if (!reply) {
    const auto& error = reply.error();
    // Status 0 is logged as a failed download with its message. A status outside 200 to 299, or a
    // body over the client's limit, is logged as a rejected response.
    if (error.status == 0) {
      TORVI_LOG(warn, avatar_target, "Strava avatar download failed", {"lock_wait_ms", lock_wait_ms},
                {"remote_ms", elapsed_ms(start)}, {"error", error.message});
    } else if (error.status < 200 || error.status > 299 ||
               error.kind == http_client::TransportFailure::too_large) {
      TORVI_LOG(warn, avatar_target, "Strava avatar response rejected", {"status", error.status},
                {"lock_wait_ms", lock_wait_ms}, {"remote_ms", elapsed_ms(start)});
    }
    co_return std::unexpected(unreadable_avatar);
  }
  if (reply->status < 200 || reply->status > 299) {
    TORVI_LOG(warn, avatar_target, "Strava avatar response rejected", {"status", reply->status},
              {"lock_wait_ms", lock_wait_ms}, {"remote_ms", elapsed_ms(start)});
    co_return std::unexpected(unreadable_avatar);
  }
  const auto header = http::header_value_str(reply->headers, "content-type");
  const auto type = header ? avatar_content_type(*header) : std::nullopt;
  // A missing content type is refused like a wrong one. A body of exactly 262144 bytes passes, one
  // of 262145 does not.
  if (!type || reply->body.size() > avatar_max_bytes) co_return std::unexpected(unreadable_avatar);
  AvatarImage image{url, reply->body, *type};
  {
    auto lock = lock_strava_state(service);
    lock_wait_ms += lock.wait_ms;
    // If the connection changed during the download, the image still goes to those who asked but
    // is not cached. It is copied here because the original is moved into the result below.
    if (service.state.connection_revision == revision) service.state.avatar = image;
  }
  TORVI_LOG(info, avatar_target, "Fetched Strava avatar image", {"bytes", image.bytes.size()},
            {"lock_wait_ms", lock_wait_ms}, {"remote_ms", elapsed_ms(start)});
  co_return std::optional<AvatarImage>(std::move(image));
}

// The leader's whole fetch: the address (reading the profile when needed),
// the cache once more, then the download.
awaitable<AvatarResult> fetch_avatar(StravaService& service, std::optional<std::string> known_url,
                                     std::uint64_t revision) {
  const auto start = Clock::now();
  std::int64_t lock_wait_ms = 0;
  std::string url;
  // The caller passes an address only after missing the cache with it. Without one, the state is
  // read again, as it may have changed since.
  if (known_url) {
    url = std::move(*known_url);
  } else {
    AddressStep step;
    {
      auto lock = lock_strava_state(service);
      lock_wait_ms += lock.wait_ms;
      step = avatar_address(service.state, service.config);
    }
    // An empty picture is a successful answer, not an error.
    if (std::holds_alternative<std::monostate>(step)) co_return std::optional<AvatarImage>();
    if (std::holds_alternative<ReadProfile>(step)) {
      auto read = co_await read_profile_avatar(service, revision, lock_wait_ms);
      if (!read) co_return std::unexpected(read.error());
      if (!*read) co_return std::optional<AvatarImage>();
      url = std::move(**read);
    } else {
      url = std::get<std::string>(std::move(step));
    }
  }
  {
    auto lock = lock_strava_state(service);
    lock_wait_ms += lock.wait_ms;
    // An earlier leader may have stored this image after the caller's own look at the cache and
    // before this request became leader. Looking again saves a second download.
    if (auto image = cached_image(service.state, url)) {
      TORVI_LOG(debug, avatar_target, "Serving cached Strava avatar image", {"cached", true},
                {"lock_wait_ms", lock_wait_ms}, {"remote_ms", elapsed_ms(start)});
      co_return image;
    }
  }
  co_return co_await download_avatar(service, url, revision, start, lock_wait_ms);
}

}  // namespace

// Each pass of the loop ends with an answer or starts again from the current state. A request that
// starts over may find the image cached, find the connection gone, or become the leader itself.
awaitable<AvatarResult> serve_strava_avatar(StravaService& service) {
  for (;;) {
    std::optional<std::string> known_url;
    std::uint64_t revision = 0;
    {
      auto lock = lock_strava_state(service);
      if (!service.state.connection.connected()) co_return std::optional<AvatarImage>();
      known_url = stored_avatar_url(service.state, service.config);
      if (known_url) {
        if (auto image = cached_image(service.state, *known_url)) {
          TORVI_LOG(debug, avatar_target, "Serving cached Strava avatar image", {"cached", true},
                    {"lock_wait_ms", lock.wait_ms});
          co_return image;
        }
      }
      // Read under the same lock as the address, so that both describe the same connection.
      revision = service.state.connection_revision;
    }
    auto role = service.avatar_slot.begin(revision);
    if (auto* leader = std::get_if<InflightSlot<AvatarResult>::Leader>(&role)) {
      AvatarResult result = co_await fetch_avatar(service, std::move(known_url), revision);
      // Errors and empty results are published too, so the followers get the same answer as the
      // leader and do not each repeat a failed download.
      co_return leader->publish(std::move(result));
    }
    const auto wait_start = Clock::now();
    auto shared = co_await std::get<InflightSlot<AvatarResult>::Follower>(role).wait();
    if (!shared) continue;  // the leader's request ended without a result: start over
    TORVI_LOG(debug, avatar_target, "Reused in-flight Strava avatar fetch", {"coalesced", true},
              {"wait_ms", elapsed_ms(wait_start)});
    co_return std::move(*shared);
  }
}

}  // namespace torvi::strava
