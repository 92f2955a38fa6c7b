#include "file_sync_service.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "packet_format.h"
#include "transport.h"
#include "wex_utils.h"
#include "zoro_log.h"
#include "zoro_logger.h"

enum {
    TRANSFER_PATH_MAX = SYNC_PATH_MAX + 4,
    // A "DATA" header, the largest payload and room for a terminator: a
    // pull builds header and payload in one piece, a link target is
    // terminated in place.
    BUFFER_SIZE = SYNC_REQUEST_SIZE + SYNC_DATA_MAX + 1,
    // The temporary file of a push: the target's directory, a dot, at most
    // this much of the target's name, and a random suffix.
    TEMP_BASE_MAX = 64,
    TEMP_NAME_MAX = TRANSFER_PATH_MAX + TEMP_BASE_MAX + 32,
    TEMP_ATTEMPTS = 64,
};

// One push or pull of a sync stream, and the stream's state around it. The
// stream thread fills the request part; a transfer runs either on the stream
// thread or on a transfer thread of its own (data port), and never two at a
// time for one stream.
struct transfer_record {
    Transport *transport;
    uint32_t id; // ID_SEND or ID_RECV
    int fd;      // the stream
    char path[TRANSFER_PATH_MAX + 1];
    uint8_t *buffer;        // BUFFER_SIZE bytes
    int data_port;          // the file's bytes go through the Transport
    int stream_out_of_step; // the stream no longer sits at a record boundary

    pthread_mutex_t lock; // guards busy
    pthread_cond_t idle;  // signalled when busy drops to 0
    int busy;             // a transfer of this stream is running

    // Replies of a transfer thread and of the stream thread are written
    // whole under this lock, so that they never interleave on the stream.
    pthread_mutex_t reply_lock;
};

// Transfers running on all sync streams. Non-zero is the transfer-running
// flag that "QUIT" consults.
static int transfers_running = 0;

int file_sync_transfers_running() {
    return __atomic_load_n(&transfers_running, __ATOMIC_SEQ_CST);
}

// ---------------------------------------------------------------------------
// Records on the wire

static void put_record(uint8_t *out, uint32_t id, uint32_t value) {
    put_le32(out, id);
    put_le32(out + 4, value);
}

static int write_record(int fd, uint32_t id, uint32_t value) {
    uint8_t record[SYNC_REQUEST_SIZE];
    put_record(record, id, value);
    return write_fully(fd, record, sizeof(record));
}

int fail_message(int fd, const char *text) {
    LOG_ERROR(" sync: failure: %s", text);
    size_t length = strlen(text);
    uint8_t record[SYNC_REQUEST_SIZE];
    put_record(record, ID_FAIL, (uint32_t)length);
    if (write_fully(fd, record, sizeof(record)) != 0 || write_fully(fd, text, (int)length) != 0) {
        LOG_ERROR(" write data error");
        return -1;
    }
    return 0;
}

int fail_errno(int fd) {
    return fail_message(fd, strerror(errno));
}

// The same, for a stream whose transfer thread may be replying too.
static int reply_fail(transfer_record *r, const char *text) {
    pthread_mutex_lock(&r->reply_lock);
    int result = fail_message(r->fd, text);
    pthread_mutex_unlock(&r->reply_lock);
    return result;
}

static int reply_errno(transfer_record *r) {
    return reply_fail(r, strerror(errno));
}

static int reply_record(transfer_record *r, uint32_t id, uint32_t value) {
    pthread_mutex_lock(&r->reply_lock);
    int result = write_record(r->fd, id, value);
    pthread_mutex_unlock(&r->reply_lock);
    return result;
}

static int reply_bytes(transfer_record *r, const void *data, int length) {
    pthread_mutex_lock(&r->reply_lock);
    int result = write_fully(r->fd, data, length);
    pthread_mutex_unlock(&r->reply_lock);
    return result;
}

// Reads one 8-byte record (id and length or value). Returns 0 or -1.
static int read_record(int fd, uint32_t *id, uint32_t *value) {
    uint8_t record[SYNC_REQUEST_SIZE];
    if (read_fully(fd, record, sizeof(record)) != 0) return -1;
    *id = get_le32(record);
    *value = get_le32(record + 4);
    return 0;
}

// ---------------------------------------------------------------------------
// Listing and status

static void put_status(uint8_t *out, const struct stat *st) {
    put_le32(out, (uint32_t)st->st_mode);
    put_le32(out + 4, (uint32_t)((uint64_t)st->st_size & 0xFFFFFFFFu));
    put_le32(out + 8, (uint32_t)st->st_mtime);
}

