/*
 * Holds the host public keys in a circular doubly linked list whose sentinel is key_list.
 * wex_extend_auth_reload_keys rebuilds it from each key file that exists, wex_extend_auth_verify
 * walks it front to back, and wex_extend_auth_init runs the reload only once.
 */
#include "wex_extend_auth.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include "rsa_key.h"
#include "zoro_log.h"

// One loaded key; the list has a sentinel head and keeps file order.
struct extend_key {
    extend_key *next;
    extend_key *prev;
    RSAKeyRecord key;
};

// The list is empty when both links point back at the sentinel, so the walks need no null checks.
static extend_key key_list = {&key_list, &key_list, {}};
static bool initialized;

static const char *const KEY_PATHS[] = {"/adb_keys"};

enum {
    KEY_LINE_MAX = 4096,
};

// Appends every valid key of the file at `path` to the list.
static void read_keys(const char *path) {
    FILE *file = fopen(path, "re");
    if (file == nullptr) {
        LOG_ERROR("Can't open '%s'\n", path);
        return;
    }
    char line[KEY_LINE_MAX];
    // fgets splits a line longer than KEY_LINE_MAX − 1 bytes into pieces, and each piece is
    // decoded on its own.
    while (fgets(line, sizeof(line), file) != nullptr) {
        extend_key *entry = static_cast<extend_key *>(calloc(1, sizeof(extend_key)));
        if (entry == nullptr) {
            LOG_ERROR("Can't malloc key\n");
            break;
        }
        int ret = rsa_key_line_decode(line, strlen(line), &entry->key);
        // An entry is kept only when the record has the full size and the expected word count. It
        // is linked in just before the sentinel, at the tail, which keeps file order.
        if (ret == RSA_KEY_RECORD_SIZE && entry->key.word_count == RSA_KEY_WORDS) {
            entry->next = &key_list;
            entry->prev = key_list.prev;
            key_list.prev->next = entry;
            key_list.prev = entry;
            continue;
        }
        if (ret == RSA_KEY_RECORD_SIZE)
            LOG_ERROR("%s: Invalid key len %d\n", path, (int)entry->key.word_count);
        else
            LOG_ERROR("%s: Invalid base64 data ret=%d\n", path, ret);
        free(entry);
    }
    fclose(file);
}

void wex_extend_auth_reload_keys() {
    // Frees from the front by next links only; the sentinel's prev is reset once the loop ends.
    while (key_list.next != &key_list) {
        extend_key *entry = key_list.next;
        key_list.next = entry->next;
        free(entry);
    }
    key_list.prev = &key_list;

    for (const char *path : KEY_PATHS) {
        struct stat st;
        // A missing file is skipped without a log line.
        if (stat(path, &st) != 0) continue;
        LOG_DEBUG("Loading keys from '%s'\n", path);
        read_keys(path);
    }
}

void wex_extend_auth_init() {
    if (initialized) return;
    initialized = true;
    wex_extend_auth_reload_keys();
}

int wex_extend_auth_verify(const uint8_t *token, const uint8_t *signature, size_t length) {
    if (length != RSA_SIGNATURE_SIZE) return 0;
    // The token stands in the signed block where a SHA-1 digest would be.
    for (extend_key *entry = key_list.next; entry != &key_list; entry = entry->next) {
        if (rsa_verify(&entry->key, signature, length, token)) return 1;
    }
    return 0;
}

size_t wex_extend_auth_generate_token(uint8_t *buffer, size_t length) {
    FILE *random = fopen("/dev/urandom", "re");
    if (random == nullptr) return 0;
    size_t n = fread(buffer, 1, length, random);
    fclose(random);
    // A short read gives 0, which send_auth_request treats as a failure.
    return n == length ? length : 0;
}
