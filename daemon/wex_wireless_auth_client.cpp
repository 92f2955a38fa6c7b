#include "wex_wireless_auth_client.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "ext_commands.h"
#include "rsa_key.h"
#include "transport.h"
#include "wex.h"
#include "wex_utils.h"
#include "zoro_log.h"

enum {
    KEY_LINE_BUFFER = 4096, // longer lines are taken in pieces of this size
    KEY_FILE_MODE = 0640,
};

// The key file never grows past this size; with lines of at most one line
// buffer, that leaves room for WIRELESS_KEYS_MAX keys.
static const off_t KEY_FILE_MAX = (off_t)WIRELESS_KEYS_MAX * KEY_LINE_BUFFER;

// One trusted key: the text it was made from (a file line with its line end,
// or the text a host handed over) and the decoded record.
struct wireless_key {
    wireless_key *next;
    wireless_key *prev;
    char *text;
    RSAKeyRecord key;
};

// The list head (sentinel); its links are set by wex_wireless_auth_init.
static wireless_key key_list;
static bool key_list_ready;
static size_t key_count; // entries in key_list, at most WIRELESS_KEYS_MAX

static const char *key_file_path = WEX_WIRELESS_KEYS_PATH;

// A Transport whose host has passed the identity check and now owes the
// wireless authentication. The watch forgets it when the Transport goes
// offline or away, so that a later connection must pass the check again.
struct identified_host {
    transport_watch watch;
    Transport *transport;
    identified_host *next;
};

static identified_host *identified_hosts;

static void init_key_list() {
    if (key_list_ready) return;
    key_list.next = &key_list;
    key_list.prev = &key_list;
    key_list_ready = true;
}

void wex_wireless_auth_set_key_file_for_test(const char *path) {
    key_file_path = path != nullptr ? path : WEX_WIRELESS_KEYS_PATH;
}

size_t wex_wireless_auth_key_count_for_test() {
    init_key_list();
    return key_count;
}

// Decodes the key of one key line (`text`, `length` bytes: the base64 text
// up to its first space or tab) into `key`. Returns 0 for a usable key, or
// -1 after logging why not.
static int decode_key_text(const char *text, size_t length, RSAKeyRecord *key) {
    int decoded = rsa_key_line_decode(text, length, key);
    if (decoded == RSA_KEY_RECORD_SIZE && key->word_count == RSA_KEY_WORDS) return 0;
    errno = EINVAL;
    if (decoded == RSA_KEY_RECORD_SIZE)
        LOG_ERROR("Invalid key len %d\n", (int)key->word_count);
    else
        LOG_ERROR("Invalid base64 data ret=%d\n", decoded);
    return -1;
}

// 1 when the list holds no room for another key; logs the refusal.
static int key_list_full() {
    if (key_count < WIRELESS_KEYS_MAX) return 0;
    errno = 0;
    LOG_ERROR("wireless key list full (%d keys), key refused", (int)key_count);
    return 1;
}

int add_key_to_list(const char *text) {
    init_key_list();
    if (key_list_full()) return -1;
    wireless_key *entry = static_cast<wireless_key *>(calloc(1, sizeof(wireless_key)));
    if (entry == nullptr) {
        LOG_ERROR("Can't malloc key\n");
        return -1;
    }
    size_t length = strlen(text);
    entry->text = static_cast<char *>(calloc(1, length + 1));
    if (entry->text == nullptr) {
        LOG_ERROR("Can't malloc base64 key str memory\n");
        free(entry);
        return -1;
    }
    memcpy(entry->text, text, length);

    if (decode_key_text(text, length, &entry->key) != 0) {
        free(entry->text);
        free(entry);
        return -1;
    }
    entry->prev = key_list.prev;
    entry->next = &key_list;
    key_list.prev->next = entry;
    key_list.prev = entry;
    key_count++;
    return 0;
}

// Adds the key of every line of the key file at `path`.
static void read_keys(const char *path) {
    FILE *file = fopen(path, "re");
    if (file == nullptr) {
        LOG_ERROR("Can't open '%s'\n", path);
        return;
    }
    char line[KEY_LINE_BUFFER];
    while (fgets(line, sizeof(line), file) != nullptr) {
        // The rest of an overlong file is left unread (the refusal is logged
        // once).
        if (key_list_full()) break;
        // A line that is not a key has been logged; the others still count.
        (void)add_key_to_list(line);
    }
    fclose(file);
}

void wex_wireless_auth_reload_keys() {
    init_key_list();
    wireless_key *k = key_list.next;
    while (k != &key_list) {
        wireless_key *next = k->next;
        free(k->text);
        free(k);
        k = next;
    }
    key_list.next = &key_list;
    key_list.prev = &key_list;
    key_count = 0;

    struct stat st;
    if (stat(key_file_path, &st) == 0) {
        LOG_DEBUG("Loading wex wireless keys from '%s'\n", key_file_path);
        read_keys(key_file_path);
    }
}

void wex_wireless_auth_init() {
    static bool done;
    if (done) return;
    done = true;
    init_key_list();
    wex_wireless_auth_reload_keys();
}

int wex_wireless_auth_verify(const uint8_t *token, const uint8_t *signature, size_t length) {
    if (length != RSA_SIGNATURE_SIZE) return 0;
    init_key_list();
    for (wireless_key *k = key_list.next; k != &key_list; k = k->next) {
        if (rsa_verify(&k->key, signature, length, token)) return 1;
    }
    return 0;
}

