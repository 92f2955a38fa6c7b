// The host's side of the wireless key authentication. Over TCP the phone
// follows a passed identity check with a 20-byte token in an EXT_WAUTH packet
// of type 1; the host signs it with its wireless private key (type 2). A
// phone that does not know the key sends a new token instead of its banner:
// the host then hands over its public key line (type 3) and signs the new
// token. From then on the phone trusts the key, and later connections need
// only the signature.
//
// The wireless key is a 2048-bit RSA key pair in the format of `wex keygen
// wireless` (private key PEM at PATH, public line at PATH.pub). Which one is
// used: the path given (`--wireless-key`), else $WEX_WIRELESS_KEY, else
// ~/.wex/wex_wireless.key, which is made on first use when it does not exist.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <openssl/types.h>

#include "wex_client.h"

// The state of one connection's wireless authentication. Zero-filled at the
// start; released with wireless_auth_release.
struct wireless_auth {
    const char *key_path; // the path given, or null for the default
    EVP_PKEY *key;        // loaded at the first token
    char used_path[4096]; // the key file in use, for messages
    int tokens;           // tokens answered so far
    bool key_sent;        // the public key line has been handed over
};

// The key file used when none is named: $WEX_WIRELESS_KEY, else
// $HOME/.wex/wex_wireless.key. Returns 0, or -1 when it does not fit or no
// home directory is known.
[[nodiscard]] int wireless_auth_default_path(char *out, size_t cap);

// Answers the phone's EXT_WAUTH token packet `p`: signs the token, and for
// the second token first hands over the public key line. Returns 0, or -1
// with a one-line reason in `err`: no usable key, a phone that refused the
// key after the hand-over, a failed send.
[[nodiscard]] int wireless_auth_answer(wex_conn *c, wireless_auth *auth, const wex_packet *p,
                                       char *err, size_t errlen);

// Frees what `auth` holds. Null is allowed.
void wireless_auth_release(wireless_auth *auth);
