/*
 * Judges a release download in two stages: a stateless test of the answer's head, then a
 * DownloadCheck whose running count and hash grow with each accepted piece until finish() compares
 * both.
 */
#include "app/release/download_check.hpp"

#include "app/support/ascii.hpp"

namespace torvi::release {

std::expected<void, std::string> check_release_head(const Artifact& artifact, std::uint16_t status,
                                                    std::optional<std::uint64_t> declared_length) {
  if (status != 200 || (declared_length && *declared_length != artifact.size) ||
      !checked_artifact_digest(artifact)) {
    return std::unexpected(std::string(unexpected_release_response));
  }
  return {};
}

std::expected<void, std::string> DownloadCheck::accept(std::string_view piece) {
  // Once the first test has ruled out a count above the size, the subtraction cannot wrap, whereas
  // adding the two lengths could.
  if (received_ > size_ || piece.size() > size_ - received_) {
    received_ = size_ + 1;  // any further piece is refused as well
    return std::unexpected(std::string(exceeds_declared_size));
  }
  received_ += piece.size();
  hash_.update(piece);
  return {};
}

std::expected<void, std::string> DownloadCheck::finish() {
  if (received_ != size_ || !equals_ignoring_ascii_case(lower_hex(hash_.finish()), digest_)) {
    return std::unexpected(std::string(digest_mismatch));
  }
  return {};
}

}  // namespace torvi::release
