/*
 * Follows a release artifact from its JSON record to a proven signature. read_artifact turns
 * parsed JSON into an Artifact, artifact_signing_payload turns that into the exact bytes to sign,
 * and verify_artifact_proof checks a hex Ed25519 signature over them. The test keys sign whatever
 * they are given, so well-formedness can be tested apart from the signature. The last test covers
 * the release paths and file names.
 */
#include "app/release/release_artifact.hpp"

#include <gtest/gtest.h>

#include "app/support/sha256.hpp"
#include "tests/support/release_test_keys.hpp"

namespace torvi::release {
namespace {

namespace keys = test_release;

const std::string digest_hex = sha256_hex("release bytes");

// The size, 13, is the length of the text hashed into digest_hex.
Artifact sample_artifact() { return {"0.1.3", BuildTarget::linux_x64, digest_hex, 13}; }

// The signature's first 32 bytes are R and the last 32 are S, a little-endian number. The valid
// checks come first because the loop below changes S in place.
TEST(Ed25519, Rfc8032FirstVectorVerifiesAndANonCanonicalSIsRefused) {
  const auto key = keys::from_hex<32>(keys::public_hex);
  auto signature = keys::from_hex<64>(
      "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5"
      "f0595bbe24655141438e7a100b");
  EXPECT_TRUE(verify_ed25519(key, "", signature));
  EXPECT_FALSE(verify_ed25519(key, "x", signature));

  // S + L (the group order, little-endian) is the same point but not the
  // canonical encoding: RFC 8032 refuses it.
  const auto order = keys::from_hex<32>("edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010");
  // Adds from the lowest byte up. The first step is 0x5f + 0xed = 95 + 237 = 332, which stores 76
  // and carries 1. S is below L and L is below 2^253, so the sum fits in 32 bytes and no final
  // carry is lost.
  unsigned carry = 0;
  for (std::size_t i = 0; i < 32; ++i) {
    const unsigned sum = signature[32 + i] + order[i] + carry;
    signature[32 + i] = static_cast<std::uint8_t>(sum);
    carry = sum >> 8;
  }
  EXPECT_FALSE(verify_ed25519(key, "", signature));
}

// Signer and verifier must build identical bytes, so the payload is rebuilt from the fields and
// not copied from the received text. A change in field order, spacing or number form would
// invalidate existing proofs.
TEST(ArtifactPayload, IsThePrefixAndTheRecordInFixedOrderWhateverTheKeyOrder) {
  auto listed_backwards = parse_json_strict(R"({"size":13,"digest":")" + digest_hex +
                                            R"(","target":"linux-x64","version":"0.1.3"})");
  ASSERT_TRUE(listed_backwards);
  const auto artifact = read_artifact(*listed_backwards);
  ASSERT_TRUE(artifact) << artifact.error();
  EXPECT_EQ(artifact_signing_payload(*artifact, keys::signing_prefix),
            std::string(keys::signing_prefix) + R"({"version":"0.1.3","target":"linux-x64","digest":")" +
                digest_hex + R"(","size":13})");
  // A record may also be an array, read by position: version, target, digest, size.
  auto as_array = parse_json_strict(R"(["0.1.3","linux-x64",")" + digest_hex + R"(",13])");
  ASSERT_TRUE(as_array);
  EXPECT_EQ(artifact_signing_payload(*read_artifact(*as_array), "p"),
            artifact_signing_payload(*artifact, "p"));
}

