// `wex devices`: the phones this host can reach, on the USB link it is told
// about and on the local network.
#pragma once

#include "wex_cmd_sync.h"

// `devices [--net] [--wait SECONDS] [--watch]`. When `usb_path` is not null,
// first a line for the phone on that link (through `env->connect`); then,
// when `network` is set, one line per phone found on the network within the
// wait (default 2 s), each printed
// as soon as the phone answers the search, then the phones only heard
// announcing themselves. A line is "ADDRESS<TAB>DEVICE-NAME<TAB>DEVICE-ID<TAB>STATE",
// ADDRESS "usb:PATH" or "IP:PORT", STATE "device" or "offline" for the USB
// phone and "answers" or "no answer" for network phones. `--watch` keeps
// listening and prints "found<TAB>LINE" and "gone<TAB>LINE" as phones come
// and go, until it is killed. Returns the exit status.
int wex_cmd_find_devices(const wex_cmd_env *env, const char *usb_path, bool network, int argc,
                         char **argv);
