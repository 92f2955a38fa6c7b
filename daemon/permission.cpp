#include "permission.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include "zoro_log.h"
#include "zoro_logger.h"

enum {
    ROOT_MAX = 1024,
    PATH_BUF = ROOT_MAX + 32,
    KEY_FILE_UID = 1000, // the platform's "system" user and group
    KEY_FILE_GID = 1000,
    KEY_FILE_MODE = 0660,
};

static const char DEFAULT_DATA_ROOT[] = "/data/system";
static const char DEFAULT_SYSTEM_ROOT[] = "/system/etc";
static const char KEY_NAME[] = "wex_pub.key";
static const char VERSION_NAME[] = "wexversion";

static char data_root[ROOT_MAX] = "/data/system";
static char system_root[ROOT_MAX] = "/system/etc";

struct key_paths {
    char data_version[PATH_BUF];
    char data_key[PATH_BUF];
    char system_version[PATH_BUF];
    char system_key[PATH_BUF];
};

static void key_paths_build(key_paths *p) {
    snprintf(p->data_version, sizeof(p->data_version), "%s/%s", data_root, VERSION_NAME);
    snprintf(p->data_key, sizeof(p->data_key), "%s/%s", data_root, KEY_NAME);
    snprintf(p->system_version, sizeof(p->system_version), "%s/%s", system_root, VERSION_NAME);
    snprintf(p->system_key, sizeof(p->system_key), "%s/%s", system_root, KEY_NAME);
}

static void set_root(char *root, const char *value, const char *fallback) {
    if (!value) value = fallback;
    size_t length = strlen(value);
    if (length >= ROOT_MAX) return;
    memcpy(root, value, length + 1);
}

void permission_set_roots(const char *data_dir, const char *system_dir) {
    set_root(data_root, data_dir, DEFAULT_DATA_ROOT);
    set_root(system_root, system_dir, DEFAULT_SYSTEM_ROOT);
}

int generate_permission_identity(uint8_t **identity) {
    *identity = nullptr;
    uint8_t *buffer = (uint8_t *)calloc(PERMISSION_IDENTITY_SIZE, 1);
    if (!buffer) {
        LOG_ERROR("no memory");
        return -1;
    }
    int result = RAND_bytes(buffer, PERMISSION_IDENTITY_SIZE);
    if (result <= 0) {
        LOG_ERROR(" Generate Random bytes failed!");
        ERR_clear_error();
        free(buffer);
        return result;
    }
    // A leading 0x01 keeps the identity, read as a big-endian number, below
    // any 1024-bit modulus, which raw encryption requires.
    buffer[0] = 0x01;
    buffer[PERMISSION_IDENTITY_SIZE - 1] = 0x01;
    *identity = buffer;
    return result;
}

static bool file_exists(const char *path) {
    struct stat st;
    return stat(path, &st) == 0;
}

// True when both version files hold a number and the data one is lower.
static bool data_version_is_older(const key_paths *p) {
    FILE *system_version = fopen(p->system_version, "re");
    if (!system_version) return false;
    FILE *data_version = fopen(p->data_version, "re");
    if (!data_version) {
        fclose(system_version);
        return false;
    }
    int system_number = 0;
    int data_number = 0;
    bool older = fscanf(system_version, "%d", &system_number) == 1 &&
                 fscanf(data_version, "%d", &data_number) == 1 && data_number < system_number;
    fclose(data_version);
    fclose(system_version);
    return older;
}

// Creates a data copy for writing. The file is new (the old copy was just
// removed) and never readable by others, not even for a moment.
static FILE *create_data_copy(const char *path) {
    int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, KEY_FILE_MODE);
    if (fd < 0) return nullptr;
    FILE *file = fdopen(fd, "w");
    if (!file) {
        int saved = errno;
        close(fd);
        errno = saved;
    }
    return file;
}

// Copies `from` to `to` byte by byte. Returns 0, or -1 on a read or write
// error.
static int copy_bytes(FILE *from, FILE *to) {
    int c;
    while ((c = fgetc(from)) != EOF) {
        if (fputc(c, to) == EOF) return -1;
    }
    return ferror(from) ? -1 : 0;
}

