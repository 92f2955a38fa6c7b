#!/usr/bin/env bash
# The test command: installs what is missing, then builds and runs the whole
# suite twice, in the plain build and in the AddressSanitizer +
# UndefinedBehaviorSanitizer build. End-to-end tests boot emulated phones in
# network namespaces, so this runs as root.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

status=0
for variant in plain asan; do
  echo "== $variant build"
  scripts/build.sh "$variant"
  dir=build; [ "$variant" = asan ] && dir=build-asan
  echo "== $variant tests"
  ctest --test-dir "$dir" --output-on-failure -j 2 --timeout 300 || status=1
done
exit $status
