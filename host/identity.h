// Host side of the device identity challenge.
//
// A phone sends a "PERM" packet whose payload is a 128-byte identity
// encrypted raw (no padding) with its public key; the host proves that it
// holds the matching private key by sending the identity back in plain.
// `identity_keygen` makes such a key pair for a phone.
//
// Both functions are reentrant. On failure they write a one-line reason
// (no trailing newline) to `err` when `err` is not null and `errlen` is not 0.
#pragma once

#include <stddef.h>
#include <stdint.h>

enum {
    IDENTITY_SIZE = 128,      // identity bytes, also the key size in bytes
    IDENTITY_KEY_BITS = 1024, // size of the keys identity_keygen makes
};

// Decrypts `cipher` (raw RSA, no padding) with the private key in the PEM file
// `private_key_path` and stores the 128 plain bytes in `identity`. The key
// must be a 1024-bit RSA key and `cipher_len` must be 128. Returns 0, or -1
// with a reason in `err`.
[[nodiscard]] int identity_answer(const char *private_key_path, const uint8_t *cipher,
                                  size_t cipher_len, uint8_t identity[IDENTITY_SIZE], char *err,
                                  size_t errlen);

// Makes a 1024-bit RSA key pair (public exponent 65537) and writes, in `dir`
// (created with mode 0700 when missing): "wex_identity.key" (the private key
// in PEM, mode 0600), "wex_pub.key" (the public key in PEM as "PUBLIC KEY",
// mode 0644) and "wexversion" ("1\n", mode 0644). Existing files are replaced
// whole; each file appears complete or not at all. Returns 0, or -1 with a
// reason in `err`.
[[nodiscard]] int identity_keygen(const char *dir, char *err, size_t errlen);
