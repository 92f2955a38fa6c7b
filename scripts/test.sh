#!/usr/bin/env bash
# The test command: installs what is missing, then builds and runs
#   1. the whole suite in the plain build and in the AddressSanitizer +
#      UndefinedBehaviorSanitizer build;
#   2. every fuzz target for a short fixed time (ZORO_FUZZ_SECONDS, 20 s
#      each), so that an input that crashes a parser fails at once;
#   3. the unit tests and the threaded end-to-end groups (label e2e_threads)
#      in the ThreadSanitizer build, where a report fails the test.
# End-to-end tests boot emulated phones in network namespaces, so this runs
# as root.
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

echo "== fuzz build"
scripts/build.sh fuzz
echo "== fuzz targets"
scripts/fuzz.sh all "${ZORO_FUZZ_SECONDS:-20}" || status=1

echo "== tsan build"
scripts/build.sh tsan
echo "== tsan tests"
# A report ends the process with status 66, which fails the test; the
# phones' daemons write theirs to files that the end-to-end harness turns
# into failures. tests/tsan.supp explains each suppression.
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:exitcode=66:second_deadlock_stack=1:suppressions=$PWD/tests/tsan.supp}
ctest --test-dir build-tsan --output-on-failure -j 2 --timeout 300 -L 'unit|e2e_threads' || status=1
exit $status
