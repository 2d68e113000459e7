// The process's command-line arguments after the program name, as raw bytes.
#pragma once

#include <string_view>
#include <vector>

namespace torvi::main {

void remember_process_arguments(int argc, char** argv);
std::vector<std::string_view> process_arguments();

}  // namespace torvi::main
