// A kernel that refuses close_range (before 5.9, or a container's seccomp
// profile), for a program a test starts: a launcher for ServerProcess that
// fails every close_range call of the program, and of all it starts, with
// the named error.
#pragma once

#include <string>
#include <vector>

namespace torvi {

inline std::vector<std::string> close_range_refused(const std::string& error_name) {
  return {"/usr/bin/python3",
          std::string(TORVI_SOURCE_DIR) + "/tools/refuse_close_range/refuse_close_range.py", error_name};
}

}  // namespace torvi
