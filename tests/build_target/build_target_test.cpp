/*
 * Checks that the name of each listed build target parses back to the same target, and that a
 * target is written as a JSON member.
 */
#include "app/build_target/build_target.hpp"

#include <gtest/gtest.h>

namespace torvi::build_target {
namespace {

TEST(BuildTarget, NamesReadBackExactlyAndAnUnknownNameListsThemAll) {
  for (const BuildTarget target : {BuildTarget::windows_x64, BuildTarget::macos_arm64, BuildTarget::macos_x64,
                                   BuildTarget::linux_x64, BuildTarget::linux_arm64}) {
    EXPECT_EQ(parse_build_target(build_target_name(target)), target) << build_target_name(target);
  }
  EXPECT_EQ(build_target_name(BuildTarget::linux_arm64), "linux-arm64");
  // Names are matched with their case, so the capital L alone makes this one unknown, and the
  // error repeats it as given.
  const auto unknown = parse_build_target("Linux-x64");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(
      unknown.error(),
      "unknown variant `Linux-x64`, expected one of `windows-x64`, `macos-arm64`, `macos-x64`, `linux-x64`, "
      "`linux-arm64`");
}

TEST(BuildTarget, WritesTheTargetMember) {
  std::string text;
  {
    TextOut out(text);
    ObjectWriter object(out);
    write_build_target(object, BuildTarget::linux_x64);
    // The object is closed before the flush so that its closing brace reaches the text too.
    object.close();
    out.flush();
  }
  EXPECT_EQ(text, R"({"target":"linux-x64"})");
}

}  // namespace
}  // namespace torvi::build_target
