#!/usr/bin/env bash
# Builds the normal tree (build/) and the AddressSanitizer + UBSan tree (build-asan/).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
deps=${QEL_DEPS_DIR:-/var/cache/qel-deps}
jobs=$(nproc)
configure() {
  local dir=$1; shift
  if [ ! -f "$here/$dir/build.ninja" ]; then
    cmake -S "$here" -B "$here/$dir" -G Ninja -DQEL_DEPS_DIR="$deps" "$@" >/dev/null
  fi
}
configure build -DQEL_BUILD_BENCH=ON
configure build-asan -DQEL_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug
cmake --build "$here/build" -j"$jobs"
cmake --build "$here/build-asan" -j"$jobs"
