#!/usr/bin/env bash
# Runs every test: the unit and interoperability tests in the normal and the sanitizer build.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
bash "$here/scripts/build.sh"
jobs=$(nproc)
export TZ=UTC
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
status=0
for dir in build build-asan; do
  echo "== tests in $dir"
  (cd "$here/$dir" && ctest --output-on-failure -j"$jobs" --timeout 600) || status=1
done
exit $status
