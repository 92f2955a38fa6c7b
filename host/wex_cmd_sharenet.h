// wex share-net: the phone uses the PC's network through its debug link.
//
//   share-net [--tap NAME] [--address ADDR/PREFIX]
//       creates the TAP interface NAME (default wexnet0) on the PC with the
//       address ADDR/PREFIX (default 10.0.2.2/24), and carries Ethernet
//       frames both ways between it and the phone's usbnet0 until stopped
//   share-net on | off             switches the phone's network sharing
//   share-net address H:MASK:G:D1:D2
//                                  gives the phone's usbnet0 its address,
//                                  netmask, gateway and DNS servers
//   share-net check ADDR:PORT [SECONDS]
//                                  tests from the phone whether ADDR:PORT
//                                  takes a TCP connection (within SECONDS)
#pragma once

#include "wex_cmd_sync.h"

// Returns the exit status: 0, or 1 after printing why (the bridge runs
// until it is stopped or the phone ends it, then returns 1).
int wex_cmd_share_net(const wex_cmd_env *env, int argc, char **argv);
