/*
 * Answers the phone's wireless key challenge on one connection and keeps its progress in a
 * caller-owned wireless_auth. wireless_auth_answer is called for each token packet. It checks the
 * token's size and loads the key on first use through load_key, which may first make the default
 * key pair through make_default_key. When the phone has refused a signature once, it hands over
 * the public key line; it then signs the token and sends the signature. The tokens and key_sent
 * fields decide between these steps, and wireless_auth_release frees the loaded key.
 */
#include "wireless_auth.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include "ext_commands.h"
#include "host_util.h"
#include "hostkeys.h"

int wireless_auth_default_path(char *out, size_t cap) {
    return host_util_default_path("WEX_WIRELESS_KEY", "wex_wireless.key", out, cap);
}

// Makes the default key pair when it does not exist yet, with its directory
// (mode 0700) when that is missing too.
static int make_default_key(const char *path, char *err, size_t errlen) {
    // Any existing entry at the path is left alone; whether it holds a usable key is found out
    // later by hostkeys_load.
    if (access(path, F_OK) == 0) return 0;
    // Sized like used_path, which is where path comes from, so the copy is never cut.
    char dir[sizeof(wireless_auth::used_path)];
    snprintf(dir, sizeof(dir), "%s", path);
    char *slash = strrchr(dir, '/');
    // Only the file's own parent is made, with a single mkdir: for a/b/.wex/wex_wireless.key that
    // is a/b/.wex, and a missing a/b makes it fail. A path with no slash, or whose only slash is
    // the leading one, needs no directory.
    if (slash != nullptr && slash != dir) {
        *slash = 0;
        // EEXIST is accepted so that a directory already there is no error.
        if (mkdir(dir, 0700) != 0 && errno != EEXIST) {
            host_util_set_error(err, errlen, "cannot create %s for the wireless key: %s", dir,
                                strerror(errno));
            return -1;
        }
    }
    char reason[512] = "";
    if (hostkeys_generate(path, reason, sizeof(reason)) != 0) {
        host_util_set_error(err, errlen, "cannot make the wireless key %s: %s", path, reason);
        return -1;
    }
    fprintf(stderr, "wex: made a new wireless key %s\n", path);
    return 0;
}

// Loads the key on first use.
static int load_key(wireless_auth *auth, char *err, size_t errlen) {
    // The key and used_path are set once per wireless_auth; later tokens reuse them.
    if (auth->key != nullptr) return 0;
    if (auth->key_path != nullptr) {
        snprintf(auth->used_path, sizeof(auth->used_path), "%s", auth->key_path);
    } else {
        if (wireless_auth_default_path(auth->used_path, sizeof(auth->used_path)) != 0) {
            host_util_set_error(err, errlen,
                                "no wireless key: use --wireless-key FILE or set WEX_WIRELESS_KEY");
            return -1;
        }
        // Only the key of the default place is made when missing; a key
        // named explicitly must exist.
        const char *named = getenv("WEX_WIRELESS_KEY");
        // An empty $WEX_WIRELESS_KEY counts as unset.
        bool is_default = named == nullptr || named[0] == 0;
        if (is_default && make_default_key(auth->used_path, err, errlen) != 0) return -1;
    }
    char reason[512] = "";
    auth->key = hostkeys_load(auth->used_path, reason, sizeof(reason));
    if (auth->key == nullptr) {
        host_util_set_error(err, errlen, "cannot use the wireless key %s: %s", auth->used_path,
                            reason);
        return -1;
    }
    return 0;
}

// Hands over the public key line, NUL included.
static int send_public_key(wex_conn *c, wireless_auth *auth, char *err, size_t errlen) {
    char line[HOSTKEY_PUBLIC_LINE_MAX];
    char reason[512] = "";
    // The returned length leaves out the terminating NUL, hence the +1 below.
    int length = hostkeys_public_line(auth->key, line, sizeof(line), reason, sizeof(reason));
    if (length < 0) {
        host_util_set_error(err, errlen, "cannot use the wireless key %s: %s", auth->used_path,
                            reason);
        return -1;
    }
    if (wex_send(c, EXT_WAUTH, AUTH_TYPE_PUBLIC_KEY, 0, line, (size_t)length + 1) != 0) {
        host_util_set_error(err, errlen, "cannot send the wireless public key: %s",
                            strerror(errno));
        return -1;
    }
    // Set only after a successful send, so the next refusal is taken as final.
    auth->key_sent = true;
    return 0;
}

int wireless_auth_answer(wex_conn *c, wireless_auth *auth, const wex_packet *p, char *err,
                         size_t errlen) {
    // A token of any other length fails before the key is even loaded.
    if (p->msg.data_length != AUTH_TOKEN_SIZE) {
        host_util_set_error(err, errlen, "the phone sent a wireless token of %u bytes",
                            (unsigned)p->msg.data_length);
        return -1;
    }
    if (load_key(auth, err, errlen) != 0) return -1;
    // A token after the first means the phone refused the signature: the
    // first refusal asks for the key, a refusal after the hand-over is final.
    if (auth->tokens > 0) {
        // With tokens at 0 the token is simply signed; at 1 with no key sent yet, the key line
        // goes out first; a token arriving after the key was sent ends here.
        if (auth->key_sent) {
            host_util_set_error(err, errlen, "the phone refused the wireless key %s",
                                auth->used_path);
            return -1;
        }
        if (send_public_key(c, auth, err, errlen) != 0) return -1;
    }
    auth->tokens++;

    uint8_t signature[RSA_SIGNATURE_SIZE];
    char reason[512] = "";
    if (hostkeys_sign_token(auth->key, p->data, AUTH_TOKEN_SIZE, signature, reason,
                            sizeof(reason)) != 0) {
        host_util_set_error(err, errlen, "cannot sign with the wireless key %s: %s",
                            auth->used_path, reason);
        return -1;
    }
    if (wex_send(c, EXT_WAUTH, AUTH_TYPE_SIGNATURE, 0, signature, sizeof(signature)) != 0) {
        host_util_set_error(err, errlen, "cannot send the wireless signature: %s", strerror(errno));
        return -1;
    }
    return 0;
}

void wireless_auth_release(wireless_auth *auth) {
    if (auth == nullptr) return;
    // EVP_PKEY_free ignores null, and clearing key lets release run twice.
    EVP_PKEY_free(auth->key);
    auth->key = nullptr;
}
