/*
 * Covers the two stages of checking a download. The response head is first compared with the
 * artifact's declared size; the body is then counted and hashed as its pieces arrive, and finish
 * gives the verdict once the last piece is in.
 */
#include "app/release/download_check.hpp"

#include <gtest/gtest.h>

#include "app/support/ascii.hpp"

namespace torvi::release {
namespace {

const std::string file = "torvi release bytes\n";

Artifact artifact_of(std::string_view bytes) {
  return {"0.1.3", BuildTarget::linux_x64, sha256_hex(bytes), bytes.size()};
}

TEST(ReleaseHead, OnlyA200OfTheDeclaredSizeIsRead) {
  const Artifact artifact = artifact_of(file);
  EXPECT_TRUE(check_release_head(artifact, 200, file.size()));
  // A missing length passes here, since accept still counts the bytes.
  EXPECT_TRUE(check_release_head(artifact, 200, std::nullopt));
  EXPECT_FALSE(check_release_head(artifact, 200, file.size() + 1));
  EXPECT_FALSE(check_release_head(artifact, 302, std::nullopt));
  EXPECT_FALSE(check_release_head(artifact, 206, file.size()));
  Artifact malformed = artifact;
  malformed.digest.pop_back();
  EXPECT_EQ(check_release_head(malformed, 200, file.size()).error(), unexpected_release_response);
}

TEST(DownloadCheck, CountsAndHashesAsThePiecesArrive) {
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    std::string_view error;  // empty: verified
  };
  const Case cases[] = {
      {"whole", {file}, ""},
      {"in pieces", {"torvi ", "", "release bytes\n"}, ""},
      {"one byte more", {file, "x"}, exceeds_declared_size},
      {"one byte less", {file.substr(0, file.size() - 1)}, digest_mismatch},
      {"other bytes", {"Torvi release bytes\n"}, digest_mismatch},
  };
  // Stops at the first refused piece and calls finish only if none was. The declared size is 20: a
  // 21st byte is refused by accept, while 19 bytes pass it and show up only in finish, as a digest
  // mismatch.
  for (const Case& c : cases) {
    DownloadCheck check(artifact_of(file));
    std::string error;
    for (const std::string& piece : c.pieces) {
      if (auto accepted = check.accept(piece); !accepted) {
        error = accepted.error();
        break;
      }
    }
    if (error.empty()) {
      if (auto finished = check.finish(); !finished) error = finished.error();
    }
    EXPECT_EQ(error, c.error) << c.name;
  }
  Artifact upper = artifact_of(file);
  // The declared digest may be in upper-case hex and still has to match.
  upper.digest = ascii_uppercase(upper.digest);
  DownloadCheck check(upper);
  ASSERT_TRUE(check.accept(file));
  EXPECT_TRUE(check.finish());
}

}  // namespace
}  // namespace torvi::release