static identified_host *find_identified(const Transport *t) {
    for (identified_host *h = identified_hosts; h != nullptr; h = h->next) {
        if (h->transport == t) return h;
    }
    return nullptr;
}

static void forget_identified(identified_host *host) {
    for (identified_host **link = &identified_hosts; *link != nullptr; link = &(*link)->next) {
        if (*link == host) {
            *link = host->next;
            break;
        }
    }
    remove_disconnect_watch(host->transport, &host->watch);
    free(host);
}

// Disconnect watch: the Transport went offline or is being removed.
static void identified_host_gone(void *context, Transport *) {
    forget_identified(static_cast<identified_host *>(context));
}

// Records that the host of `t` has passed the identity check. Returns 0, or
// -1 when it cannot be recorded (out of memory).
static int remember_identified(Transport *t) {
    if (find_identified(t) != nullptr) return 0;
    identified_host *host = static_cast<identified_host *>(calloc(1, sizeof(identified_host)));
    if (host == nullptr) return -1;
    host->transport = t;
    host->watch.callback = identified_host_gone;
    host->watch.context = host;
    add_disconnect_watch(t, &host->watch);
    host->next = identified_hosts;
    identified_hosts = host;
    return 0;
}

// Length of a key text without its line end (a key read from the file keeps
// it), so that a key handed over again after a restart is recognised.
static size_t key_text_length(const char *text) {
    size_t length = strlen(text);
    while (length > 0 && (text[length - 1] == '\n' || text[length - 1] == '\r'))
        length--;
    return length;
}

// 1 when the list already holds the key of `text` (`length` bytes) or the
// key record `key`, under any text.
static int key_listed(const char *text, size_t length, const RSAKeyRecord *key) {
    for (wireless_key *k = key_list.next; k != &key_list; k = k->next) {
        if (key_text_length(k->text) == length && memcmp(k->text, text, length) == 0) return 1;
        if (memcmp(&k->key, key, sizeof(*key)) == 0) return 1;
    }
    return 0;
}

// Appends `text` (NUL-terminated, `length` bytes) and a line feed to the key
// file, unless the file has reached KEY_FILE_MAX. Returns 0 or -1 (logged).
static int append_key_line(char *text, size_t length) {
    int fd = open(key_file_path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, KEY_FILE_MODE);
    if (fd < 0) {
        LOG_ERROR("Failed to open '%s'\n", key_file_path);
        return -1;
    }
    struct stat st;
    int result = -1;
    if (fstat(fd, &st) == 0 && st.st_size + (off_t)length + 1 > KEY_FILE_MAX) {
        errno = EFBIG;
        LOG_ERROR("wireless key file '%s' full, key refused", key_file_path);
    } else {
        // The line and its end go out in one append.
        text[length] = '\n';
        result = write_fully(fd, text, (int)length + 1);
        text[length] = 0;
        if (result != 0) LOG_ERROR("Failed to write '%s'\n", key_file_path);
    }
    close(fd);
    return result;
}

void write_public_key(const char *text, size_t length, Transport *t) {
    if (find_identified(t) == nullptr) {
        LOG_DEBUG("wireless key from a host without identity check dropped");
        return;
    }
    init_key_list();
    size_t text_length = strnlen(text, length);
    // One byte more for the line end that goes to the file.
    char *key_text = static_cast<char *>(malloc(text_length + 2));
    if (key_text == nullptr) {
        LOG_ERROR("Can't malloc base64 key str memory\n");
        return;
    }
    memcpy(key_text, text, text_length);
    key_text[text_length] = 0;

    // Only a usable key that is not listed yet is stored, and only while
    // there is room: the file and the list are read in full at every start
    // and every signature is checked against the whole list.
    RSAKeyRecord key;
    if (decode_key_text(key_text, text_length, &key) == 0 &&
        !key_listed(key_text, text_length, &key) && !key_list_full() &&
        append_key_line(key_text, text_length) == 0)
        (void)add_key_to_list(key_text);
    free(key_text);
}

// Fills `token` with `length` random bytes. Returns `length`, or 0 when the
// random device cannot be opened or gives fewer bytes.
static int generate_token(uint8_t *token, int length) {
    int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    int result = read_fully(fd, token, length) == 0 ? length : 0;
    close(fd);
    return result;
}

void wex_wireless_auth_start(Transport *t) {
    if (remember_identified(t) != 0) {
        LOG_ERROR("cannot record the host's identity check");
        return;
    }
    wex_wireless_send_auth_request(t);
}

void wex_wireless_send_auth_request(Transport *t) {
    LOG_DEBUG("Calling send_wireless_auth_request\n");
    int count = generate_token(t->token, AUTH_TOKEN_SIZE);
    if (count != AUTH_TOKEN_SIZE) {
        LOG_ERROR("Error generating wireless auth token ret=%d\n", count);
        return;
    }
    apacket *p = get_apacket();
    p->msg.command = EXT_WAUTH;
    p->msg.arg0 = AUTH_TYPE_TOKEN;
    p->msg.arg1 = 0;
    memcpy(p->data, t->token, AUTH_TOKEN_SIZE);
    p->msg.data_length = AUTH_TOKEN_SIZE;
    send_packet(p, t);
}

int wex_wireless_auth_pending(const Transport *t) {
    return find_identified(t) != nullptr;
}

void wex_wireless_auth_accept(Transport *t) {
    identified_host *host = find_identified(t);
    if (host == nullptr) {
        LOG_DEBUG("wireless authentication without identity check refused");
        return;
    }
    // One acceptance per passed identity check.
    forget_identified(host);
    handle_online(t);
    send_connect_banner(t);
}
