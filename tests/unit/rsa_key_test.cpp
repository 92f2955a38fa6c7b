/*
 * Checks the RSA verifier against keys that OpenSSL generates with exponent 3 or 65537, and checks
 * the byte layout of key records and their base64 key lines. For each exponent the hostkeys
 * helpers turn a fresh key into a record and sign a random token with it. rsa_verify must accept
 * that signature at exactly RSA_SIGNATURE_SIZE bytes and refuse flipped bits, another key's record
 * and records with a changed word count or exponent. The record tests fill each word with a
 * distinct value, then check encoded offsets, the decode round trip, and how key lines with
 * trailing comments decode.
 */
#include "rsa_key.h"

#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include "base64.h"
#include "hostkeys.h"

namespace {

// A fresh 2048-bit RSA key with the public exponent `exponent`, made by
// OpenSSL.
EVP_PKEY *make_key(unsigned long exponent) {
    EVP_PKEY *key = nullptr;
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
    BIGNUM *e = BN_new();
    // The && chain stops at the first failing step, yet e and ctx are freed either way; a failure
    // only marks the test failed, and sign_random_token's ASSERT_NE stops on a null key.
    bool ok = ctx && e && BN_set_word(e, exponent) == 1 && EVP_PKEY_keygen_init(ctx) > 0 &&
              EVP_PKEY_CTX_set_rsa_keygen_bits(ctx, 2048) > 0 &&
              EVP_PKEY_CTX_set1_rsa_keygen_pubexp(ctx, e) > 0 && EVP_PKEY_generate(ctx, &key) > 0;
    BN_free(e);
    EVP_PKEY_CTX_free(ctx);
    EXPECT_TRUE(ok);
    return key;
}

struct SignedToken {
    RSAKeyRecord record;
    uint8_t token[RSA_DIGEST_SIZE];
    uint8_t signature[RSA_SIGNATURE_SIZE + 1]; // one spare byte for the 257-byte case
};

// Makes a key, its record, a random token and the key's signature of it.
void sign_random_token(unsigned long exponent, SignedToken *s) {
    EVP_PKEY *key = make_key(exponent);
    ASSERT_NE(key, nullptr);
    char err[256] = "";
    ASSERT_EQ(hostkeys_record_of(key, &s->record, err, sizeof(err)), 0) << err;
    ASSERT_EQ(RAND_bytes(s->token, sizeof(s->token)), 1);
    ASSERT_EQ(hostkeys_sign_token(key, s->token, sizeof(s->token), s->signature, err, sizeof(err)),
              0)
        << err;
    // Zeroes the spare byte so the 257-byte call in the first test reads a defined value past the
    // real signature.
    s->signature[RSA_SIGNATURE_SIZE] = 0;
    EVP_PKEY_free(key);
}

class RsaVerify : public ::testing::TestWithParam<unsigned long> {};

TEST_P(RsaVerify, AcceptsTheKeysOwnSignatureAndNothingElse) {
    SignedToken s;
    ASSERT_NO_FATAL_FAILURE(sign_random_token(GetParam(), &s));
    // The record must carry the generating exponent over unchanged.
    ASSERT_EQ(s.record.exponent, GetParam());
    EXPECT_EQ(rsa_verify(&s.record, s.signature, RSA_SIGNATURE_SIZE, s.token), 1);

    // Only 256 bytes are a signature; the key is not even tried otherwise.
    EXPECT_EQ(rsa_verify(&s.record, s.signature, RSA_SIGNATURE_SIZE - 1, s.token), 0);
    EXPECT_EQ(rsa_verify(&s.record, s.signature, RSA_SIGNATURE_SIZE + 1, s.token), 0);

    // Any changed bit of the signature or of the token breaks it: the first,
    // middle and last bytes, in the padding and in the digest.
    for (size_t at : {0, 1, 100, 235, 236, 255}) {
        uint8_t tampered[RSA_SIGNATURE_SIZE];
        memcpy(tampered, s.signature, sizeof(tampered));
        tampered[at] ^= 0x01;
        EXPECT_EQ(rsa_verify(&s.record, tampered, sizeof(tampered), s.token), 0) << at;
    }
    for (size_t at : {0, 19}) {
        uint8_t other[RSA_DIGEST_SIZE];
        memcpy(other, s.token, sizeof(other));
        other[at] ^= 0x80;
        EXPECT_EQ(rsa_verify(&s.record, s.signature, RSA_SIGNATURE_SIZE, other), 0) << at;
    }
}

TEST_P(RsaVerify, RefusesAnotherKeyAndRecordsItCannotUse) {
    SignedToken s, other;
    ASSERT_NO_FATAL_FAILURE(sign_random_token(GetParam(), &s));
    ASSERT_NO_FATAL_FAILURE(sign_random_token(GetParam(), &other));
    EXPECT_EQ(rsa_verify(&other.record, s.signature, RSA_SIGNATURE_SIZE, s.token), 0);

    RSAKeyRecord bad = s.record;
    // 32 is half of the RSA_KEY_WORDS count that a real record carries, encoded as 64 in the
    // header checked below.
    bad.word_count = 32;
    EXPECT_EQ(rsa_verify(&bad, s.signature, RSA_SIGNATURE_SIZE, s.token), 0);
    bad = s.record;
    // Swaps to the other tested exponent, then to 5, which is neither of them.
    bad.exponent = GetParam() == 3 ? 65537 : 3;
    EXPECT_EQ(rsa_verify(&bad, s.signature, RSA_SIGNATURE_SIZE, s.token), 0);
    bad.exponent = 5;
    EXPECT_EQ(rsa_verify(&bad, s.signature, RSA_SIGNATURE_SIZE, s.token), 0);
}

// Names the instances E3 and E65537.
INSTANTIATE_TEST_SUITE_P(Exponents, RsaVerify, ::testing::Values(3ul, 65537ul),
                         [](const auto &info) { return "E" + std::to_string(info.param); });

// An arbitrary record whose every word differs, so that a misplaced field
// shows.
RSAKeyRecord sample_record(uint32_t word_count) {
    RSAKeyRecord r;
    r.word_count = word_count;
    r.n0_inverse = 0xA1B2C3D4;
    for (uint32_t i = 0; i < RSA_KEY_WORDS; i++) {
        // Word i gets i in its top byte, so modulus word 63 encodes as 03 02 01 3F, and r_squared
        // word 0 as 00 00 00 80.
        r.modulus[i] = 0x01000000u * i + 0x00010203u;
        r.r_squared[i] = 0x80000000u + i;
    }
    r.exponent = 65537;
    return r;
}

// Base64 of the bytes with `tail` appended as is; an encode failure only marks the test failed.
std::string key_line(const uint8_t *bytes, size_t len, const std::string &tail) {
    char text[1024];
    EXPECT_GE(base64_encode(bytes, len, text, sizeof(text)), 0);
    return text + tail;
}

TEST(RsaKeyRecord, EncodesEveryWordLittleEndianAtItsOffset) {
    RSAKeyRecord r = sample_record(RSA_KEY_WORDS);
    uint8_t bytes[RSA_KEY_RECORD_SIZE];
    rsa_key_record_encode(&r, bytes);
    // Word count 64, n0_inverse 0xA1B2C3D4 and modulus word 0 (0x00010203), each little-endian;
    // the later offsets follow as 4 + 4 + 64*4 = 264 for r_squared and 264 + 256 = 520 for the
    // exponent.
    const uint8_t head[] = {64, 0, 0, 0, 0xD4, 0xC3, 0xB2, 0xA1, 0x03, 0x02, 0x01, 0x00};
    EXPECT_EQ(memcmp(bytes, head, sizeof(head)), 0);
    const uint8_t last_modulus[] = {0x03, 0x02, 0x01, 0x3F}; // word 63
    EXPECT_EQ(memcmp(bytes + 260, last_modulus, 4), 0);
    const uint8_t first_rr[] = {0x00, 0x00, 0x00, 0x80};
    EXPECT_EQ(memcmp(bytes + 264, first_rr, 4), 0);
    const uint8_t exponent[] = {0x01, 0x00, 0x01, 0x00};
    EXPECT_EQ(memcmp(bytes + 520, exponent, 4), 0);

    RSAKeyRecord back;
    rsa_key_record_decode(bytes, &back);
    EXPECT_EQ(memcmp(&back, &r, sizeof(r)), 0);
}

TEST(RsaKeyRecord, KeyLinesAreCutAtTheirComment) {
    RSAKeyRecord r = sample_record(RSA_KEY_WORDS);
    uint8_t bytes[RSA_KEY_RECORD_SIZE];
    rsa_key_record_encode(&r, bytes);
    // Every tail is empty or begins with whitespace, which is where decoding must stop.
    for (const std::string tail :
         {"", "\n", "\r\n", " user@host\n", "\tcomment with = and / ", " ", " not base64 !!!"}) {
        std::string line = key_line(bytes, sizeof(bytes), tail);
        RSAKeyRecord got;
        memset(&got, 0, sizeof(got));
        ASSERT_EQ(rsa_key_line_decode(line.data(), line.size(), &got), RSA_KEY_RECORD_SIZE)
            << "tail '" << tail << "'";
        EXPECT_EQ(memcmp(&got, &r, sizeof(r)), 0);
    }
}

TEST(RsaKeyRecord, KeyLinesReportWhatTheyDecodeTo) {
    uint8_t bytes[RSA_KEY_DECODE_BUFFER + 3];
    RSAKeyRecord r = sample_record(32);
    rsa_key_record_encode(&r, bytes);
    RSAKeyRecord got;

    // A whole record whose word count is wrong decodes; judging it is the
    // caller's part.
    std::string line = key_line(bytes, RSA_KEY_RECORD_SIZE, " user@host\n");
    EXPECT_EQ(rsa_key_line_decode(line.data(), line.size(), &got), RSA_KEY_RECORD_SIZE);
    EXPECT_EQ(got.word_count, 32u);

    struct {
        size_t bytes;
        int result;
    } cases[] = {{523, 523},
                 {525, 525},
                 {RSA_KEY_DECODE_BUFFER, RSA_KEY_DECODE_BUFFER},
                 {RSA_KEY_DECODE_BUFFER + 1, -1},
                 {0, 0}};
    for (const auto &c : cases) {
        line = key_line(bytes, c.bytes, " comment\n");
        EXPECT_EQ(rsa_key_line_decode(line.data(), line.size(), &got), c.result) << c.bytes;
    }
    line = key_line(bytes, RSA_KEY_RECORD_SIZE, "");
    // '*' is outside the base64 alphabet and lands inside the encoded text, with no tail to cut it
    // off.
    line[10] = '*';
    EXPECT_EQ(rsa_key_line_decode(line.data(), line.size(), &got), -1);
    // A comment glued on without a space spoils the base64.
    line = key_line(bytes, RSA_KEY_RECORD_SIZE, "user@host");
    EXPECT_EQ(rsa_key_line_decode(line.data(), line.size(), &got), -1);
}

} // namespace
