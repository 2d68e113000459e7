#include "app/app/network/network_port.hpp"

#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.hpp"

namespace torvi::network {
namespace {

TEST(SavedPort, AcceptsOneBareNumberFromOneTo65535) {
  struct Case {
    const char* content;
    std::optional<std::uint16_t> port;
  };
  const Case cases[] = {
      {"8080", 8080},
      {" 9000\n", 9000},
      {"1", 1},
      {"65535", 65535},
      {"0", std::nullopt},
      {"65536", std::nullopt},
      {"-1", std::nullopt},
      {"80.0", std::nullopt},
      {"8e3", std::nullopt},
      {"{\"port\":8080}", std::nullopt},
      {"\"8080\"", std::nullopt},
      {"8080 1", std::nullopt},
      {"", std::nullopt},
      {"08080", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    EXPECT_EQ(parse_saved_port(c.content), c.port);
  }
}

TEST(SavedPort, LoadsFromTheDataDirectory) {
  TempDir dir;
  auto none = load_network_port(dir.path());
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);

  std::ofstream(dir.path() / "network-port.json") << "9123";
  EXPECT_EQ(load_network_port(dir.path()).value(), 9123);

  for (const std::string_view content : {"garbage", "\xFF", "80\xC3"}) {
    std::ofstream(dir.path() / "network-port.json") << content;
    EXPECT_EQ(load_network_port(dir.path()).value(), std::nullopt) << content;
  }
}

TEST(SavedPort, OtherReadErrorsAreReturned) {
  TempDir dir;
  std::filesystem::create_directory(dir.path() / "network-port.json");
  auto result = load_network_port(dir.path());
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error() == std::errc::is_a_directory);
}

}  // namespace
}  // namespace torvi::network
