// Connecting with a debug key instead of the identity challenge: the host
// sends EXT_CNXN, signs the token the phone answers with, and is accepted
// with the phone's extension banner once the phone finds the key's public
// half in its key file. The extension banner does not open streams.
#pragma once

#include <stddef.h>

#include "wex_client.h"

// Runs the debug-key handshake on an open connection with the private key in
// the PEM file `key_path` (made by `wex keygen debug` or `adb keygen`).
// Writes the banner type of the phone's answer ("device") to `state`.
// Returns 0, or -1 with a one-line reason in `err`: an unreadable key, a key
// the phone refuses, silence beyond `timeout_ms`, a closed link.
[[nodiscard]] int debug_auth_handshake(wex_conn *c, const char *key_path, int timeout_ms,
                                       char *state, size_t state_cap, char *err, size_t errlen);
