// The update check's rules without its I/O: the request body, what each
// answer status means, and the proof of an offered release (signature,
// target, version eligibility and the trusted download address).
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include <boost/url/url.hpp>

#include "app/release/release_artifact.hpp"

namespace torvi::release {

inline constexpr std::string_view update_check_path = "/v2/updates/check";
inline constexpr std::string_view update_service_unavailable = "Torvi update service is unavailable";
inline constexpr std::string_view invalid_signature_or_target = "Invalid Torvi release signature or target";
inline constexpr std::string_view not_eligible = "Update is not eligible for this version";
inline constexpr std::string_view invalid_download_url_text = "Invalid Torvi download URL";
inline constexpr std::string_view untrusted_download_url = "Untrusted Torvi download URL";

// What the program checks an offer against.
struct UpdatePolicy {
  std::string_view current_version;
  BuildTarget own_target;
  ReleaseKeys keys;
  std::string_view download_host;  // lower case
};

struct UpdateCheckResponse {
  Artifact artifact;
  std::string proof;
  std::string url;
};

struct UpdateOffer {
  Artifact artifact;
  std::string proof;
  boost::urls::url url;
};

// An absolute path on the service's base address ("https://…"): the path
// replaces whatever path the base has. The error is the URL parser's.
std::expected<std::string, std::string> service_address(std::string_view base, std::string_view path);

// {"current":…,"target":…}
std::string update_check_body(std::string_view current_version, BuildTarget own_target);

enum class CheckAnswer : std::uint8_t {
  no_update,    // 204, 403, 404
  offer,        // 200: read the body
  unavailable,  // anything else, redirects included
};
CheckAnswer classify_check_status(std::uint16_t status);

// Strict: the object {artifact, proof, url} or the array of the three.
std::expected<UpdateCheckResponse, std::string> read_update_check_response(std::string_view body);

// The failure of parsing an offered URL.
std::string invalid_download_url(std::string_view parser_message);

// https, no user or password, no port but 443, no fragment, the trusted host,
// and exactly the artifact's release path; the query is not looked at.
bool is_trusted_download_url(const boost::urls::url_view& url, const Artifact& artifact,
                             std::string_view download_host);

// The offer of a 200 answer once its signature, target, version and address
// are proven, or the first failure's message.
std::expected<UpdateOffer, std::string> prove_update_offer(UpdateCheckResponse response,
                                                           const UpdatePolicy& policy);

}  // namespace torvi::release
