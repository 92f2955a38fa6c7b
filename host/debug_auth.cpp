/*
 * Performs the debug-key handshake on an open connection. debug_auth_handshake loads the key and
 * allocates one packet on the heap, which exchange reuses for every receive, and frees both on
 * every path once the key has loaded. exchange sends the connection request and then waits against
 * one deadline, skipping packets other than EXT_CNXN and token requests. It signs the first token,
 * treats a second token as refusal, and on EXT_CNXN copies the banner's type into `state`.
 */
#include "debug_auth.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <openssl/evp.h>

#include "ext_commands.h"
#include "host_util.h"
#include "hostkeys.h"

// Banner type of an extension banner "device::ro.product.name=...;".
static void banner_type(const wex_packet *p, char *state, size_t cap) {
    // strnlen is bounded by data_length, so a banner without a NUL is read only within the packet;
    // for "device::ro.product.name=x;" the type is "device", cut to fit `cap` by snprintf.
    size_t n = strnlen(reinterpret_cast<const char *>(p->data), p->msg.data_length);
    const char *text = reinterpret_cast<const char *>(p->data);
    const char *colon = static_cast<const char *>(memchr(text, ':', n));
    size_t type_len = colon != nullptr ? (size_t)(colon - text) : n;
    snprintf(state, cap, "%.*s", (int)type_len, text);
}

// Sends the connection request and answers the token; `p` is scratch space.
static int exchange(wex_conn *c, EVP_PKEY *key, const char *key_path, wex_packet *p, int timeout_ms,
                    char *state, size_t state_cap, char *err, size_t errlen) {
    // The phone does not read the banner of this request.
    static const char banner[] = "host::";
    if (wex_send(c, EXT_CNXN, EXT_CNXN_VERSION, EXT_CNXN_MAX_PAYLOAD, banner, sizeof(banner)) !=
        0) {
        host_util_set_error(err, errlen, "cannot send the connection request: %s", strerror(errno));
        return -1;
    }
    int signatures = 0;
    // The deadline is fixed once, so skipped packets do not extend the wait.
    int64_t deadline = host_util_now_ms() + timeout_ms;
    for (;;) {
        int r = wex_recv_until(c, p, deadline);
        if (r == 0) {
            host_util_set_error(err, errlen, "the phone closed the connection");
            return -1;
        }
        if (r < 0) {
            if (errno == ETIMEDOUT)
                host_util_set_error(err, errlen, "no answer from the phone within %d ms",
                                    timeout_ms);
            else
                host_util_set_error(err, errlen, "cannot receive from the phone: %s",
                                    strerror(errno));
            return -1;
        }
        if (p->msg.command == EXT_CNXN) {
            banner_type(p, state, state_cap);
            return 0;
        }
        // Packets other than the phone's banner and its token requests are skipped.
        if (p->msg.command != EXT_AUTH || p->msg.arg0 != AUTH_TYPE_TOKEN) continue;
        // A second token means the phone did not accept the signature.
        if (signatures > 0) {
            host_util_set_error(
                err, errlen,
                "the phone refused the debug key %s (is its public key in the phone's "
                "/adb_keys?)",
                key_path);
            return -1;
        }
        uint8_t signature[RSA_SIGNATURE_SIZE];
        if (hostkeys_sign_token(key, p->data, p->msg.data_length, signature, err, errlen) != 0)
            return -1;
        if (wex_send(c, EXT_AUTH, AUTH_TYPE_SIGNATURE, 0, signature, sizeof(signature)) != 0) {
            host_util_set_error(err, errlen, "cannot send the signature: %s", strerror(errno));
            return -1;
        }
        signatures++;
    }
}

int debug_auth_handshake(wex_conn *c, const char *key_path, int timeout_ms, char *state,
                         size_t state_cap, char *err, size_t errlen) {
    EVP_PKEY *key = hostkeys_load(key_path, err, errlen);
    if (key == nullptr) return -1;
    wex_packet *p = static_cast<wex_packet *>(malloc(sizeof(wex_packet)));
    int result = -1;
    if (p == nullptr)
        host_util_set_error(err, errlen, "out of memory");
    else
        result = exchange(c, key, key_path, p, timeout_ms, state, state_cap, err, errlen);
    free(p);
    EVP_PKEY_free(key);
    return result;
}