static int do_stat(transfer_record *r, const char *path) {
    uint8_t reply[SYNC_STAT_SIZE] = {};
    put_le32(reply, access(path, F_OK) == 0 ? ID_STAT : ID_NEST);
    struct stat st;
    if (lstat(path, &st) == 0) put_status(reply + 4, &st);
    return reply_bytes(r, reply, sizeof(reply));
}

// Writes one "DENT" record per entry of the directory `path` that lstat
// accepts, "." and ".." included, then the "DONE" record. A directory that
// cannot be opened lists nothing. Returns 0, or -1 when a write failed.
static int do_list(int fd, const char *path) {
    char full[SYNC_PATH_MAX + 1 + SYNC_NAME_MAX + 1];
    size_t length = strlen(path);
    memcpy(full, path, length);
    full[length++] = '/';
    full[length] = 0;

    uint8_t record[SYNC_DENT_SIZE + SYNC_NAME_MAX];
    DIR *dir = opendir(path);
    if (dir != nullptr) {
        for (dirent *entry; (entry = readdir(dir)) != nullptr;) {
            size_t name_length = strlen(entry->d_name);
            if (name_length > SYNC_NAME_MAX) continue;
            memcpy(full + length, entry->d_name, name_length + 1);
            struct stat st;
            if (lstat(full, &st) != 0) continue;
            put_le32(record, ID_DENT);
            put_status(record + 4, &st);
            put_le32(record + 16, (uint32_t)name_length);
            memcpy(record + SYNC_DENT_SIZE, entry->d_name, name_length);
            if (write_fully(fd, record, (int)(SYNC_DENT_SIZE + name_length)) != 0) {
                LOG_ERROR(" write dent error");
                closedir(dir);
                return -1;
            }
        }
        closedir(dir);
    }
    uint8_t done[SYNC_DENT_SIZE] = {};
    put_le32(done, ID_DONE);
    return write_fully(fd, done, sizeof(done));
}

// ---------------------------------------------------------------------------
// Push

// What the attribute text of a push says.
struct send_attributes {
    mode_t mode; // permission bits for a file, or S_IFLNK | bits for a link
    bool is_link;
    long long size; // data port only: the file's size, -1 when absent
};

// Parses a whole number (base from the text, as C literals). Returns false
// for an empty text, trailing characters or overflow.
static bool parse_number(const char *text, bool is_signed, long long *out) {
    char *end = nullptr;
    errno = 0;
    long long value;
    if (is_signed) {
        value = strtoll(text, &end, 0);
    } else {
        unsigned long long u = strtoull(text, &end, 0);
        if (u > 0xFFFFFFFFull) errno = ERANGE;
        value = (long long)u;
    }
    if (errno != 0 || end == text || *end != 0) return false;
    *out = value;
    return true;
}

// Cuts the attributes off `path` in place: "NAME,MODE", or with the data port
// "NAME,MODE,SIZE". No mode, or one that does not parse, means an ordinary
// file with mode 0644.
static void parse_send_attributes(char *path, int data_port, send_attributes *out) {
    out->size = -1;
    if (data_port) {
        char *comma = strrchr(path, ',');
        if (comma != nullptr) {
            *comma = 0;
            long long size;
            out->size = parse_number(comma + 1, true, &size) ? size : -1;
        }
    }
    long long mode = 0644;
    char *comma = strrchr(path, ',');
    if (comma != nullptr) {
        *comma = 0;
        if (!parse_number(comma + 1, false, &mode)) mode = 0644;
    }
    out->is_link = S_ISLNK((mode_t)mode);
    out->mode = out->is_link ? (mode_t)mode : (mode_t)mode & 0777;
}

// Whether a push to `path` (attributes still attached) creates a symbolic
// link, whose target travels in the stream even with the data port.
static bool send_is_link(const char *path, int data_port) {
    char copy[TRANSFER_PATH_MAX + 1];
    snprintf(copy, sizeof(copy), "%s", path);
    send_attributes attributes;
    parse_send_attributes(copy, data_port, &attributes);
    return attributes.is_link;
}

// A random-looking 32-bit value for temporary names; uniqueness is ensured
// by O_EXCL, this only keeps collisions rare.
static uint32_t temp_suffix() {
    static uint64_t counter = 0;
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    uint64_t x = __atomic_add_fetch(&counter, 1, __ATOMIC_RELAXED) * 0x9E3779B97F4A7C15ull;
    x ^= (uint64_t)ts.tv_nsec + ((uint64_t)ts.tv_sec << 32) + (uint64_t)getpid();
    x ^= x >> 31;
    x *= 0xBF58476D1CE4E5B9ull;
    x ^= x >> 29;
    return (uint32_t)x;
}

