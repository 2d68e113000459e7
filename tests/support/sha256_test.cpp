/*
 * Checks SHA-256 against the standard digests of "abc" and of empty input, and hashing in pieces
 * against hashing at once.
 */
#include "app/support/sha256.hpp"

#include <gtest/gtest.h>

#include "app/support/ascii.hpp"

namespace torvi {
namespace {

TEST(Sha256, PiecesHashAsTheWhole) {
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  Sha256 hash;
  // The uneven split shows that state carries over between updates.
  hash.update("a");
  hash.update("bc");
  EXPECT_EQ(lower_hex(hash.finish()), sha256_hex("abc"));
}

}  // namespace
}  // namespace torvi
