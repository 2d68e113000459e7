/*
 * Turns the update service's answer into an offer that may be downloaded, or into an error
 * message. A 200 status calls for reading the body into an UpdateCheckResponse, which
 * prove_update_offer() then tests against the UpdatePolicy in a fixed order: target and signature,
 * version, URL. Reading checks only form, so a response must not be used as an offer until it has
 * been proven.
 */
#include "app/release/update_offer.hpp"

#include <boost/url/parse.hpp>

#include "app/release/semver.hpp"
#include "app/release/strict_record.hpp"
#include "app/support/ascii.hpp"

namespace torvi::release {

std::expected<std::string, std::string> service_address(std::string_view base, std::string_view path) {
  auto parsed = boost::urls::parse_absolute_uri(base);
  if (!parsed) return std::unexpected(parsed.error().message());
  auto relative = boost::urls::parse_relative_ref(path);
  if (!relative) return std::unexpected(relative.error().message());
  boost::urls::url address;
  if (auto joined = boost::urls::resolve(*parsed, *relative, address); !joined) {
    return std::unexpected(joined.error().message());
  }
  return std::string(address.buffer());
}

std::string update_check_body(std::string_view current_version, BuildTarget own_target) {
  std::string body;
  TextOut out(body);
  ObjectWriter object(out);
  object.add("current", current_version);
  build_target::write_build_target(object, own_target);
  object.close();
  out.flush();
  return body;
}

CheckAnswer classify_check_status(std::uint16_t status) {
  if (status == 200) return CheckAnswer::offer;
  // 403 and 404 count as a plain lack of an update, the same as 204, while a 500 or a 302 falls
  // through to unavailable.
  if (status == 204 || status == 403 || status == 404) return CheckAnswer::no_update;
  return CheckAnswer::unavailable;
}

std::expected<UpdateCheckResponse, std::string> read_update_check_response(std::string_view body) {
  auto parsed = parse_json_strict(body);
  if (!parsed) {
    return std::unexpected(parsed.error().message + " at line " + std::to_string(parsed.error().line) +
                           " column " + std::to_string(parsed.error().column));
  }
  // The returned pointers refer into parsed, so it has to stay alive until the strings are copied
  // out in the last line.
  auto fields = record_fields(*parsed, "UpdateCheckResponse", {"artifact", "proof", "url"});
  if (!fields) return std::unexpected(fields.error());
  const auto& f = *fields;
  auto artifact = read_artifact(*f[0]);
  if (!artifact) return std::unexpected(artifact.error());
  if (!f[1]->is_string()) return std::unexpected(invalid_type(*f[1], "a string"));
  if (!f[2]->is_string()) return std::unexpected(invalid_type(*f[2], "a string"));
  return UpdateCheckResponse{std::move(*artifact), f[1]->get<std::string>(), f[2]->get<std::string>()};
}

std::string invalid_download_url(std::string_view) { return std::string(invalid_download_url_text); }

bool is_trusted_download_url(const boost::urls::url_view& url, const Artifact& artifact,
                             std::string_view download_host) {
  if (!equals_ignoring_ascii_case(url.scheme(), "https")) return false;
  if (!url.encoded_user().empty() || url.has_password()) return false;
  // An explicit default port is the same address; any other port is not.
  if (url.has_port() && url.port_number() != 443) return false;
  if (url.has_fragment()) return false;
  // An IPv4 or IPv6 literal is refused by its kind, before the host text is compared.
  if (url.host_type() != boost::urls::host_type::name) return false;
  // Only the URL's side is lowered, so a download_host with a capital letter would match nothing.
  if (ascii_lowercase(url.encoded_host()) != download_host) return false;
  // Byte for byte in its encoded form: no dot segments, no trailing slash,
  // no other case.
  return url.encoded_path() == "/" + artifact_release_path(artifact);
}

std::expected<UpdateOffer, std::string> prove_update_offer(UpdateCheckResponse response,
                                                           const UpdatePolicy& policy) {
  // The version and URL are not parsed until the signature holds. It covers the artifact but not
  // the URL, which is why the URL is compared with the path built from the signed fields further
  // down.
  if (response.artifact.target != policy.own_target ||
      !verify_artifact_proof(response.artifact, response.proof, policy.keys)) {
    return std::unexpected(std::string(invalid_signature_or_target));
  }
  auto current = parse_semver(policy.current_version);
  if (!current) return std::unexpected(current.error());
  auto offered = parse_semver(response.artifact.version);
  if (!offered) return std::unexpected(offered.error());
  if (!is_eligible_update(*current, *offered)) return std::unexpected(std::string(not_eligible));
  auto url = boost::urls::parse_uri(response.url);
  if (!url) return std::unexpected(invalid_download_url(url.error().message()));
  if (!is_trusted_download_url(*url, response.artifact, policy.download_host)) {
    return std::unexpected(std::string(untrusted_download_url));
  }
  // The parsed URL is a view into response.url, so it is copied into an owning url here;
  // response.url must not be moved or changed before that.
  return UpdateOffer{std::move(response.artifact), std::move(response.proof), boost::urls::url(*url)};
}

}  // namespace torvi::release