// Builds a temporary name beside `name`: same directory, hidden, unique
// among concurrent pushes. Returns 0, or -1 with ENAMETOOLONG.
static int temp_name(const char *name, char *out, size_t cap) {
    const char *slash = strrchr(name, '/');
    int dir_length = slash != nullptr ? (int)(slash - name + 1) : 0;
    const char *base = name + dir_length;
    int n = snprintf(out, cap, "%.*s.%.*s.%08x.tmp", dir_length, name, (int)TEMP_BASE_MAX, base,
                     temp_suffix());
    if (n < 0 || (size_t)n >= cap) {
        errno = ENAMETOOLONG;
        return -1;
    }
    return 0;
}

// ---------------------------------------------------------------------------
// The file a push writes into
//
// A push writes into a temporary file and renames it over the target only
// once it is complete and on the disk. Where the file system offers unnamed
// files (O_TMPFILE), the temporary file has no name until then, so a daemon
// that dies half-way through a push leaves nothing behind. Elsewhere it is
// a named file beside the target, and the ones that an earlier run of the
// daemon left behind are removed when a new push to the same target starts.
// Named temporary files of pushes in progress are listed, so that a push
// never removes another one's file.

struct push_file {
    int fd;                   // -1 when none is open
    bool named;               // `temp` names the file in the target's directory
    char temp[TEMP_NAME_MAX]; // its name then
};

// A named temporary file of a push in progress.
struct live_temporary {
    live_temporary *next;
    char path[TEMP_NAME_MAX];
};

// Guards live_temporaries, and keeps the creation and listing of a named
// temporary file apart from a search for stale ones.
static pthread_mutex_t temporaries_lock = PTHREAD_MUTEX_INITIALIZER;
static live_temporary *live_temporaries = nullptr;

static bool use_unnamed_files = true;

void file_sync_use_unnamed_files_for_test(bool use) {
    use_unnamed_files = use;
}

// Lists `path` as a live temporary file. Returns 0 or -1 (ENOMEM). The
// caller holds temporaries_lock.
static int list_temporary_locked(const char *path) {
    live_temporary *entry = static_cast<live_temporary *>(calloc(1, sizeof(live_temporary)));
    if (entry == nullptr) {
        errno = ENOMEM;
        return -1;
    }
    snprintf(entry->path, sizeof(entry->path), "%s", path);
    entry->next = live_temporaries;
    live_temporaries = entry;
    return 0;
}

static void unlist_temporary(const char *path) {
    pthread_mutex_lock(&temporaries_lock);
    for (live_temporary **at = &live_temporaries; *at != nullptr; at = &(*at)->next) {
        if (strcmp((*at)->path, path) != 0) continue;
        live_temporary *entry = *at;
        *at = entry->next;
        free(entry);
        break;
    }
    pthread_mutex_unlock(&temporaries_lock);
}

static bool temporary_is_live_locked(const char *path) {
    for (const live_temporary *e = live_temporaries; e != nullptr; e = e->next)
        if (strcmp(e->path, path) == 0) return true;
    return false;
}

// Splits `name` into its directory (with the final '/', or "" for a bare
// name) and its last component.
static const char *last_component_of(const char *name, int *dir_length) {
    const char *slash = strrchr(name, '/');
    *dir_length = slash != nullptr ? (int)(slash - name + 1) : 0;
    return name + *dir_length;
}

// Whether the directory entry `entry` is a temporary file that temp_name
// makes for a target whose last component is `base`.
static bool is_temporary_of(const char *entry, const char *base) {
    size_t base_length = strnlen(base, TEMP_BASE_MAX);
    const char *at = entry;
    if (*at++ != '.' || strncmp(at, base, base_length) != 0) return false;
    at += base_length;
    if (*at++ != '.') return false;
    for (int i = 0; i < 8; i++, at++)
        if (!((*at >= '0' && *at <= '9') || (*at >= 'a' && *at <= 'f'))) return false;
    return strcmp(at, ".tmp") == 0;
}

// Removes the temporary files for `name` that no push in progress owns: an
// earlier run of the daemon died while writing them. The caller holds
// temporaries_lock.
static void remove_stale_temporaries_locked(const char *name) {
    int dir_length;
    const char *base = last_component_of(name, &dir_length);
    // The directory with its final '/', as temp_name builds the names.
    char dir[TEMP_NAME_MAX];
    snprintf(dir, sizeof(dir), "%.*s", dir_length, name);
    DIR *d = opendir(dir_length > 0 ? dir : ".");
    if (d == nullptr) return;
    char path[TEMP_NAME_MAX];
    for (dirent *entry; (entry = readdir(d)) != nullptr;) {
        if (!is_temporary_of(entry->d_name, base)) continue;
        int n = snprintf(path, sizeof(path), "%s%s", dir, entry->d_name);
        if (n < 0 || (size_t)n >= sizeof(path) || temporary_is_live_locked(path)) continue;
        if (unlinkat(dirfd(d), entry->d_name, 0) == 0)
            LOG_DEBUG("removed stale temporary file %s", path);
    }
    closedir(d);
}

