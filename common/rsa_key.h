// The 524-byte RSA public key record that key files hold, one per line in
// base64, and the check of a signature against it.
//
// Record layout, all words 32-bit little-endian:
//   0    word_count   modulus size in words; 64 for the 2048-bit keys in use
//   4    n0_inverse   -n^-1 mod 2^32
//   8    modulus      n, 64 words, least significant word first
//   264  r_squared    R^2 mod n with R = 2^2048, same order
//   520  exponent     3 or 65537
// The record is decoded and encoded field by field, never cast onto a buffer.
//
// A key file line is the record's base64 text, optionally followed by a
// space or tab and any comment ("QAAAAB...= user@host").
#pragma once

#include <stddef.h>
#include <stdint.h>

enum {
    RSA_KEY_WORDS = 64,        // words of a 2048-bit modulus
    RSA_KEY_RECORD_SIZE = 524, // bytes of an encoded record
    // Room a key line decodes into: a few bytes more than a record, so that
    // a slightly longer text reports its real length rather than an overflow.
    RSA_KEY_DECODE_BUFFER = 528,
    RSA_SIGNATURE_SIZE = 256, // bytes of a signature made with such a key
    RSA_DIGEST_SIZE = 20,     // SHA-1 digest, which the signed block carries
};

struct RSAKeyRecord {
    uint32_t word_count;
    uint32_t n0_inverse;
    uint32_t modulus[RSA_KEY_WORDS];
    uint32_t r_squared[RSA_KEY_WORDS];
    uint32_t exponent;
};

// Reads an encoded record. Every field is taken as it stands; whether the
// key is usable is for the caller (word_count) and rsa_verify to judge.
void rsa_key_record_decode(const uint8_t in[RSA_KEY_RECORD_SIZE], RSAKeyRecord *key);

// Writes `key` as 524 bytes.
void rsa_key_record_encode(const RSAKeyRecord *key, uint8_t out[RSA_KEY_RECORD_SIZE]);

// Decodes one key file line: the text is cut at its first space or tab (the
// rest is a comment) and the part before it, line end included, goes to the
// base64 decoder, which skips white space and decodes at most
// RSA_KEY_DECODE_BUFFER bytes. Returns the decoder's result: the number of
// bytes (RSA_KEY_RECORD_SIZE for a record, which is then stored in `key`), or
// -1 for text that is not base64 or decodes to more than the buffer holds.
// Only the first `len` bytes of `line` are read.
[[nodiscard]] int rsa_key_line_decode(const char *line, size_t len, RSAKeyRecord *key);

// Checks a PKCS#1 v1.5 signature with SHA-1 made by the private half of `key`
// over a block whose digest slot holds the 20 bytes of `digest`. The key must
// have 64 words and the exponent 3 or 65537, and `length` must be exactly 256.
// Returns 1 when the signature is good, else 0. Allocates nothing; any thread.
[[nodiscard]] int rsa_verify(const RSAKeyRecord *key, const uint8_t *signature, size_t length,
                             const uint8_t digest[RSA_DIGEST_SIZE]);