static void hand_to_system(const char *path) {
    if (chown(path, KEY_FILE_UID, KEY_FILE_GID) != 0) LOG_ERROR("chown %s failed", path);
    if (chmod(path, KEY_FILE_MODE) != 0) LOG_ERROR("chmod %s failed", path);
}

static int refresh_key_files(const key_paths *p) {
    unlink(p->data_version);
    unlink(p->data_key);

    // Opened in this order: system version, data version, system key, data key.
    FILE *files[4] = {};
    files[0] = fopen(p->system_version, "re");
    if (files[0]) files[1] = create_data_copy(p->data_version);
    if (files[1]) files[2] = fopen(p->system_key, "re");
    if (files[2]) files[3] = create_data_copy(p->data_key);
    if (!files[3]) {
        int saved = errno;
        for (FILE *file : files) {
            if (file) fclose(file);
        }
        errno = saved;
        return -1;
    }

    bool copied = copy_bytes(files[0], files[1]) == 0 && copy_bytes(files[2], files[3]) == 0;
    int saved = errno;
    fclose(files[0]);
    fclose(files[2]);
    // A data copy is complete only once its buffered bytes have been written.
    if (fclose(files[1]) != 0 && copied) {
        copied = false;
        saved = errno;
    }
    if (fclose(files[3]) != 0 && copied) {
        copied = false;
        saved = errno;
    }
    if (!copied) {
        // Leave no partial copy behind, so that the next check refreshes again.
        unlink(p->data_version);
        unlink(p->data_key);
        errno = saved;
        return -1;
    }

    hand_to_system(p->data_version);
    hand_to_system(p->data_key);
    return 0;
}

int check_key_files(void) {
    key_paths paths;
    key_paths_build(&paths);

    if (file_exists(paths.data_version) && file_exists(paths.data_key) &&
        !data_version_is_older(&paths))
        return 0;
    return refresh_key_files(&paths);
}

int encrypt_identity(const uint8_t *identity, uint8_t **cipher) {
    *cipher = nullptr;
    if (check_key_files() == -1) {
        LOG_ERROR(" Check key file error!");
        return -1;
    }

    key_paths paths;
    key_paths_build(&paths);
    FILE *file = fopen(paths.data_key, "re");
    if (!file) {
        LOG_ERROR(" Open key file error!");
        return -1;
    }

    // The queue is per thread; errors left by earlier calls must not be
    // taken for this call's.
    ERR_clear_error();
    EVP_PKEY *key = PEM_read_PUBKEY(file, nullptr, nullptr, nullptr);
    if (!key || !EVP_PKEY_is_a(key, "RSA")) {
        LOG_ERROR(" Read public key from bio error!");
        ERR_clear_error();
        EVP_PKEY_free(key);
        fclose(file);
        return -1;
    }

    int size = EVP_PKEY_get_size(key);
    uint8_t *out = size > 0 ? (uint8_t *)calloc((size_t)size, 1) : nullptr;
    if (!out) {
        LOG_ERROR("no memory");
        EVP_PKEY_free(key);
        fclose(file);
        return -1;
    }

    // Raw RSA needs the input to be exactly as long as the key, so any key
    // but a 1024-bit one fails here.
    ERR_clear_error();
    size_t out_length = (size_t)size;
    EVP_PKEY_CTX *context = EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr);
    bool encrypted =
        context && EVP_PKEY_encrypt_init(context) > 0 &&
        EVP_PKEY_CTX_set_rsa_padding(context, RSA_NO_PADDING) > 0 &&
        EVP_PKEY_encrypt(context, out, &out_length, identity, PERMISSION_IDENTITY_SIZE) > 0;
    EVP_PKEY_CTX_free(context);
    if (!encrypted) {
        // Report where OpenSSL failed: the first error queued by this call.
        const char *source = "";
        int line = 0;
        if (ERR_peek_error_all(&source, &line, nullptr, nullptr, nullptr) == 0 || !source) {
            source = "";
            line = 0;
        }
        LOG_ERROR(" Encrypt error! %s:%d", source, line);
        ERR_clear_error();
        logger_flush();
        free(out);
        EVP_PKEY_free(key);
        fclose(file);
        return -1;
    }

    EVP_PKEY_free(key);
    fclose(file);
    *cipher = out;
    return (int)out_length;
}
