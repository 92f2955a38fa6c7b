// The extended commands: packets whose command the base protocol does not
// know. A host holding a debug key connects with EXT_CNXN, gets a random
// token in EXT_AUTH, and returns the token signed with its private key; when
// a key of the key file verifies it, the daemon sends its extension banner and
// switches the platform's own "adb" USB function on. EXT_WAUTH carries the
// wireless key authentication, whose keys belong to the wireless client;
// EXT_SYNC is a connection check that is echoed.
//
// A host whose signatures keep failing is slowed down: from the twelfth
// consecutive failure on, its next token goes out one second late, and the
// packets of that Transport wait until then. Other Transports are served
// meanwhile.
//
// Threads: everything here runs on the main thread, from handle_packet.
#pragma once

#include <stdint.h>

#include "ext_commands.h"
#include "wex.h"

struct Transport;

enum {
    // Consecutive failures answered at once; later ones wait a second.
    EXTEND_FAILURES_BEFORE_PAUSE = 11,
    EXTEND_PAUSE_SECONDS = 1,
};

// Handles one packet with an unknown command from `t`: the four extended
// commands, and a log line for anything else. Takes ownership of `p`: it is
// either sent back (the EXT_SYNC echo, which then belongs to the Transport)
// or released.
void handle_extend_packet(apacket *p, Transport *t);

// Puts 20 fresh random bytes in the Transport's token and sends them in an
// EXT_AUTH token packet. If no random bytes can be had, nothing is sent.
void send_auth_request(Transport *t);

// Logs that the host passed the key check and sends it the banner.
void handle_extend_online(Transport *t);

// Sends the extension banner "device::ro.product.name=N;ro.product.model=M;
// ro.product.device=D;" (with its NUL) in an EXT_CNXN packet. The banner does
// not open streams on the Transport.
void send_connect(Transport *t);

// Takes `t` offline and runs its disconnect watches, which close its streams.
void handle_extend_offline(Transport *t);

// Number of Transports whose next token is being held back. Test seam.
int extend_pauses_for_test();
