#!/usr/bin/env bash
# The README's run command: installs what is missing, builds, and starts an
# emulated phone running zoro, then says how to reach it.
#
#   scripts/phone.sh [STATE] [--recovery] [--no-usb]
#
# STATE defaults to phone/ at the repository's root. A phone that already
# runs is left as it is.
set -euo pipefail
repo=$(cd "$(dirname "$(readlink -f "$0")")/.." && pwd)
state=$repo/phone
if [ $# -gt 0 ] && [ "${1#--}" = "$1" ]; then
    state=$(readlink -m "$1")
    shift
fi
if [ "$(id -u)" -ne 0 ]; then
    echo "phone.sh: the emulated phone needs root (namespaces, mounts)" >&2
    exit 1
fi

"$repo/scripts/install-deps.sh"
"$repo/scripts/build.sh" plain
export ZORO_BUILD_DIR=$repo/build
emu=$repo/emulator/zoro-emu

if [ "$("$emu" info "$state" state 2>/dev/null || true)" = running ]; then
    echo "The phone in $state is already running."
else
    "$emu" start "$state" "$@"
    echo "The phone in $state is running."
fi
"$emu" info "$state" | sed 's/^/  /'
cat <<EOF2

  wex in this shell (paste these lines):
export PATH="$repo/build/host:\$PATH"
export WEX_USB="$("$emu" info "$state" usb)"
export WEX_IDENTITY="$("$emu" info "$state" identity_key)"
export STATE="$state"

  its log:        $emu logcat $state -f
  a shell on it:  $emu device $state -- sh
  PC side:        $emu exec $state -- COMMAND
  properties:     $emu getprop $state [NAME]
  stop it:        $emu stop $state
EOF2