TEST(ArtifactProof, AcceptsOnlyWellFormedArtifactsSignedByTheReleaseKey) {
  const Artifact good = sample_artifact();
  const std::string proof = keys::sign_artifact(good);
  EXPECT_TRUE(verify_artifact_proof(good, proof, keys::keys()));
  EXPECT_TRUE(verify_artifact_proof(good, ascii_uppercase(proof), keys::keys()));

  struct Case {
    const char* name;
    Artifact artifact;
    bool well_formed;
  };
  const std::string upper = ascii_uppercase(digest_hex);
  // The size range includes both ends, 1 and 64 * 1024 * 1024 = 67,108,864 bytes. The digest must
  // be exactly 64 hex digits, in either case.
  const Case cases[] = {
      {"size 0", {"0.1.3", BuildTarget::linux_x64, digest_hex, 0}, false},
      {"size 1", {"0.1.3", BuildTarget::linux_x64, digest_hex, 1}, true},
      {"size 64 MiB", {"0.1.3", BuildTarget::linux_x64, digest_hex, 67'108'864}, true},
      {"size 64 MiB + 1", {"0.1.3", BuildTarget::linux_x64, digest_hex, 67'108'865}, false},
      {"63 digits", {"0.1.3", BuildTarget::linux_x64, digest_hex.substr(1), 13}, false},
      {"65 digits", {"0.1.3", BuildTarget::linux_x64, digest_hex + "0", 13}, false},
      {"a g", {"0.1.3", BuildTarget::linux_x64, "g" + digest_hex.substr(1), 13}, false},
      {"a space", {"0.1.3", BuildTarget::linux_x64, " " + digest_hex.substr(1), 13}, false},
      {"upper case", {"0.1.3", BuildTarget::linux_x64, upper, 13}, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(checked_artifact_digest(c.artifact).has_value(), c.well_formed) << c.name;
    // Signed as it stands, only a well-formed artifact's proof is accepted.
    EXPECT_EQ(verify_artifact_proof(c.artifact, keys::sign_artifact(c.artifact), keys::keys()), c.well_formed)
        << c.name;
  }
  // The payload carries the digest in the case received.
  const Artifact upper_artifact{"0.1.3", BuildTarget::linux_x64, upper, 13};
  EXPECT_FALSE(verify_artifact_proof(upper_artifact, proof, keys::keys()));

  // One digit short, one digit long, a non-hex character at the right length, and a genuine
  // signature made under a different prefix. The last shows that the prefix is part of what is
  // verified.
  const std::string bad_proofs[] = {
      proof.substr(1), proof + "0", "x" + proof.substr(1),
      keys::sign(artifact_signing_payload(good, "another prefix 37 bytes long......"))};
  for (const std::string& bad : bad_proofs)
    EXPECT_FALSE(verify_artifact_proof(good, bad, keys::keys())) << bad;
  // The target is in the signed payload, so a proof made for one platform does not carry over to
  // another.
  Artifact other_target = good;
  other_target.target = BuildTarget::linux_arm64;
  EXPECT_FALSE(verify_artifact_proof(other_target, proof, keys::keys()));
}

TEST(ReadArtifact, RefusesEverythingButTheExactRecord) {
  const std::string d = "\"" + digest_hex + "\"";
  struct Case {
    std::string json;
    std::string error;
  };
  // Numbers are not coerced: 1.0 is refused as a size although its value is whole, and a numeric
  // version is refused as well. Target names are case-sensitive.
  const Case cases[] = {
      {R"({"version":"1","target":"linux-x64","digest":)" + d + R"(,"size":1,"extra":1})",
       "unknown field `extra`"},
      {R"({"version":"1","version":"2","target":"linux-x64","digest":)" + d + R"(,"size":1})",
       "duplicate field `version`"},
      {R"({"version":"1","target":"linux-x64","digest":)" + d + "}", "missing field `size`"},
      {R"({"version":"1","target":"Linux-x64","digest":)" + d + R"(,"size":1})",
       "unknown variant `Linux-x64`"},
      {R"({"version":1,"target":"linux-x64","digest":)" + d + R"(,"size":1})", "invalid type: integer"},
      {R"({"version":"1","target":"linux-x64","digest":)" + d + R"(,"size":-1})",
       "invalid type: integer `-1`"},
      {R"({"version":"1","target":"linux-x64","digest":)" + d + R"(,"size":1.0})", "invalid type: floating"},
      {R"(["1","linux-x64",)" + d + "]", "invalid length 3, expected struct Artifact with 4 elements"},
      {R"(["1","linux-x64",)" + d + ",1,2]", "invalid length 5"},
      {R"("1")", "expected struct Artifact"},
  };
  for (const Case& c : cases) {
    // Must succeed even for the duplicate key: the parser keeps both entries, and read_artifact is
    // the one to report them.
    auto json = parse_json_strict(c.json);
    ASSERT_TRUE(json) << c.json;
    auto artifact = read_artifact(*json);
    ASSERT_FALSE(artifact) << c.json;
    // Looks for a substring, so the table may hold only the telling part of a message.
    EXPECT_NE(artifact.error().find(c.error), std::string::npos) << artifact.error();
  }
}

TEST(ArtifactReleasePath, NamesVersionTargetAndFile) {
  // The digest is empty because the path depends only on version and target. The Windows file name
  // leaves out the target, which the directory already gives.
  EXPECT_EQ(artifact_release_path({"0.1.3", BuildTarget::windows_x64, "", 1}),
            "releases/v0.1.3/windows-x64/Torvi.exe");
  EXPECT_EQ(artifact_release_path({"1.0.0", BuildTarget::linux_arm64, "", 1}),
            "releases/v1.0.0/linux-arm64/Torvi-linux-arm64");
  EXPECT_EQ(artifact_file_name(BuildTarget::macos_x64), "Torvi-macos-x64.dmg");
}

}  // namespace
}  // namespace torvi::release
