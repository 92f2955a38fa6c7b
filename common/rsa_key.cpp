#include "rsa_key.h"

#include <string.h>

#include <openssl/sha.h>

#include "base64.h"
#include "packet_format.h"

void rsa_key_record_decode(const uint8_t in[RSA_KEY_RECORD_SIZE], RSAKeyRecord *key) {
    key->word_count = get_le32(in);
    key->n0_inverse = get_le32(in + 4);
    for (int i = 0; i < RSA_KEY_WORDS; i++) {
        key->modulus[i] = get_le32(in + 8 + 4 * i);
        key->r_squared[i] = get_le32(in + 264 + 4 * i);
    }
    key->exponent = get_le32(in + 520);
}

void rsa_key_record_encode(const RSAKeyRecord *key, uint8_t out[RSA_KEY_RECORD_SIZE]) {
    put_le32(out, key->word_count);
    put_le32(out + 4, key->n0_inverse);
    for (int i = 0; i < RSA_KEY_WORDS; i++) {
        put_le32(out + 8 + 4 * i, key->modulus[i]);
        put_le32(out + 264 + 4 * i, key->r_squared[i]);
    }
    put_le32(out + 520, key->exponent);
}

int rsa_key_line_decode(const char *line, size_t len, RSAKeyRecord *key) {
    size_t cut = 0;
    while (cut < len && line[cut] != ' ' && line[cut] != '\t')
        cut++;
    uint8_t buffer[RSA_KEY_DECODE_BUFFER];
    int n = base64_decode(line, cut, buffer, sizeof(buffer));
    if (n == RSA_KEY_RECORD_SIZE) rsa_key_record_decode(buffer, key);
    return n;
}

// The signed block up to its digest: PKCS#1 v1.5 type 1 padding and the
// DER header of a SHA-1 DigestInfo.
enum {
    BLOCK_PREFIX_SIZE = RSA_SIGNATURE_SIZE - RSA_DIGEST_SIZE,
    PADDING_FF_BYTES = 218,
};
static const uint8_t DIGEST_INFO_SHA1[] = {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2B, 0x0E,
                                           0x03, 0x02, 0x1A, 0x05, 0x00, 0x04, 0x14};
static_assert(2 + PADDING_FF_BYTES + 1 + sizeof(DIGEST_INFO_SHA1) == BLOCK_PREFIX_SIZE);

// SHA-1 of the prefix followed by 20 zero bytes: what a good block hashes to
// once the expected digest is XORed out of its last 20 bytes.
static const uint8_t ZEROED_BLOCK_SHA1[RSA_DIGEST_SIZE] = {0xDC, 0xBD, 0xBE, 0x42, 0xD5, 0xF5, 0xA7,
                                                           0x2E, 0x6E, 0xFC, 0xF5, 0x5D, 0xAF, 0x9D,
                                                           0xEA, 0x68, 0x7C, 0xFB, 0xF1, 0x67};

// c -= n, modulo 2^2048.
static void subtract_modulus(const RSAKeyRecord *key, uint32_t *c) {
    int64_t borrow = 0;
    for (int i = 0; i < RSA_KEY_WORDS; i++) {
        borrow += (int64_t)c[i] - key->modulus[i];
        c[i] = (uint32_t)borrow;
        borrow >>= 32; // arithmetic shift: 0 or -1
    }
}

// 1 when c >= n.
static bool at_least_modulus(const RSAKeyRecord *key, const uint32_t *c) {
    for (int i = RSA_KEY_WORDS - 1; i >= 0; i--) {
        if (c[i] != key->modulus[i]) return c[i] > key->modulus[i];
    }
    return true;
}

