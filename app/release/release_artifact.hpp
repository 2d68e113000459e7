// Release artifacts and their proof. The release service describes every
// downloadable build by an Artifact and signs it with Ed25519 over a fixed
// domain prefix followed by the artifact as compact JSON in record order. The
// key and prefix are build settings, handed in as ReleaseKeys; nothing here
// does input or output.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "app/build_target/build_target.hpp"
#include "app/support/json_writer.hpp"
#include "app/support/strict_json.hpp"

namespace torvi::release {

using build_target::BuildTarget;

// The file name a download of this target is saved as.
std::string_view artifact_file_name(BuildTarget target);

inline constexpr std::uint64_t max_artifact_size = 64ull * 1024 * 1024;
inline constexpr std::size_t signing_prefix_size = 37;

struct Artifact {
  std::string version;  // opaque here; the update check parses it
  BuildTarget target = BuildTarget::linux_x64;
  std::string digest;  // SHA-256 in hex as received, either case
  std::uint64_t size = 0;
};

// The release signer's public key and domain prefix.
struct ReleaseKeys {
  std::array<std::uint8_t, 32> public_key{};
  std::string_view signing_prefix;  // 37 bytes
};

// Strict: an object with exactly the four keys in any order, or the array
// [version, target, digest, size]. Digest and size are not checked here.
std::expected<Artifact, std::string> read_artifact(const ordered_json& value);

// "releases/v{version}/{target}/{file name}", nothing escaped.
std::string artifact_release_path(const Artifact& artifact);

// The digest when size (1 to 64 MiB) and digest (64 hex digits) are well-formed.
std::optional<std::string_view> checked_artifact_digest(const Artifact& artifact);

// The signed bytes: the domain prefix, then the artifact's compact JSON.
std::string artifact_signing_payload(const Artifact& artifact, std::string_view signing_prefix);

// An RFC 8032 Ed25519 check; malformed keys and signatures give false.
bool verify_ed25519(std::span<const std::uint8_t, 32> public_key, std::string_view message,
                    std::span<const std::uint8_t, 64> signature);

// True when `proof` (128 hex digits) is the release key's signature over the artifact.
bool verify_artifact_proof(const Artifact& artifact, std::string_view proof, const ReleaseKeys& keys);

}  // namespace torvi::release
