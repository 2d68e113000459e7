/*
 * Tests the way from an update service's answer to an offer that may be downloaded.
 * read_update_check_response parses the answer strictly, and prove_update_offer then holds it
 * against a policy of running version, target, keys and host. An offer passes only if signature,
 * target, version and download address all fit. The last test covers the request address, the
 * request body and the meaning of each status.
 */
#include "app/release/update_offer.hpp"

#include <gtest/gtest.h>

#include "app/support/sha256.hpp"
#include "tests/support/release_test_keys.hpp"

namespace torvi::release {
namespace {

namespace keys = test_release;

constexpr std::string_view host = "downloads.example.test";
// Has to match the release path of signed_offer's default version and target, or the default offer
// would be refused for its address.
const std::string file_url = "https://downloads.example.test/releases/v0.1.3/linux-x64/Torvi-linux-x64";

UpdatePolicy policy() { return {"0.1.2", BuildTarget::linux_x64, keys::keys(), host}; }

// Signs whatever it is given, so a case can be wrong in one respect and still carry a valid proof.
// The URL is not signed. The proof is made before the artifact is moved into the result.
UpdateCheckResponse signed_offer(std::string version = "0.1.3", BuildTarget target = BuildTarget::linux_x64,
                                 std::string url = file_url) {
  Artifact artifact{std::move(version), target, sha256_hex("bytes"), 5};
  std::string proof = keys::sign_artifact(artifact);
  return {std::move(artifact), std::move(proof), std::move(url)};
}

TEST(UpdateOffer, AValidlySignedNewerReleaseForThisTargetIsOffered) {
  auto offer = prove_update_offer(signed_offer(), policy());
  ASSERT_TRUE(offer) << offer.error();
  EXPECT_EQ(offer->artifact.version, "0.1.3");
  EXPECT_EQ(offer->url.buffer(), file_url);
}

TEST(UpdateOffer, EachFailureHasItsMessage) {
  auto bad_signature = signed_offer();
  // Swaps the first digit for another hex digit, so the proof stays well formed and fails as a
  // signature.
  bad_signature.proof[0] = bad_signature.proof[0] == '0' ? '1' : '0';
  struct Case {
    const char* name;
    UpdateCheckResponse response;
    std::string_view error;
  };
  const std::string base = "https://downloads.example.test";
  const std::string path = "/releases/v0.1.3/linux-x64/Torvi-linux-x64";
  // The pre-release and same-version offers carry the URL that fits their own version, so only
  // eligibility can refuse them. A wrong target and a bad signature share one message.
  const Case cases[] = {
      {"other target",
       signed_offer("0.1.3", BuildTarget::linux_arm64,
                    "https://downloads.example.test/releases/v0.1.3/linux-arm64/Torvi-linux-arm64"),
       invalid_signature_or_target},
      {"bad signature", bad_signature, invalid_signature_or_target},
      {"pre-release",
       signed_offer("0.1.3-beta.1", BuildTarget::linux_x64,
                    base + "/releases/v0.1.3-beta.1/linux-x64/Torvi-linux-x64"),
       not_eligible},
      {"same version",
       signed_offer("0.1.2", BuildTarget::linux_x64, base + "/releases/v0.1.2/linux-x64/Torvi-linux-x64"),
       not_eligible},
      {"not a version", signed_offer("v0.1.3"), "invalid major number"},
      {"not a URL", signed_offer("0.1.3", BuildTarget::linux_x64, "no scheme here"),
       invalid_download_url_text},
      {"http", signed_offer("0.1.3", BuildTarget::linux_x64, "http://downloads.example.test" + path),
       untrusted_download_url},
      {"user", signed_offer("0.1.3", BuildTarget::linux_x64, "https://me@downloads.example.test" + path),
       untrusted_download_url},
      {"port", signed_offer("0.1.3", BuildTarget::linux_x64, base + ":8443" + path), untrusted_download_url},
      {"empty fragment", signed_offer("0.1.3", BuildTarget::linux_x64, base + path + "#"),
       untrusted_download_url},
      {"trailing slash", signed_offer("0.1.3", BuildTarget::linux_x64, base + path + "/"),
       untrusted_download_url},
      {"other host", signed_offer("0.1.3", BuildTarget::linux_x64, "https://example.test" + path),
       untrusted_download_url},
      {"dot segment",
       signed_offer("0.1.3", BuildTarget::linux_x64,
                    base + "/releases/x/../v0.1.3/linux-x64/Torvi-linux-x64"),
       untrusted_download_url},
      {"other case",
       signed_offer("0.1.3", BuildTarget::linux_x64, base + "/releases/v0.1.3/linux-x64/torvi-linux-x64"),
       untrusted_download_url},
  };
  for (const Case& c : cases) {
    auto offer = prove_update_offer(c.response, policy());
    ASSERT_FALSE(offer) << c.name;
    EXPECT_NE(offer.error().find(c.error), std::string::npos) << c.name << ": " << offer.error();
  }
  // Differences that leave the destination unchanged are accepted: 443 is the default https port,
  // scheme and host ignore case, and a query may follow the path.
  const char* trusted[] = {
      "https://downloads.example.test:443/releases/v0.1.3/linux-x64/Torvi-linux-x64",
      "https://downloads.example.test/releases/v0.1.3/linux-x64/Torvi-linux-x64?token=1",
      "HTTPS://Downloads.Example.Test/releases/v0.1.3/linux-x64/Torvi-linux-x64",
  };
  for (const char* url : trusted)
    EXPECT_TRUE(prove_update_offer(signed_offer("0.1.3", BuildTarget::linux_x64, url), policy())) << url;
}

TEST(UpdateCheckResponse, ReadsTheRecordStrictly) {
  const auto offer = signed_offer();
  const std::string artifact =
      R"({"version":"0.1.3","target":"linux-x64","digest":")" + offer.artifact.digest + R"(","size":5})";
  const auto object = read_update_check_response(R"({"url":")" + file_url + R"(","proof":")" + offer.proof +
                                                 R"(","artifact":)" + artifact + "}");
  ASSERT_TRUE(object) << object.error();
  EXPECT_TRUE(prove_update_offer(*object, policy()));
  // The array form is read by position: artifact, proof, url. Reading checks only the shape, so
  // the dummy proof and URL pass here and would fail in prove_update_offer.
  EXPECT_TRUE(read_update_check_response("[" + artifact + R"(,"p","u"])"));
  const auto fourth =
      read_update_check_response(R"({"artifact":)" + artifact + R"(,"proof":"p","url":"u","x":1})");
  ASSERT_FALSE(fourth);
  EXPECT_NE(fourth.error().find("unknown field `x`, expected one of `artifact`, `proof`, `url`"),
            std::string::npos);
  // Text after the closing brace makes the whole answer unreadable, even though the object before
  // it is complete.
  EXPECT_FALSE(read_update_check_response(R"({"artifact":)" + artifact + R"(,"proof":"p","url":"u"} x)"));
  EXPECT_FALSE(read_update_check_response(R"({"artifact":)" + artifact + R"(,"proof":"p"})"));
}

