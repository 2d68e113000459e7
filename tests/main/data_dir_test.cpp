/*
 * Checks how make_absolute joins a relative path to a base folder and tidies it.
 */
#include "app/main/data_dir.hpp"

#include <gtest/gtest.h>

namespace torvi::main {
namespace {

TEST(DataDir, MadeAbsoluteWithoutResolving) {
  EXPECT_EQ(make_absolute("rides", "/home/r").value(), "/home/r/rides");
  EXPECT_EQ(make_absolute("./a//b/./c", "/w").value(), "/w/a/b/c");
  // The ".." stays: past a symlink, removing it could name another folder.
  EXPECT_EQ(make_absolute("../x", "/w").value(), "/w/../x");
  EXPECT_EQ(make_absolute("/abs//p/", "/w").value(), "/abs/p");
  EXPECT_EQ(make_absolute("", "/w").error(), "cannot make an empty path absolute");
}

}  // namespace
}  // namespace torvi::main
