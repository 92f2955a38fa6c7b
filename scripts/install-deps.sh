#!/usr/bin/env bash
# Installs the Debian packages needed to build zoro and wex, run the emulated
# phone and run the tests (clang with libFuzzer and llvm-symbolizer for the
# fuzz targets). Does nothing when they are all present.
set -euo pipefail

packages=(
  cmake ninja-build g++ pkg-config
  libssl-dev libpng-dev zlib1g-dev libpixman-1-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  bubblewrap iproute2 util-linux procps iputils-ping
  adb openssl
  clang libclang-rt-14-dev llvm
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
  echo "install-deps: missing packages: ${missing[*]} (run as root to install them)" >&2
  exit 1
fi
echo "install-deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}"
