// A fresh directory under the system's temporary folder, removed afterwards.
#pragma once

#include <filesystem>
#include <string>
#include <system_error>

#include "app/support/random.hpp"

namespace torvi {

class TempDir {
 public:
  TempDir() : path_(std::filesystem::temp_directory_path() / ("torvi-test-" + random_hex(8))) {
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    // With an error code a failed removal does not throw; an exception leaving a destructor would
    // end the process.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  // A second owner would remove the folder while the first still uses it.
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace torvi
