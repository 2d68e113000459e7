/*
 * Reads an artifact from JSON, builds its release path and verifies the signature over it.
 * verify_artifact_proof() ties the parts together: it requires a well-formed size and digest,
 * decodes the hex proof, rebuilds the signed bytes from the artifact's fields and hands both to
 * OpenSSL. Because those bytes are rebuilt rather than received, the fields must keep the exact
 * text that read_artifact() took in.
 */
#include "app/release/release_artifact.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <memory>

#include "app/release/strict_record.hpp"
#include "app/support/ascii.hpp"

namespace torvi::release {
namespace {

// In the order of the build targets.
constexpr std::array<std::string_view, 5> artifact_file_names = {
    "Torvi.exe", "Torvi-macos-arm64.dmg", "Torvi-macos-x64.dmg", "Torvi-linux-x64", "Torvi-linux-arm64",
};

bool is_hex_text(std::string_view text, std::size_t length) {
  return text.size() == length && std::all_of(text.begin(), text.end(), is_hex_digit);
}

std::expected<std::string, std::string> read_text(const ordered_json& value) {
  if (!value.is_string()) return std::unexpected(invalid_type(value, "a string"));
  return value.get<std::string>();
}

}  // namespace

std::string_view artifact_file_name(BuildTarget target) {
  // The target's numeric value is the index, so adding or reordering targets means changing the
  // name table with them.
  return artifact_file_names[static_cast<std::size_t>(target)];
}

std::expected<Artifact, std::string> read_artifact(const ordered_json& value) {
  auto fields = record_fields(value, "Artifact", {"version", "target", "digest", "size"});
  if (!fields) return std::unexpected(fields.error());
  // Pointers in the order of the list above, whatever order the object's keys had; they point into
  // value.
  const auto& f = *fields;
  Artifact artifact;
  auto version = read_text(*f[0]);
  if (!version) return std::unexpected(version.error());
  artifact.version = std::move(*version);
  if (!f[1]->is_string()) return std::unexpected(invalid_type(*f[1], "a release target name"));
  auto target = build_target::parse_build_target(f[1]->get_ref<const std::string&>());
  if (!target) return std::unexpected(target.error());
  artifact.target = *target;
  auto digest = read_text(*f[2]);
  if (!digest) return std::unexpected(digest.error());
  artifact.digest = std::move(*digest);
  const auto size = json_as_u64(*f[3]);
  if (!size) return std::unexpected(invalid_type(*f[3], "u64"));
  artifact.size = *size;
  return artifact;
}

std::string artifact_release_path(const Artifact& artifact) {
  return "releases/v" + artifact.version + "/" +
         std::string(build_target::build_target_name(artifact.target)) + "/" +
         std::string(artifact_file_name(artifact.target));
}

std::optional<std::string_view> checked_artifact_digest(const Artifact& artifact) {
  // An empty artifact is refused, and exactly 67108864 bytes still passes. The returned view
  // points into the artifact's own digest string, so it must not outlive the artifact.
  if (artifact.size < 1 || artifact.size > max_artifact_size) return std::nullopt;
  if (!is_hex_text(artifact.digest, 64)) return std::nullopt;
  return artifact.digest;
}

std::string artifact_signing_payload(const Artifact& artifact, std::string_view signing_prefix) {
  std::string payload(signing_prefix);
  {
    TextOut out(payload);
    ObjectWriter object(out);
    // Key order and spelling are part of the signed bytes, so a changed call here makes existing
    // signatures fail.
    object.add("version", artifact.version);
    build_target::write_build_target(object, artifact.target);
    object.add("digest", artifact.digest);
    object.add("size", artifact.size);
    object.close();
    out.flush();
  }
  return payload;
}

bool verify_ed25519(std::span<const std::uint8_t, 32> public_key, std::string_view message,
                    std::span<const std::uint8_t, 64> signature) {
  struct KeyDeleter {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
  };
  struct ContextDeleter {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
  };
  std::unique_ptr<EVP_PKEY, KeyDeleter> key(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data(), public_key.size()));
  if (!key) return false;
  std::unique_ptr<EVP_MD_CTX, ContextDeleter> context(EVP_MD_CTX_new());
  // The digest type is null because Ed25519 hashes the message itself; OpenSSL therefore takes the
  // whole message in the single verify call below.
  if (!context || EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1)
    return false;
  // OpenSSL refuses a non-canonical S (S >= L) and a malformed R itself.
  return EVP_DigestVerify(context.get(), signature.data(), signature.size(),
                          reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

bool verify_artifact_proof(const Artifact& artifact, std::string_view proof, const ReleaseKeys& keys) {
  if (!checked_artifact_digest(artifact)) return false;
  if (!is_hex_text(proof, 128)) return false;
  std::array<std::uint8_t, 64> signature{};
  for (std::size_t i = 0; i < signature.size(); ++i) {
    // Two hex digits make one byte, high digit first: "9f" gives 9 * 16 + 15 = 159. The length
    // test above keeps both indexes, at most 127, inside the proof.
    signature[i] = static_cast<std::uint8_t>(hex_value(proof[2 * i]) * 16 + hex_value(proof[2 * i + 1]));
  }
  return verify_ed25519(keys.public_key, artifact_signing_payload(artifact, keys.signing_prefix), signature);
}

}  // namespace torvi::release
