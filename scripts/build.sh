#!/usr/bin/env bash
# Configures and builds one variant: "plain" (build/) or "asan" (build-asan/).
set -euo pipefail
cd "$(dirname "$0")/.."
variant=${1:-plain}
case "$variant" in
  plain) dir=build; extra=() ;;
  asan)  dir=build-asan; extra=(-DZORO_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug) ;;
  *) echo "usage: scripts/build.sh [plain|asan]" >&2; exit 2 ;;
esac
cmake -S . -B "$dir" -G Ninja "${extra[@]}" >/dev/null
cmake --build "$dir" -j "$(nproc)"