TEST(UpdateCheck, AddressBodyAndStatuses) {
  // Only scheme and host of the configured address survive; its own path and query, /base/x?q=1,
  // are replaced by the endpoint path.
  EXPECT_EQ(service_address("https://svc.example.test/base/x?q=1", update_check_path),
            "https://svc.example.test/v2/updates/check");
  EXPECT_EQ(service_address("https://svc.example.test", "/v1/telemetry"),
            "https://svc.example.test/v1/telemetry");
  EXPECT_FALSE(service_address("no scheme", "/v1/telemetry"));
  EXPECT_EQ(update_check_body("0.1.2", BuildTarget::linux_x64),
            R"({"current":"0.1.2","target":"linux-x64"})");
  EXPECT_EQ(classify_check_status(200), CheckAnswer::offer);
  // A refusal or a missing resource counts as an ordinary "no update", like an empty answer.
  for (std::uint16_t status : {204, 403, 404})
    EXPECT_EQ(classify_check_status(status), CheckAnswer::no_update);
  // 201 lands here too: among the success codes tested, 200 alone means an offer and 204 alone
  // means none.
  for (std::uint16_t status : {201, 302, 400, 429, 500, 503})
    EXPECT_EQ(classify_check_status(status), CheckAnswer::unavailable) << status;
}

}  // namespace
}  // namespace torvi::release
