// The proof of a release file while it streams in: the answer's head first
// (status, declared length, a well-formed artifact), then every piece counted
// against the artifact's size and hashed, then the count and digest at the
// end. Failures carry the message the download logs.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "app/release/release_artifact.hpp"
#include "app/support/sha256.hpp"

namespace torvi::release {

inline constexpr std::string_view unexpected_release_response = "Unexpected release response";
inline constexpr std::string_view exceeds_declared_size = "Torvi update exceeds its declared size";
inline constexpr std::string_view digest_mismatch = "Torvi update did not match the release SHA-256";

// Whether the head of the file server's answer may be read on: status 200, a
// declared length (when there is one) equal to the size, a well-formed artifact.
std::expected<void, std::string> check_release_head(const Artifact& artifact, std::uint16_t status,
                                                    std::optional<std::uint64_t> declared_length);

class DownloadCheck {
 public:
  explicit DownloadCheck(const Artifact& artifact) : size_(artifact.size), digest_(artifact.digest) {}

  // Counts and hashes one piece; refused (and not hashed) once the count
  // passes the artifact's size. The caller writes an accepted piece.
  std::expected<void, std::string> accept(std::string_view piece);
  // Whether everything received is exactly the artifact.
  std::expected<void, std::string> finish();
  std::uint64_t received() const { return received_; }

 private:
  std::uint64_t size_;
  std::string digest_;
  std::uint64_t received_ = 0;
  Sha256 hash_;
};

}  // namespace torvi::release
