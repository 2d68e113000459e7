#include "app/main/process_args.hpp"

namespace torvi::main {
namespace {

// Set once by main() before the runtime starts.
std::vector<std::string_view> arguments;

}  // namespace

void remember_process_arguments(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) arguments.emplace_back(argv[i]);
}

std::vector<std::string_view> process_arguments() { return arguments; }

}  // namespace torvi::main