// c = x * y * R^-1 mod n (up to one extra n), word by word. `c` must not
// alias `x` or `y`.
static void montgomery_multiply(const RSAKeyRecord *key, uint32_t *c, const uint32_t *x,
                                const uint32_t *y) {
    const uint32_t *n = key->modulus;
    memset(c, 0, RSA_KEY_WORDS * sizeof(uint32_t));
    for (int i = 0; i < RSA_KEY_WORDS; i++) {
        uint64_t xi = x[i];
        uint64_t t = xi * y[0] + c[0];
        uint32_t m = (uint32_t)t * key->n0_inverse;
        uint64_t u = (uint64_t)m * n[0] + (uint32_t)t;
        for (int j = 1; j < RSA_KEY_WORDS; j++) {
            t = (t >> 32) + xi * y[j] + c[j];
            u = (u >> 32) + (uint64_t)m * n[j] + (uint32_t)t;
            c[j - 1] = (uint32_t)u;
        }
        t = (t >> 32) + (u >> 32);
        c[RSA_KEY_WORDS - 1] = (uint32_t)t;
        if (t >> 32) subtract_modulus(key, c);
    }
}

// m = a^exponent mod n for the two supported exponents; `a` and `m` are
// little-endian word arrays.
static void modular_power(const RSAKeyRecord *key, const uint32_t *a, uint32_t *m) {
    uint32_t ar[RSA_KEY_WORDS];
    uint32_t s[RSA_KEY_WORDS];
    montgomery_multiply(key, ar, a, key->r_squared); // a * R
    if (key->exponent == 3) {
        montgomery_multiply(key, s, ar, ar); // a^2 * R
        montgomery_multiply(key, m, s, a);   // a^3
    } else {
        for (int i = 0; i < 8; i++) {
            montgomery_multiply(key, s, ar, ar);
            montgomery_multiply(key, ar, s, s);
        }                                   // a^65536 * R
        montgomery_multiply(key, m, ar, a); // a^65537
    }
    if (at_least_modulus(key, m)) subtract_modulus(key, m);
}

static bool block_prefix_ok(const uint8_t *block) {
    if (block[0] != 0x00 || block[1] != 0x01) return false;
    for (int i = 2; i < 2 + PADDING_FF_BYTES; i++) {
        if (block[i] != 0xFF) return false;
    }
    if (block[2 + PADDING_FF_BYTES] != 0x00) return false;
    return memcmp(block + 3 + PADDING_FF_BYTES, DIGEST_INFO_SHA1, sizeof(DIGEST_INFO_SHA1)) == 0;
}

int rsa_verify(const RSAKeyRecord *key, const uint8_t *signature, size_t length,
               const uint8_t digest[RSA_DIGEST_SIZE]) {
    if (key->word_count != RSA_KEY_WORDS || length != RSA_SIGNATURE_SIZE) return 0;
    if (key->exponent != 3 && key->exponent != 65537) return 0;

    // The signature is a big-endian number; the arithmetic wants words,
    // least significant first.
    uint32_t a[RSA_KEY_WORDS];
    for (int i = 0; i < RSA_KEY_WORDS; i++) {
        const uint8_t *p = signature + RSA_SIGNATURE_SIZE - 4 * (i + 1);
        a[i] = (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
    }
    uint32_t m[RSA_KEY_WORDS];
    modular_power(key, a, m);

    uint8_t block[RSA_SIGNATURE_SIZE];
    for (int i = 0; i < RSA_KEY_WORDS; i++) {
        uint8_t *p = block + RSA_SIGNATURE_SIZE - 4 * (i + 1);
        p[0] = (uint8_t)(m[i] >> 24);
        p[1] = (uint8_t)(m[i] >> 16);
        p[2] = (uint8_t)(m[i] >> 8);
        p[3] = (uint8_t)m[i];
    }

    if (key->exponent == 3) {
        return block_prefix_ok(block) &&
               memcmp(block + BLOCK_PREFIX_SIZE, digest, RSA_DIGEST_SIZE) == 0;
    }
    // With the expected digest XORed out, a good block is the prefix and 20
    // zero bytes, whose SHA-1 is known: one hash compares all 256 bytes.
    for (int i = 0; i < RSA_DIGEST_SIZE; i++)
        block[BLOCK_PREFIX_SIZE + i] ^= digest[i];
    uint8_t hash[SHA_DIGEST_LENGTH];
    SHA1(block, sizeof(block), hash);
    return memcmp(hash, ZEROED_BLOCK_SHA1, RSA_DIGEST_SIZE) == 0;
}
