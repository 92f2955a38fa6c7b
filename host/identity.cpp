/*
 * Answers a phone's identity challenge and makes the key pairs it relies on, all through OpenSSL.
 * identity_answer loads a 1024-bit RSA private key from a PEM file and decrypts the 128-byte
 * challenge with raw RSA, returning the plain bytes. identity_keygen creates the directory and
 * generates a key with generate_key. It then encodes the private key, the public key and a version
 * marker into memory BIOs held in key_file records. Each one is written to a hidden temporary file
 * by write_temp, and only after all three are written are they renamed into place.
 */
#include "identity.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include "host_util.h"

// The reason of the first queued OpenSSL error, or "unknown error"; empties
// the queue.
static const char *openssl_reason(char *buf, size_t size) {
    unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) return "unknown error";
    ERR_error_string_n(code, buf, size);
    return buf;
}

// Identity keys are never protected by a passphrase; refusing one keeps
// OpenSSL from prompting on the terminal.
static int no_passphrase(char *, int, int, void *) {
    return -1;
}

int identity_answer(const char *private_key_path, const uint8_t *cipher, size_t cipher_len,
                    uint8_t identity[IDENTITY_SIZE], char *err, size_t errlen) {
    char reason[256];
    // A null cipher gets the same message as a wrong length.
    if (!cipher || cipher_len != IDENTITY_SIZE) {
        host_util_set_error(err, errlen, "identity challenge is %zu bytes, expected %d", cipher_len,
                            IDENTITY_SIZE);
        return -1;
    }
    FILE *file = fopen(private_key_path, "re");
    if (!file) {
        host_util_set_error(err, errlen, "cannot open identity key %s: %s", private_key_path,
                            strerror(errno));
        return -1;
    }
    ERR_clear_error();
    EVP_PKEY *key = PEM_read_PrivateKey(file, nullptr, no_passphrase, nullptr);
    fclose(file);
    if (!key) {
        host_util_set_error(err, errlen, "cannot read a private key from %s: %s", private_key_path,
                            openssl_reason(reason, sizeof(reason)));
        return -1;
    }
    // Raw decryption needs a modulus of exactly 128 bytes, the size of cipher.
    if (!EVP_PKEY_is_a(key, "RSA") || EVP_PKEY_get_bits(key) != IDENTITY_KEY_BITS) {
        host_util_set_error(err, errlen, "identity key %s is not a %d-bit RSA key",
                            private_key_path, IDENTITY_KEY_BITS);
        EVP_PKEY_free(key);
        return -1;
    }

    uint8_t plain[IDENTITY_SIZE];
    size_t plain_length = sizeof(plain);
    EVP_PKEY_CTX *context = EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr);
    // With RSA_NO_PADDING the whole 128-byte block is the message. The output is as long as the
    // modulus, and no padding is checked or removed.
    bool decrypted = context && EVP_PKEY_decrypt_init(context) > 0 &&
                     EVP_PKEY_CTX_set_rsa_padding(context, RSA_NO_PADDING) > 0 &&
                     EVP_PKEY_decrypt(context, plain, &plain_length, cipher, cipher_len) > 0 &&
                     plain_length == IDENTITY_SIZE;
    // The context and key are freed before the result is checked, so neither path below holds
    // OpenSSL objects.
    EVP_PKEY_CTX_free(context);
    EVP_PKEY_free(key);
    if (!decrypted) {
        host_util_set_error(err, errlen, "cannot decrypt the identity challenge: %s",
                            openssl_reason(reason, sizeof(reason)));
        return -1;
    }
    // identity is written only from a complete decryption, so a failed call leaves it unchanged.
    memcpy(identity, plain, IDENTITY_SIZE);
    return 0;
}

static EVP_PKEY *generate_key(char *err, size_t errlen) {
    char reason[256];
    ERR_clear_error();
    EVP_PKEY *key = nullptr;
    EVP_PKEY_CTX *context = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
    BIGNUM *exponent = BN_new();
    // RSA_F4 is 65537. The chain stops at the first failing step, and key stays null unless
    // EVP_PKEY_generate succeeded.
    bool made = context && exponent && BN_set_word(exponent, RSA_F4) == 1 &&
                EVP_PKEY_keygen_init(context) > 0 &&
                EVP_PKEY_CTX_set_rsa_keygen_bits(context, IDENTITY_KEY_BITS) > 0 &&
                EVP_PKEY_CTX_set1_rsa_keygen_pubexp(context, exponent) > 0 &&
                EVP_PKEY_generate(context, &key) > 0;
    BN_free(exponent);
    EVP_PKEY_CTX_free(context);
    if (!made) {
        host_util_set_error(err, errlen, "cannot generate an RSA key: %s",
                            openssl_reason(reason, sizeof(reason)));
        // EVP_PKEY_free accepts the null key of an early failure.
        EVP_PKEY_free(key);
        return nullptr;
    }
    return key;
}

