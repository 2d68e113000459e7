#!/usr/bin/env bash
# Installs every Debian package the build and the tests need, then the npm packages.
# Safe to run again: it installs only what is missing.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(
  # the build (lld links the test programs faster); nodejs for the web interface's Vite build
  build-essential cmake ninja-build ccache lld nodejs
  libboost1.81-dev libboost-url1.81-dev libcurl4-openssl-dev libssl-dev
  nlohmann-json3-dev libspdlog-dev libfmt-dev libsdbus-c++-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  # the style check and the fuzz targets (clang 16 for libstdc++'s <expected>)
  clang-format clang-16 libclang-rt-16-dev
  # make tidy, with the same clang as the fuzz targets
  clang-tidy-16
  # the tests: GPX schema check, fake BlueZ on a private bus, FIT decoding, time zones
  libxml2-utils python3 dbus python3-dbus python3-gi tzdata
  # the fake Strava's and the fake release service's test CA, certificates and signatures
  python3-cryptography
  # network namespaces for the tests that must broadcast (fan discovery)
  iproute2
  # the web interface's browser tests
  chromium fonts-noto-cjk
  # the server load benchmarks (bench/server/load_test.sh, compare_nginx.sh;
  # the latter installs nginx itself, as the package starts a public server
  # on machines that run services)
  curl wrk
)
# Debian's nodejs ships npm separately; other nodejs builds bundle it.
command -v npm >/dev/null 2>&1 || packages+=(npm)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if ((${#missing[@]})); then
  if [[ $(id -u) -ne 0 ]]; then
    echo "install-deps: need root to install: ${missing[*]}" >&2
    exit 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# npm packages of the test tools, pinned by their lock files.
for dir in tests/node web; do
  if [[ -f $dir/package-lock.json ]]; then
    if [[ ! -d $dir/node_modules ]] || [[ $dir/package-lock.json -nt $dir/node_modules/.package-lock.json ]]; then
      (cd "$dir" && npm ci --no-audit --no-fund --loglevel=error)
    fi
  fi
done
