/*
 * Checks how a port saved in the data directory is read back. parse_saved_port judges the text
 * alone, and load_network_port adds the file handling: no usable port gives nullopt, and unusable
 * content ends up under a .damaged name. Each loading test works in temporary directories of its
 * own.
 */
#include "app/app/network/network_port.hpp"

#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

#include "app/support/files.hpp"
#include "tests/support/temp_dir.hpp"

namespace torvi::network {
namespace {

// Blanks around the number are accepted, but it must be written as plain digits: 80.0 and 8e3 are
// refused although they are numbers in JSON, and so is the leading zero of 08080.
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
  // A missing file is an ordinary case and gives nullopt.
  EXPECT_EQ(load_network_port(dir.path()), std::nullopt);
  std::ofstream(dir.path() / "network-port.json") << "9123";
  EXPECT_EQ(load_network_port(dir.path()), 9123);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "network-port.json.damaged"));
}

// Whatever is in the file's place, start-up goes on without a saved port; a
// damaged file is kept aside before the network API can save over it.
TEST(SavedPort, UnusableFilesAreIgnoredAndKept) {
  // The last content starts with valid digits but ends in a cut-off UTF-8 sequence, so a good
  // beginning is not enough.
  for (const std::string_view content : {"garbage", "\xFF", "80\xC3"}) {
    TempDir dir;
    // The temporary stream closes at the end of the statement, which puts the content in the file
    // before it is loaded.
    std::ofstream(dir.path() / "network-port.json") << content;
    EXPECT_EQ(load_network_port(dir.path()), std::nullopt) << content;
    EXPECT_EQ(read_file(dir.path() / "network-port.json.damaged"), content);
  }
  TempDir folder;
  std::filesystem::create_directory(folder.path() / "network-port.json");
  EXPECT_EQ(load_network_port(folder.path()), std::nullopt);

  TempDir large;  // a valid number followed by a mass of blanks
  {
    // The inner scope closes the stream, so all 8196 bytes are written before the load.
    std::ofstream file(large.path() / "network-port.json");
    file << "9123";
    file << std::string(8192, ' ');
  }
  EXPECT_EQ(load_network_port(large.path()), std::nullopt);
  EXPECT_TRUE(std::filesystem::exists(large.path() / "network-port.json.damaged"));
}

}  // namespace
}  // namespace torvi::network
