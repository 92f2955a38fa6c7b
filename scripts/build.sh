#!/usr/bin/env bash
# Configures and builds one variant:
#   plain  build/        g++, the default
#   asan   build-asan/   AddressSanitizer + UndefinedBehaviorSanitizer
#   tsan   build-tsan/   ThreadSanitizer (daemon, host tool, tests)
#   fuzz   build-fuzz/   clang with libFuzzer: the fuzz targets only
set -euo pipefail
cd "$(dirname "$0")/.."
variant=${1:-plain}
targets=()
case "$variant" in
  plain) dir=build; extra=() ;;
  asan)  dir=build-asan; extra=(-DZORO_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug) ;;
  tsan)  dir=build-tsan; extra=(-DZORO_TSAN=ON -DZORO_BENCH=OFF) ;;
  fuzz)  dir=build-fuzz
         extra=(-DZORO_FUZZ=ON -DZORO_TESTS=OFF -DZORO_BENCH=OFF
                -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++)
         targets=(--target fuzz_targets) ;;
  *) echo "usage: scripts/build.sh [plain|asan|tsan|fuzz]" >&2; exit 2 ;;
esac
# ccache, when the machine has it, keeps rebuilds of unchanged files cheap.
if command -v ccache >/dev/null 2>&1; then
  extra+=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi
cmake -S . -B "$dir" -G Ninja "${extra[@]}" >/dev/null
cmake --build "$dir" -j "$(nproc)" "${targets[@]}"
