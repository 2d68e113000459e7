// The update check's reply on arbitrary bytes. The first byte picks what the
// rest is: the reply body as the service sent it, the same with its artifact
// signed again by the test key (so that an offer gets past the signature to
// the version and address checks), or a lone artifact record. Nothing may
// crash; an artifact that is read must come back the same from the JSON of
// its signed payload, and a proven offer must keep every promise of the
// proof: own target, an eligible version, the trusted address.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <boost/url/url_view.hpp>

#include "app/release/release_artifact.hpp"
#include "app/release/semver.hpp"
#include "app/release/update_offer.hpp"
#include "app/support/ascii.hpp"
#include "tests/support/release_test_keys.hpp"

using namespace torvi;
using namespace torvi::release;

namespace {

constexpr std::string_view download_host = "downloads.example.test";

bool same_artifact(const Artifact& a, const Artifact& b) {
  return a.version == b.version && a.target == b.target && a.digest == b.digest && a.size == b.size;
}

void check_artifact(const Artifact& artifact) {
  const std::string payload = artifact_signing_payload(artifact, test_release::signing_prefix);
  if (!payload.starts_with(test_release::signing_prefix)) __builtin_trap();
  const auto record = parse_json_strict(std::string_view(payload).substr(signing_prefix_size));
  if (!record) __builtin_trap();
  const auto again = read_artifact(*record);
  if (!again || !same_artifact(*again, artifact)) __builtin_trap();

  if (const auto digest = checked_artifact_digest(artifact)) {
    if (digest->size() != 64 || artifact.size == 0 || artifact.size > max_artifact_size) __builtin_trap();
    for (const char c : *digest) {
      if (!is_hex_digit(c)) __builtin_trap();
    }
  }
  (void)artifact_release_path(artifact);
  if (const auto version = parse_semver(artifact.version)) {
    if (semver_precedence(*version, *version) != std::strong_ordering::equal) __builtin_trap();
  }
}

void check_offer(UpdateCheckResponse response) {
  const UpdatePolicy policy{"0.1.2", BuildTarget::linux_x64, test_release::keys(), download_host};
  const Artifact offered = response.artifact;
  const auto offer = prove_update_offer(std::move(response), policy);
  if (!offer) return;
  if (!same_artifact(offer->artifact, offered) || offer->artifact.target != policy.own_target)
    __builtin_trap();
  const auto version = parse_semver(offer->artifact.version);
  if (!version || !is_eligible_update(*parse_semver(policy.current_version), *version)) __builtin_trap();
  if (!is_trusted_download_url(offer->url, offer->artifact, download_host)) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 3) {
    case 0:    // the reply as sent
    case 1: {  // the reply with a proof that holds
      auto response = read_update_check_response(text);
      if (!response) return 0;
      check_artifact(response->artifact);
      if (data[0] % 3 == 1) response->proof = test_release::sign_artifact(response->artifact);
      check_offer(std::move(*response));
      break;
    }
    default: {  // a lone artifact record
      const auto value = parse_json_strict(text);
      if (!value) return 0;
      if (const auto artifact = read_artifact(*value)) check_artifact(*artifact);
      break;
    }
  }
  return 0;
}
