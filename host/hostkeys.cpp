/*
 * Makes, loads and uses the 2048-bit RSA host keys through OpenSSL. hostkeys_generate creates a
 * key, writes the private key as PEM and writes a public line. hostkeys_public_line builds that
 * line: hostkeys_record_of turns the key into a record of modulus words, Montgomery constants and
 * exponent, rsa_key_record_encode and base64 encode it, and a user@host comment follows.
 * hostkeys_load reads a PEM key back, and hostkeys_sign_token signs a device token with it. Steps
 * that can fail in OpenSSL clear the thread's error queue first, so openssl_reason reports the
 * error of that step.
 */
#include "hostkeys.h"

#include <errno.h>
#include <fcntl.h>
#include <pwd.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include "base64.h"
#include "host_util.h"
#include "packet_format.h"

// The oldest OpenSSL error on this thread as text (the queue is emptied).
static const char *openssl_reason(char *buffer, size_t size) {
    // ERR_get_error takes the oldest code. Clearing drops any later ones, so a later call does not
    // report them.
    unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) return "unknown OpenSSL error";
    ERR_error_string_n(code, buffer, size);
    return buffer;
}

static bool is_rsa_2048(EVP_PKEY *key) {
    // The record holds exactly RSA_KEY_WORDS words and the signature is RSA_SIGNATURE_SIZE bytes,
    // so keys of any other type or size are refused.
    return EVP_PKEY_is_a(key, "RSA") && EVP_PKEY_get_bits(key) == HOSTKEY_BITS;
}

// Copies a non-negative number below 2^2048 into 64 little-endian words.
static bool to_words(const BIGNUM *value, uint32_t words[RSA_KEY_WORDS]) {
    uint8_t bytes[RSA_KEY_WORDS * 4];
    // BN_bn2lebinpad returns the padded length (256) when the value fits and -1 when it does not,
    // so a wider value fails here instead of being cut.
    if (BN_bn2lebinpad(value, bytes, sizeof(bytes)) != (int)sizeof(bytes)) return false;
    for (int i = 0; i < RSA_KEY_WORDS; i++)
        words[i] = get_le32(bytes + 4 * i);
    return true;
}

int hostkeys_record_of(EVP_PKEY *key, RSAKeyRecord *record, char *err, size_t errlen) {
    if (!is_rsa_2048(key)) {
        host_util_set_error(err, errlen, "not a %d-bit RSA key", HOSTKEY_BITS);
        return -1;
    }
    BIGNUM *n = nullptr, *e = nullptr;
    BIGNUM *word_base = BN_new(), *inverse = BN_new(), *rr = BN_new();
    BN_CTX *ctx = BN_CTX_new();
    // EVP_PKEY_get_bn_param allocates n and e, and they are owned here. BN_free accepts the nulls
    // left by an early failure, so the single cleanup below serves every path.
    bool ok = word_base && inverse && rr && ctx &&
              EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_N, &n) == 1 &&
              EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_E, &e) == 1;
    // n0_inverse = -n^-1 mod 2^32; the modulus is odd, so the inverse exists.
    ok = ok && BN_set_bit(word_base, 32) == 1 &&
         BN_mod_inverse(inverse, n, word_base, ctx) != nullptr &&
         BN_sub(inverse, word_base, inverse) == 1;
    // r_squared = (2^2048)^2 mod n.
    ok = ok && BN_set_bit(rr, 2 * HOSTKEY_BITS) == 1 && BN_mod(rr, rr, n, ctx) == 1;
    // The exponent must fit the record's 32-bit field; 65537 needs 17 bits. n and r_squared are
    // both below 2^2048, so they fill the 64 words.
    ok = ok && BN_num_bits(e) <= 32 && to_words(n, record->modulus) &&
         to_words(rr, record->r_squared);
    if (ok) {
        // The scalar fields are set only after both word arrays were written.
        record->word_count = RSA_KEY_WORDS;
        record->n0_inverse = (uint32_t)BN_get_word(inverse);
        record->exponent = (uint32_t)BN_get_word(e);
    } else {
        char reason[256];
        host_util_set_error(err, errlen, "cannot read the public key: %s",
                            openssl_reason(reason, sizeof(reason)));
    }
    BN_free(n);
    BN_free(e);
    BN_free(word_base);
    BN_free(inverse);
    BN_free(rr);
    BN_CTX_free(ctx);
    return ok ? 0 : -1;
}

