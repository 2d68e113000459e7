#!/usr/bin/env bash
# Runs clang-tidy (the checks of .clang-tidy) over every source file of app/,
# from the compile database of the tools' configure given as the first
# argument (one entry per file: the unity build is off there). Fails on any
# finding. clang 16 spells C++23 as c++2b and needs libstdc++ 12's <expected>
# unlocked as in the fuzz build (fuzz/CMakeLists.txt); g++'s own warning
# switches are unknown to it.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:?usage: tidy.sh BUILD_DIR [JOBS]}
jobs=${2:-$(nproc)}

# run-clang-tidy echoes each file's command and clang's count of the warnings
# it suppressed in headers outside app/; only the findings are worth reading.
run-clang-tidy-16 -p "$build" -j "$jobs" -quiet \
  -extra-arg=-std=c++2b -extra-arg=-Wno-unknown-warning-option \
  -extra-arg=-U__cpp_concepts -extra-arg=-D__cpp_concepts=202002L \
  "^$PWD/app/.*\.cpp$" 2>&1 |
  { grep -v -E '^(clang-tidy-16 -|[0-9]+ warnings? (and [0-9]+ errors? )?generated\.$)' || true; }
