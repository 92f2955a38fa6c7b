// Host keys for the key authentications: the debug key (EXT_AUTH) and the
// wireless key (EXT_WAUTH) are both 2048-bit RSA keys. The private key is a
// PEM file; its public half is a one-line file beside it (PATH.pub) holding
// the base64 text of the 524-byte key record, a space and a comment
// (user@host). The standard debug bridge's `adb keygen` writes the same pair,
// so its keys work here too.
//
// Functions that can fail write a one-line reason (no trailing newline) to
// `err` when `err` is not null and `errlen` is not 0. All are reentrant.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <openssl/types.h>

#include "rsa_key.h"

enum {
    HOSTKEY_BITS = 2048,
    // A public key line: the record's 700 base64 characters, a space and a
    // comment, with room for the NUL.
    HOSTKEY_PUBLIC_LINE_MAX = 1024,
};

// Fills `record` with the public half of `key`, an RSA key of exactly 2048
// bits. Returns 0, or -1 with a reason.
[[nodiscard]] int hostkeys_record_of(EVP_PKEY *key, RSAKeyRecord *record, char *err, size_t errlen);

// Writes the public key line of `key` ("BASE64 user@host", no line end) to
// `out`. Returns the line's length, or -1 with a reason.
[[nodiscard]] int hostkeys_public_line(EVP_PKEY *key, char *out, size_t cap, char *err,
                                       size_t errlen);

// Makes a new 2048-bit RSA key (exponent 65537) and writes the private key
// in PEM to `path` (mode 0600) and its public key line with a line feed to
// `path`.pub (mode 0644). Existing files are replaced whole. Returns 0, or -1
// with a reason.
[[nodiscard]] int hostkeys_generate(const char *path, char *err, size_t errlen);

// Reads a 2048-bit RSA private key from the PEM file at `path` ("PRIVATE KEY"
// or "RSA PRIVATE KEY"). Returns the key, which the caller frees with
// EVP_PKEY_free, or null with a reason.
[[nodiscard]] EVP_PKEY *hostkeys_load(const char *path, char *err, size_t errlen);

// Signs a 20-byte token as if it were a SHA-1 digest (PKCS#1 v1.5), the way
// the device checks it. Writes 256 bytes to `signature`. Returns 0, or -1
// with a reason.
[[nodiscard]] int hostkeys_sign_token(EVP_PKEY *key, const uint8_t *token, size_t token_len,
                                      uint8_t signature[RSA_SIGNATURE_SIZE], char *err,
                                      size_t errlen);