// "user@host" of the person making the key.
static void key_comment(char *out, size_t cap) {
    // USER is tried first. The password entry covers sessions that lack USER.
    const char *user = getenv("USER");
    if (user == nullptr || user[0] == 0) {
        const passwd *pw = getpwuid(getuid());
        user = pw != nullptr ? pw->pw_name : "unknown";
    }
    char host[256];
    if (gethostname(host, sizeof(host)) != 0 || host[0] == 0)
        snprintf(host, sizeof(host), "unknown");
    // gethostname need not terminate a name that was cut to fit the buffer, so the last byte is
    // forced to NUL.
    host[sizeof(host) - 1] = 0;
    snprintf(out, cap, "%s@%s", user, host);
}

int hostkeys_public_line(EVP_PKEY *key, char *out, size_t cap, char *err, size_t errlen) {
    RSAKeyRecord record;
    if (hostkeys_record_of(key, &record, err, errlen) != 0) return -1;
    uint8_t bytes[RSA_KEY_RECORD_SIZE];
    rsa_key_record_encode(&record, bytes);
    // The 524-byte record becomes 700 base64 characters. The returned length is where the comment
    // starts.
    long length = base64_encode(bytes, sizeof(bytes), out, cap);
    if (length < 0) {
        host_util_set_error(err, errlen, "public key line does not fit");
        return -1;
    }
    char comment[320];
    key_comment(comment, sizeof(comment));
    // The comment goes after a space, in the room left after the base64 text. A result at or above
    // that room means the comment was cut.
    int n = snprintf(out + length, cap - (size_t)length, " %s", comment);
    if (n < 0 || (size_t)n >= cap - (size_t)length) {
        host_util_set_error(err, errlen, "public key line does not fit");
        return -1;
    }
    // For example, 700 base64 characters, one space and a 9-character comment give 710.
    return (int)length + n;
}

// Writes `text` to `path` through a temporary file beside it, so that the
// file appears complete or not at all.
static int write_file(const char *path, const char *text, size_t length, mode_t mode, char *err,
                      size_t errlen) {
    char temp[4096];
    // The temporary file sits in the same directory as the target, so rename can replace the
    // target in one step on the same file system.
    int n = snprintf(temp, sizeof(temp), "%s.tmp", path);
    if (n < 0 || (size_t)n >= sizeof(temp)) {
        host_util_set_error(err, errlen, "path too long: %s", path);
        return -1;
    }
    int fd = open(temp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) {
        host_util_set_error(err, errlen, "cannot create %s: %s", temp, strerror(errno));
        return -1;
    }
    size_t done = 0;
    // fchmod sets the exact mode, because the umask can narrow the mode given to open.
    bool ok = fchmod(fd, mode) == 0;
    while (ok && done < length) {
        ssize_t w = write(fd, text + done, length - done);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0)
            ok = false;
        else
            done += (size_t)w;
    }
    // errno is saved before close can change it. A close failure is reported only if the writes
    // themselves went well.
    int saved = errno;
    if (close(fd) != 0 && ok) {
        ok = false;
        saved = errno;
    }
    // The old file stays in place until everything was written and closed.
    if (ok && rename(temp, path) != 0) {
        host_util_set_error(err, errlen, "cannot rename %s to %s: %s", temp, path, strerror(errno));
        unlink(temp);
        return -1;
    }
    if (!ok) {
        host_util_set_error(err, errlen, "cannot write %s: %s", temp, strerror(saved));
        unlink(temp);
        return -1;
    }
    return 0;
}