// One output file of identity_keygen. It holds the final and temporary paths, the mode, the
// content, and whether the temporary file exists and so must be removed after a failure.
struct key_file {
    const char *name;
    mode_t mode;
    BIO *text = nullptr; // memory BIO holding the content
    char path[PATH_MAX] = {};
    char temp_path[PATH_MAX] = {};
    bool temp_written = false;
};

// Writes the file's content to its temporary path with the file's mode.
static int write_temp(key_file *f, char *err, size_t errlen) {
    char *data = nullptr;
    long length = BIO_get_mem_data(f->text, &data);
    // O_NOFOLLOW makes open fail when the temporary path is a symbolic link. O_TRUNC reuses a
    // temporary file left by an earlier run.
    int fd = open(f->temp_path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, f->mode);
    if (fd < 0) {
        host_util_set_error(err, errlen, "cannot create %s: %s", f->temp_path, strerror(errno));
        return -1;
    }
    // Set as soon as the file exists, so that a later failure in any of the files removes it.
    f->temp_written = true;
    // The umask may have narrowed the mode; the file must end up with it exactly.
    int result = fchmod(fd, f->mode);
    for (long done = 0; result == 0 && done < length;) {
        ssize_t n = write(fd, data + done, (size_t)(length - done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // A zero-byte write leaves errno unset, so EIO gives the reason a value.
            if (n == 0) errno = EIO;
            result = -1;
            break;
        }
        done += n;
    }
    // The data is synced before identity_keygen renames the file into place.
    if (result == 0) result = fsync(fd);
    // errno is saved before close can overwrite it.
    int saved = errno;
    if (close(fd) != 0 && result == 0) {
        result = -1;
        saved = errno;
    }
    if (result != 0) {
        host_util_set_error(err, errlen, "cannot write %s: %s", f->temp_path, strerror(saved));
        return -1;
    }
    return 0;
}

int identity_keygen(const char *dir, char *err, size_t errlen) {
    // An existing directory is used as it is, without changing its mode.
    if (mkdir(dir, 0700) != 0 && errno != EEXIST) {
        host_util_set_error(err, errlen, "cannot create directory %s: %s", dir, strerror(errno));
        return -1;
    }

    key_file files[3] = {
        {.name = "wex_identity.key", .mode = 0600},
        {.name = "wex_pub.key", .mode = 0644},
        {.name = "wexversion", .mode = 0644},
    };
    for (key_file &f : files) {
        int n = snprintf(f.path, sizeof(f.path), "%s/%s", dir, f.name);
        // The temporary name is the final name with a dot before it and ".tmp" after it, so it is
        // always longer. When it fits, the final path fits too, which is why only m is checked.
        // For example, with dir "/d", "/d/wex_pub.key" has 14 characters and "/d/.wex_pub.key.tmp"
        // has 19.
        int m = snprintf(f.temp_path, sizeof(f.temp_path), "%s/.%s.tmp", dir, f.name);
        if (n < 0 || m < 0 || (size_t)m >= sizeof(f.temp_path)) {
            host_util_set_error(err, errlen, "directory name too long: %s", dir);
            return -1;
        }
    }

    // The key is made only after every path was checked, so a bad directory name costs no key
    // generation.
    EVP_PKEY *key = generate_key(err, errlen);
    if (!key) return -1;

    char reason[256];
    int result = 0;
    for (key_file &f : files) {
        // If one allocation fails, the later text members stay null, which BIO_free accepts in the
        // cleanup loop.
        f.text = BIO_new(BIO_s_mem());
        if (!f.text) {
            host_util_set_error(err, errlen, "out of memory");
            result = -1;
            break;
        }
    }
    if (result == 0) {
        ERR_clear_error();
        // files[0] gets the private key, files[1] the public key as "PUBLIC KEY" and files[2] the
        // version text. BIO_puts returns the two bytes it wrote.
        if (PEM_write_bio_PrivateKey(files[0].text, key, nullptr, nullptr, 0, nullptr, nullptr) !=
                1 ||
            PEM_write_bio_PUBKEY(files[1].text, key) != 1 || BIO_puts(files[2].text, "1\n") != 2) {
            host_util_set_error(err, errlen, "cannot encode the key: %s",
                                openssl_reason(reason, sizeof(reason)));
            result = -1;
        }
    }
    EVP_PKEY_free(key);

    // All three files are written aside first, so that a failure leaves an
    // earlier pair in place rather than half of a new one.
    for (key_file &f : files) {
        // After the first failure result stays nonzero, so no further temporary file is written.
        if (result == 0) result = write_temp(&f, err, errlen);
    }
    for (key_file &f : files) {
        // Renames start only after all three temporary files were written and synced.
        if (result == 0 && rename(f.temp_path, f.path) != 0) {
            host_util_set_error(err, errlen, "cannot rename %s to %s: %s", f.temp_path, f.path,
                                strerror(errno));
            result = -1;
        }
    }
    for (key_file &f : files) {
        // Temporary files are removed only on failure, but each BIO is freed in every case.
        if (result != 0 && f.temp_written) unlink(f.temp_path);
        BIO_free(f.text);
    }
    return result;
}