// Opens a new named temporary file beside `name`, after removing stale ones.
static int open_named_temporary(push_file *f, const char *name, mode_t mode) {
    pthread_mutex_lock(&temporaries_lock);
    remove_stale_temporaries_locked(name);
    int file = -1;
    for (int attempt = 0; attempt < TEMP_ATTEMPTS; attempt++) {
        if (temp_name(name, f->temp, sizeof(f->temp)) != 0) break;
        file = open(f->temp, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
        if (file >= 0 || errno != EEXIST) break;
    }
    if (file >= 0 && list_temporary_locked(f->temp) != 0) {
        int saved = errno;
        close(file);
        unlink(f->temp);
        errno = saved;
        file = -1;
    }
    pthread_mutex_unlock(&temporaries_lock);
    if (file < 0) return -1;
    f->fd = file;
    f->named = true;
    return 0;
}

// Opens an unnamed file in the directory of `name`. Returns 0, or -1 with
// errno; EOPNOTSUPP when the file system has no unnamed files.
static int open_unnamed(push_file *f, const char *name, mode_t mode) {
    int dir_length;
    (void)last_component_of(name, &dir_length);
    char dir[TEMP_NAME_MAX];
    snprintf(dir, sizeof(dir), "%.*s", dir_length, dir_length > 0 ? name : ".");
    int file = open(dir, O_TMPFILE | O_WRONLY | O_CLOEXEC, mode);
    if (file < 0) {
        // A kernel without O_TMPFILE takes it for O_DIRECTORY.
        if (errno == EISDIR || errno == EINVAL) errno = EOPNOTSUPP;
        return -1;
    }
    f->fd = file;
    f->named = false;
    return 0;
}

// Opens the file a push of `name` writes into. Returns 0, or -1 with errno.
static int push_file_open(push_file *f, const char *name, mode_t mode) {
    f->fd = -1;
    f->named = false;
    f->temp[0] = 0;
    if (use_unnamed_files && open_unnamed(f, name, mode) == 0) return 0;
    if (use_unnamed_files && errno != EOPNOTSUPP) return -1;
    return open_named_temporary(f, name, mode);
}

// Gives the unnamed file a temporary name beside `name`. Returns 0 or -1.
static int link_unnamed(push_file *f, const char *name) {
    char self[40];
    snprintf(self, sizeof(self), "/proc/self/fd/%d", f->fd);
    pthread_mutex_lock(&temporaries_lock);
    int linked = -1;
    for (int attempt = 0; attempt < TEMP_ATTEMPTS; attempt++) {
        if (temp_name(name, f->temp, sizeof(f->temp)) != 0) break;
        linked = linkat(AT_FDCWD, self, AT_FDCWD, f->temp, AT_SYMLINK_FOLLOW);
        // Without /proc, the descriptor itself (which needs a capability).
        if (linked != 0 && errno == ENOENT)
            linked = linkat(f->fd, "", AT_FDCWD, f->temp, AT_EMPTY_PATH);
        if (linked == 0 || errno != EEXIST) break;
    }
    if (linked == 0 && list_temporary_locked(f->temp) != 0) {
        int saved = errno;
        unlink(f->temp);
        errno = saved;
        linked = -1;
    }
    pthread_mutex_unlock(&temporaries_lock);
    if (linked == 0) f->named = true;
    return linked;
}

// Closes the file and removes its name, if it has one.
static void push_file_discard(push_file *f) {
    int saved = errno;
    if (f->fd >= 0) close(f->fd);
    f->fd = -1;
    if (f->named) {
        unlink(f->temp);
        unlist_temporary(f->temp);
        f->named = false;
    }
    errno = saved;
}

// Makes the directory entry of `name` durable: until its directory is
// synced, a renamed file may show its old contents after a power cut.
static int sync_directory_of(const char *name) {
    int dir_length;
    (void)last_component_of(name, &dir_length);
    char dir[TEMP_NAME_MAX];
    snprintf(dir, sizeof(dir), "%.*s", dir_length, dir_length > 0 ? name : ".");
    int fd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return -1;
    int result = fsync(fd);
    // Some file systems cannot sync a directory; theirs is synced with the file.
    if (result != 0 && errno == EINVAL) result = 0;
    int saved = errno;
    close(fd);
    errno = saved;
    return result;
}

// Puts the complete file in place of `name`: its bytes reach the disk first,
// then it gets a name beside `name` (when it has none) and is renamed over
// it, and the directory is synced, so that the host's "OKAY" means the file
// survives a power cut. Returns 0, or -1 with errno after discarding the file.
static int push_file_commit(push_file *f, const char *name) {
    if (fsync(f->fd) != 0 || (!f->named && link_unnamed(f, name) != 0)) {
        push_file_discard(f);
        return -1;
    }
    int closed = close(f->fd);
    f->fd = -1;
    if (closed != 0 || rename(f->temp, name) != 0) {
        push_file_discard(f);
        return -1;
    }
    unlist_temporary(f->temp);
    f->named = false;
    return sync_directory_of(name);
}

// Makes a symbolic link to `target` with a fresh temporary name beside
// `name`, listed as live. Returns 0 with the name in `temp`, or -1 with errno.
static int symlink_temporary(const char *target, const char *name, char *temp, size_t cap) {
    pthread_mutex_lock(&temporaries_lock);
    int made = -1;
    for (int attempt = 0; attempt < TEMP_ATTEMPTS; attempt++) {
        if (temp_name(name, temp, cap) != 0) break;
        made = symlink(target, temp);
        if (made == 0 || errno != EEXIST) break;
    }
    if (made == 0 && list_temporary_locked(temp) != 0) {
        int saved = errno;
        unlink(temp);
        errno = saved;
        made = -1;
    }
    pthread_mutex_unlock(&temporaries_lock);
    return made;
}

// Receives a file into a temporary file and renames it over `name` once it
// is complete and durable; a push that fails half-way leaves whatever was at
// `name` untouched. After the first "FAIL" of a push the rest of its data is
// still consumed, so the host gets exactly one reply. Returns 0, or -1 when
// the push failed.
static int handle_send_file(transfer_record *r, const char *name, mode_t mode, long long size) {
    Transport *t = r->transport;
    int fd = r->fd;
    push_file file;
    int opened = push_file_open(&file, name, mode);
    if (opened != 0 && errno == ENOENT && mkdirs(name) == 0)
        opened = push_file_open(&file, name, mode);
    if (opened != 0 && reply_errno(r) != 0) {
        LOG_ERROR(" fd < 0");
        r->stream_out_of_step = 1;
        return -1;
    }

    if (!r->data_port) {
        for (;;) {
            uint32_t id, length;
            if (read_record(fd, &id, &length) != 0) {
                LOG_ERROR(" read data error");
                goto fail;
            }
            if (id == ID_DONE) break;
            if (id != ID_DATA) {
                (void)reply_fail(r, "invalid data message");
                LOG_ERROR(" read data invalidate");
                goto fail;
            }
            if (length > SYNC_DATA_MAX) {
                (void)reply_fail(r, "oversize data message");
                LOG_ERROR(" data len oversize");
                goto fail;
            }
            if (read_fully(fd, r->buffer, (int)length) != 0) {
                LOG_ERROR(" read buffer error");
                goto fail;
            }
            if (file.fd >= 0 && write_fully(file.fd, r->buffer, (int)length) != 0) {
                push_file_discard(&file);
                if (reply_errno(r) != 0) {
                    LOG_ERROR(" write buffer error");
                    r->stream_out_of_step = 1;
                    return -1;
                }
            }
        }
    } else {
        if (file.fd >= 0 && (size < 0 || size > INT_MAX)) {
            errno = size < 0 ? EINVAL : EFBIG;
            (void)reply_errno(r);
            push_file_discard(&file);
            return -1;
        }
        if (file.fd < 0) {
            // The host is already sending the bytes: take them into nothing
            // so that the data port stays in step for the next file.
            int sink = open("/dev/null", O_WRONLY | O_CLOEXEC);
            if (sink >= 0 && size >= 0 && size <= INT_MAX)
                (void)t->get_file_from_remote(t, sink, (int)size);
            if (sink >= 0) close(sink);
            return -1;
        }
        if (t->get_file_from_remote(t, file.fd, (int)size) != 0) {
            (void)reply_errno(r);
            push_file_discard(&file);
            return -1;
        }
    }

    // The one "FAIL" of this push has gone out already.
    if (file.fd < 0) return -1;
    if (push_file_commit(&file, name) != 0) {
        (void)reply_errno(r);
        return -1;
    }
    if (reply_record(r, ID_OKAY, 0) != 0) {
        LOG_ERROR(" write status error");
        r->stream_out_of_step = 1;
        return -1;
    }
    return 0;

fail:
    push_file_discard(&file);
    r->stream_out_of_step = 1;
    return -1;
}

// Receives a link target (a "DATA" record whose payload ends in a NUL) and
// a "DONE", then replaces `name` with a symbolic link to the target.
static int handle_send_link(transfer_record *r, const char *name) {
    int fd = r->fd;
    uint32_t id, length;
    if (read_record(fd, &id, &length) != 0) {
        LOG_ERROR(" read data error");
        r->stream_out_of_step = 1;
        return -1;
    }
    if (id != ID_DATA) {
        (void)reply_fail(r, "invalid data message: expected ID_DATA");
        LOG_ERROR(" read data invalidate");
        r->stream_out_of_step = 1;
        return -1;
    }
    if (length > SYNC_DATA_MAX) {
        (void)reply_fail(r, "oversize data message");
        LOG_ERROR(" read data oversize");
        r->stream_out_of_step = 1;
        return -1;
    }
    if (read_fully(fd, r->buffer, (int)length) != 0) {
        LOG_ERROR(" read buffer error");
        r->stream_out_of_step = 1;
        return -1;
    }
    r->buffer[length] = 0;
    const char *target = reinterpret_cast<const char *>(r->buffer);

    if (read_record(fd, &id, &length) != 0) {
        LOG_ERROR(" read data error 2");
        r->stream_out_of_step = 1;
        return -1;
    }
    if (id != ID_DONE) {
        (void)reply_fail(r, "invalid data message: expected ID_DONE");
        LOG_ERROR(" read data invalidate 2");
        r->stream_out_of_step = 1;
        return -1;
    }

    // Made only now that the push is complete, so that nothing is left
    // behind by a host that never finishes it.
    char temp[TEMP_NAME_MAX];
    int made = symlink_temporary(target, name, temp, sizeof(temp));
    if (made != 0 && errno == ENOENT && mkdirs(name) == 0)
        made = symlink_temporary(target, name, temp, sizeof(temp));
    if (made == 0) {
        if (rename(temp, name) != 0) {
            int saved = errno;
            unlink(temp);
            errno = saved;
            made = -1;
        }
        unlist_temporary(temp);
    }
    if (made == 0) made = sync_directory_of(name);
    if (made != 0) {
        (void)reply_errno(r);
        LOG_ERROR(" symlink error");
        return -1;
    }
    if (reply_record(r, ID_OKAY, 0) != 0) {
        LOG_ERROR(" write status error");
        r->stream_out_of_step = 1;
        return -1;
    }
    return 0;
}

static int do_send(transfer_record *r) {
    send_attributes attributes;
    parse_send_attributes(r->path, r->data_port, &attributes);
    const char *name = r->path;
    if (check_storage_path(name) != 0) {
        LOG_ERROR(" not enter restore mode");
        return -1;
    }
    if (attributes.is_link) {
        LOG_DEBUG("send link");
        return handle_send_link(r, name);
    }
    // Group and others get what the owner has.
    mode_t mode = attributes.mode;
    mode |= (mode & 0700) >> 3;
    mode |= (mode & 0070) >> 3;
    LOG_DEBUG("send file");
    return handle_send_file(r, name, mode, attributes.size);
}

// ---------------------------------------------------------------------------
// Pull

static int recv_through_stream(transfer_record *r, int file) {
    uint8_t *record = r->buffer;
    for (;;) {
        ssize_t n = read(file, record + SYNC_REQUEST_SIZE, SYNC_DATA_MAX);
        if (n > 0) {
            put_record(record, ID_DATA, (uint32_t)n);
            if (reply_bytes(r, record, (int)(SYNC_REQUEST_SIZE + n)) != 0) {
                LOG_ERROR(" write data buffer error");
                r->stream_out_of_step = 1;
                return -1;
            }
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            (void)reply_errno(r);
            return -1;
        }
        if (reply_record(r, ID_DONE, 0) != 0) {
            LOG_ERROR(" write data error");
            r->stream_out_of_step = 1;
            return -1;
        }
        return 0;
    }
}

static int recv_through_data_port(transfer_record *r, int file) {
    Transport *t = r->transport;
    off_t size = lseek(file, 0, SEEK_END);
    if (size < 0) {
        LOG_ERROR(" lseek error");
        (void)reply_errno(r);
        return -1;
    }
    if (size > INT_MAX) {
        errno = EFBIG;
        (void)reply_errno(r);
        return -1;
    }
    if (reply_record(r, ID_OKAY, (uint32_t)size) != 0) {
        LOG_ERROR(" write status error");
        r->stream_out_of_step = 1;
        return -1;
    }
    if (size == 0) return 0;
    if (t->send_file_to_remote(t, file, (int)size) != 0) {
        (void)reply_errno(r);
        return -1;
    }
    return 0;
}

// Opens the file a pull asks for, never waiting: opening a FIFO would wait
// for a writer for ever, and meanwhile this thread holds its Transport (a USB
// link is reopened for the next host only once its Transport has been
// released). Regular files are served, and character devices read without
// waiting (hosts pull /dev/null to learn whether the data port is used; a
// device with nothing to read at once fails the pull instead of holding it).
// FIFOs, sockets and block devices are refused. Returns the descriptor, or
// -1 after replying "FAIL".
static int open_pull_source(transfer_record *r) {
    int file = open(r->path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (file < 0) {
        if (reply_errno(r) != 0) {
            LOG_ERROR(" adb_open error");
            r->stream_out_of_step = 1;
        }
        return -1;
    }
    struct stat st;
    int status = fstat(file, &st);
    if (status == 0 && (S_ISREG(st.st_mode) || S_ISCHR(st.st_mode))) return file;
    int saved = errno;
    close(file);
    int replied;
    if (status != 0) {
        errno = saved;
        replied = reply_errno(r);
    } else if (S_ISDIR(st.st_mode)) {
        // A directory has no bytes to send (nor a meaningful size).
        errno = EISDIR;
        replied = reply_errno(r);
    } else {
        replied = reply_fail(r, "not a regular file");
    }
    if (replied != 0) r->stream_out_of_step = 1;
    return -1;
}

static int do_recv(transfer_record *r) {
    int file = open_pull_source(r);
    if (file < 0) return -1;
    int result = r->data_port ? recv_through_data_port(r, file) : recv_through_stream(r, file);
    close(file);
    return result;
}

// ---------------------------------------------------------------------------
// Transfers

// Marks a transfer of the record's stream as running. Stream thread.
static void transfer_begin(transfer_record *r) {
    pthread_mutex_lock(&r->lock);
    r->busy = 1;
    pthread_mutex_unlock(&r->lock);
    __atomic_add_fetch(&transfers_running, 1, __ATOMIC_SEQ_CST);
}

// Marks it ended. Once the lock is released the stream thread may free the
// record, so nothing touches it afterwards.
static void transfer_end(transfer_record *r) {
    __atomic_sub_fetch(&transfers_running, 1, __ATOMIC_SEQ_CST);
    pthread_mutex_lock(&r->lock);
    r->busy = 0;
    pthread_cond_broadcast(&r->idle);
    pthread_mutex_unlock(&r->lock);
}

// Waits until no transfer of the record's stream runs. Stream thread.
static void transfer_wait(transfer_record *r) {
    pthread_mutex_lock(&r->lock);
    while (r->busy)
        pthread_cond_wait(&r->idle, &r->lock);
    pthread_mutex_unlock(&r->lock);
}

// Runs the push or pull that the record describes, then ends it.
static void do_transfer(transfer_record *r) {
    if (r->id == ID_SEND)
        (void)do_send(r);
    else
        (void)do_recv(r);
    transfer_end(r);
}

static void *transfer_main(void *context) {
    do_transfer(static_cast<transfer_record *>(context));
    logger_flush();
    return nullptr;
}

// Runs do_transfer(r) on a detached thread. Returns 0 or -1.
static int start_transfer_task(transfer_record *r) {
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    int rc = pthread_create(&thread, &attributes, transfer_main, r);
    pthread_attr_destroy(&attributes);
    if (rc != 0) {
        errno = rc;
        LOG_ERROR("create transfer thread error");
        return -1;
    }
    return 0;
}

// ---------------------------------------------------------------------------
// The service

// Drops the reference to the Transport that the service was started with.
static void release_transport(Transport *t) {
    if (t == nullptr) return;
    pthread_mutex_lock(&transport_list_lock);
    transport_unref_locked(t);
    pthread_mutex_unlock(&transport_list_lock);
}

static int data_port_enabled(Transport *t) {
    return t != nullptr && t->data_port_available != nullptr && t->data_port_available(t) != 0 &&
           t->get_file_from_remote != nullptr && t->send_file_to_remote != nullptr;
}

// Starts a push or pull for the request in `path`: after the stream's
// previous transfer, on a transfer thread when the file's bytes go through
// the data port, else on this thread. Returns 0 to go on reading requests,
// -1 to end the service.
static int start_transfer(transfer_record *r, uint32_t id, const char *path) {
    transfer_wait(r);
    r->id = id;
    snprintf(r->path, sizeof(r->path), "%s", path);
    r->data_port = data_port_enabled(r->transport);
    r->stream_out_of_step = 0;
    // A link's target comes in the stream, which only this thread reads.
    bool on_thread = r->data_port && !(id == ID_SEND && send_is_link(path, r->data_port));
    transfer_begin(r);
    if (!on_thread) {
        do_transfer(r);
        return r->stream_out_of_step ? -1 : 0;
    }
    if (start_transfer_task(r) != 0) {
        LOG_ERROR(" start transfer error");
        transfer_end(r);
        return -1;
    }
    return 0;
}

void file_sync_service(int fd, void *argument) {
    // This thread moves bulk data that the event loop hands over a packet at
    // a time. Woken for each packet, it should not take the CPU from the
    // loop, which would then be late with the next acknowledgement; the
    // batch policy keeps its share of the CPU but gives up wake-up
    // preemption. Its transfer threads inherit the policy.
    sched_param param = {};
    (void)sched_setscheduler(0, SCHED_BATCH, &param);

    // The reference was taken for this service when its stream opened.
    Transport *t = static_cast<Transport *>(argument);
    transfer_record *r = static_cast<transfer_record *>(calloc(1, sizeof(transfer_record)));
    uint8_t *buffer = static_cast<uint8_t *>(malloc(BUFFER_SIZE));
    if (buffer == nullptr || r == nullptr) {
        if (buffer == nullptr) LOG_ERROR(" malloc buffer error");
        if (r == nullptr) LOG_ERROR("malloc buffer error");
        free(buffer);
        free(r);
        close(fd);
        release_transport(t);
        return;
    }
    r->transport = t;
    r->fd = fd;
    r->buffer = buffer;
    pthread_mutex_init(&r->lock, nullptr);
    pthread_cond_init(&r->idle, nullptr);
    pthread_mutex_init(&r->reply_lock, nullptr);

    char path[SYNC_PATH_MAX + 1];
    for (;;) {
        uint32_t id, length;
        if (read_record(fd, &id, &length) != 0) {
            (void)reply_fail(r, "command read failure");
            LOG_ERROR(" command read failure");
            break;
        }
        if (id != ID_QUIT) {
            if (length > SYNC_PATH_MAX) {
                (void)reply_fail(r, "invalid namelen");
                break;
            }
            if (read_fully(fd, path, (int)length) != 0) {
                (void)reply_fail(r, "filename read failure");
                LOG_ERROR(" filename read failure");
                break;
            }
            path[length] = 0;
        }

        if (id == ID_QUIT) {
            // The link's driver is told before this stream waits for its
            // own transfer to end.
            if (file_sync_transfers_running() != 0 && t != nullptr &&
                t->transfer_control != nullptr)
                (void)t->transfer_control(t, (int)length);
            break;
        }
        if (id == ID_SEND || id == ID_RECV) {
            if (start_transfer(r, id, path) != 0) break;
        } else if (id == ID_STAT) {
            if (do_stat(r, path) != 0) {
                LOG_ERROR(" do_stat error");
                break;
            }
        } else if (id == ID_LIST) {
            pthread_mutex_lock(&r->reply_lock);
            int listed = do_list(fd, path);
            pthread_mutex_unlock(&r->reply_lock);
            if (listed != 0) {
                LOG_ERROR(" do_list error");
                break;
            }
        } else {
            (void)reply_fail(r, "unknown command");
            LOG_ERROR(" unknown command");
            break;
        }
    }

    // A transfer thread still uses the record, the stream and the Transport.
    transfer_wait(r);
    pthread_mutex_destroy(&r->reply_lock);
    pthread_cond_destroy(&r->idle);
    pthread_mutex_destroy(&r->lock);
    free(buffer);
    free(r);
    close(fd);
    release_transport(t);
}

// ---------------------------------------------------------------------------
// One-shot services

// Writes the 4-byte answer. Returns 0, or -1 when it could not be written.
static int answer(int fd, bool ok) {
    return write_fully(fd, ok ? "OKAY" : "FAIL", 4);
}

void file_move_service(int fd, void *argument) {
    char *text = static_cast<char *>(argument);
    bool ok = false;
    char *comma = strchr(text, ',');
    if (comma != nullptr) {
        *comma = 0;
        const char *source = text;
        const char *target = comma + 1;
        ok = check_storage_path(source) == 0 && check_storage_path_follow(target) == 0 &&
             move_path(source, target) == 0;
    }
    if (answer(fd, ok) != 0 && ok) LOG_ERROR("move file error");
    free(text);
    close(fd);
}

void file_rm_service(int fd, void *argument) {
    char *path = static_cast<char *>(argument);
    bool ok = check_storage_path(path) == 0 && unlink_recursive(path) == 0;
    if (answer(fd, ok) != 0 && ok) LOG_ERROR("rm '%s' error", path);
    free(path);
    close(fd);
}

void file_mkdir_service(int fd, void *argument) {
    char *path = static_cast<char *>(argument);
    bool ok = check_storage_path(path) == 0 && make_path(path) == 0;
    if (answer(fd, ok) != 0 && ok) LOG_ERROR("mkdir '%s' error", path);
    free(path);
    close(fd);
}