int hostkeys_generate(const char *path, char *err, size_t errlen) {
    char pub_path[4096];
    // The .pub name is checked before a key is generated, so a path that is too long costs no key
    // generation.
    int n = snprintf(pub_path, sizeof(pub_path), "%s.pub", path);
    if (n < 0 || (size_t)n >= sizeof(pub_path)) {
        host_util_set_error(err, errlen, "path too long: %s", path);
        return -1;
    }
    char reason[256];
    // Clearing first keeps older queued errors from being reported as this failure.
    ERR_clear_error();
    EVP_PKEY *key = EVP_RSA_gen(HOSTKEY_BITS);
    if (key == nullptr) {
        host_util_set_error(err, errlen, "cannot make a key: %s",
                            openssl_reason(reason, sizeof(reason)));
        return -1;
    }
    char line[HOSTKEY_PUBLIC_LINE_MAX + 1];
    int length = hostkeys_public_line(key, line, sizeof(line) - 1, err, errlen);
    BIO *pem = BIO_new(BIO_s_mem());
    bool encoded = length > 0 && pem != nullptr &&
                   PEM_write_bio_PrivateKey(pem, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
    // After both encodings the key is no longer needed; the rest works on the line and the PEM
    // text.
    EVP_PKEY_free(key);
    if (!encoded) {
        // A failed public line has already written its own reason, so only a PEM failure is
        // described here.
        if (length > 0)
            host_util_set_error(err, errlen, "cannot encode the key: %s",
                                openssl_reason(reason, sizeof(reason)));
        BIO_free(pem);
        return -1;
    }
    // The line feed takes the place of the NUL that snprintf left after the comment. The file gets
    // the line and its line feed, but no NUL.
    line[length++] = '\n';
    char *pem_text = nullptr;
    // pem_text points into the BIO's own buffer, so pem is freed only after both writes.
    long pem_length = BIO_get_mem_data(pem, &pem_text);
    int result = write_file(path, pem_text, (size_t)pem_length, 0600, err, errlen);
    // The public file is written only after the private file was replaced.
    if (result == 0) result = write_file(pub_path, line, (size_t)length, 0644, err, errlen);
    BIO_free(pem);
    return result;
}

// Never asks for a passphrase: keys are stored in the clear.
static int no_passphrase(char *, int, int, void *) {
    return 0;
}

EVP_PKEY *hostkeys_load(const char *path, char *err, size_t errlen) {
    FILE *file = fopen(path, "re");
    if (file == nullptr) {
        host_util_set_error(err, errlen, "cannot open %s: %s", path, strerror(errno));
        return nullptr;
    }
    ERR_clear_error();
    EVP_PKEY *key = PEM_read_PrivateKey(file, nullptr, no_passphrase, nullptr);
    fclose(file);
    if (key == nullptr) {
        char reason[256];
        host_util_set_error(err, errlen, "%s holds no private key: %s", path,
                            openssl_reason(reason, sizeof(reason)));
        return nullptr;
    }
    // A key of another type or size is freed here, so the caller gets either a 2048-bit RSA key or
    // null.
    if (!is_rsa_2048(key)) {
        host_util_set_error(err, errlen, "%s is not a %d-bit RSA key", path, HOSTKEY_BITS);
        EVP_PKEY_free(key);
        return nullptr;
    }
    return key;
}

int hostkeys_sign_token(EVP_PKEY *key, const uint8_t *token, size_t token_len,
                        uint8_t signature[RSA_SIGNATURE_SIZE], char *err, size_t errlen) {
    // A token of any other length cannot stand in for a 20-byte SHA-1 digest.
    if (token_len != RSA_DIGEST_SIZE) {
        host_util_set_error(err, errlen, "a token has %d bytes, not %zu", RSA_DIGEST_SIZE,
                            token_len);
        return -1;
    }
    if (!is_rsa_2048(key)) {
        host_util_set_error(err, errlen, "not a %d-bit RSA key", HOSTKEY_BITS);
        return -1;
    }
    ERR_clear_error();
    // length starts as the capacity of signature. EVP_PKEY_sign replaces it with the size written,
    // and anything other than 256 counts as a failure.
    size_t length = RSA_SIGNATURE_SIZE;
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr);
    // The token takes the place of a SHA-1 digest in the signed block.
    bool ok = ctx != nullptr && EVP_PKEY_sign_init(ctx) > 0 &&
              EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) > 0 &&
              EVP_PKEY_CTX_set_signature_md(ctx, EVP_sha1()) > 0 &&
              EVP_PKEY_sign(ctx, signature, &length, token, token_len) > 0 &&
              length == RSA_SIGNATURE_SIZE;
    // The context is freed on every path; EVP_PKEY_CTX_free accepts the null left when creation
    // failed.
    EVP_PKEY_CTX_free(ctx);
    if (!ok) {
        char reason[256];
        host_util_set_error(err, errlen, "cannot sign: %s", openssl_reason(reason, sizeof(reason)));
        return -1;
    }
    return 0;
}
