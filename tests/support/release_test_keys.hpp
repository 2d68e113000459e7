// The release signing material of the tests: an Ed25519 key pair (RFC 8032's
// first test key) and a 37-byte domain prefix, shared with the fake release
// service in tools/fake_release. Signing lives here only: the program itself
// never signs.
#pragma once

#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "app/release/release_artifact.hpp"
#include "app/support/ascii.hpp"

namespace torvi::test_release {

inline constexpr std::string_view secret_hex =
    "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
inline constexpr std::string_view public_hex =
    "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";
inline constexpr std::string_view signing_prefix = "torvi release artifact test prefix v1";
static_assert(signing_prefix.size() == release::signing_prefix_size);

template <std::size_t N>
std::array<std::uint8_t, N> from_hex(std::string_view hex) {
  std::array<std::uint8_t, N> bytes{};
  for (std::size_t i = 0; i < N; ++i) {
    bytes[i] = static_cast<std::uint8_t>(hex_value(hex[2 * i]) * 16 + hex_value(hex[2 * i + 1]));
  }
  return bytes;
}

inline release::ReleaseKeys keys() { return {from_hex<32>(public_hex), signing_prefix}; }

// The signature of `message` by the key with the seed `secret`, as 128 lower-case hex digits.
inline std::string sign(std::string_view message, std::string_view secret = secret_hex) {
  const auto seed = from_hex<32>(secret);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()), EVP_PKEY_free);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key.get());
  std::array<std::uint8_t, 64> signature{};
  std::size_t length = signature.size();
  EVP_DigestSign(context.get(), signature.data(), &length,
                 reinterpret_cast<const unsigned char*>(message.data()), message.size());
  return lower_hex(signature);
}

inline std::string sign_artifact(const release::Artifact& artifact) {
  return sign(release::artifact_signing_payload(artifact, signing_prefix));
}

}  // namespace torvi::test_release
