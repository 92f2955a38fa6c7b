#include "wex_utils.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "zoro_log.h"

enum {
    WEX_PATH_MAX = 4096,      // path buffers, terminator included
    MOVE_PATH_MAX = 8194,     // two paths and a separator
    READ_ERRORS_TOLERATED = 3 // non-EINTR read errors retried within one read_fully
};

// Restore-mode flag; restore_mode_lock guards each single read or write.
static int restore_mode = 0;
static pthread_mutex_t restore_mode_lock = PTHREAD_MUTEX_INITIALIZER;

static const char *const default_storage_prefixes[] = {
    "/data/local/tmp/",          "/sdcard/",
    "/storage_int/0/",           "/storage_int/",
    "/storage/emulated/0/",      "/storage/emulated/1/",
    "/storage/emulated/legacy/", "/storage/sdcard0/",
    "/storage/sdcard1/",
};
static const char *const *storage_prefixes = default_storage_prefixes;
static size_t storage_prefix_count =
    sizeof(default_storage_prefixes) / sizeof(default_storage_prefixes[0]);

static const char default_exec_path[] =
    "/bin:/sbin:/vendor/bin:/system/bin:/system/sbin:/system/xbin";

int read_fully(int fd, void *buf, int len) {
    if (len < 0) {
        errno = EINVAL;
        return -1;
    }
    char *p = static_cast<char *>(buf);
    int errors = 0;
    while (len > 0) {
        ssize_t n = read(fd, p, static_cast<size_t>(len));
        if (n > 0) {
            p += n;
            len -= static_cast<int>(n);
            continue;
        }
        if (n == 0) {
            errno = 0; // end of stream, not an error
            return -1;
        }
        if (errno == EINTR) continue;
        if (++errors > READ_ERRORS_TOLERATED) return -1;
    }
    return 0;
}

int write_fully(int fd, const void *buf, int len) {
    if (len < 0) {
        errno = EINVAL;
        return -1;
    }
    const char *p = static_cast<const char *>(buf);
    while (len > 0) {
        ssize_t n = write(fd, p, static_cast<size_t>(len));
        if (n > 0) {
            p += n;
            len -= static_cast<int>(n);
            continue;
        }
        if (n == 0) {
            errno = 0;
            return -1;
        }
        if (errno != EINTR) return -1;
    }
    return 0;
}

int read_some(int fd, void *buf, int len) {
    if (len < 0) {
        errno = EINVAL;
        return -1;
    }
    char *p = static_cast<char *>(buf);
    int done = 0;
    while (done < len) {
        ssize_t n = read(fd, p + done, static_cast<size_t>(len - done));
        if (n < 0) return done == 0 ? -1 : done;
        if (n == 0) break;
        done += static_cast<int>(n);
    }
    return done;
}

int write_some(int fd, const void *buf, int len) {
    if (len < 0) {
        errno = EINVAL;
        return -1;
    }
    const char *p = static_cast<const char *>(buf);
    int done = 0;
    while (done < len) {
        ssize_t n = write(fd, p + done, static_cast<size_t>(len - done));
        if (n < 0) return done == 0 ? -1 : done;
        if (n == 0) break;
        done += static_cast<int>(n);
    }
    return done;
}

void send_msg(int fd, const char *text) {
    if (text == nullptr) return;
    size_t len = strlen(text);
    if (len > INT_MAX || write_fully(fd, text, static_cast<int>(len)) != 0)
        LOG_ERROR("send_msg: write '%s' error", text);
}

int hex_value(const char *text, int len) {
    if (len < 0) return -1;
    // Unsigned so that a field wider than the int leaves no undefined shift.
    unsigned value = 0;
    for (int i = 0; i < len; i++) {
        char c = text[i];
        unsigned digit;
        if (c >= '0' && c <= '9')
            digit = static_cast<unsigned>(c - '0');
        else if (c >= 'A' && c <= 'F')
            digit = static_cast<unsigned>(c - 'A' + 10);
        else if (c >= 'a' && c <= 'f')
            digit = static_cast<unsigned>(c - 'a' + 10);
        else
            return -1;
        value = (value << 4) | digit;
    }
    return static_cast<int>(value);
}

int make_socket_pair(int fds[2]) {
    return socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds);
}

void *reap_child(void *record) {
    reap_child_record *r = static_cast<reap_child_record *>(record);
    while (waitpid(r->pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    if (r->fd >= 0) {
        // The child's end of a stream pair may live on in programs the child
        // started; shutting the connection down ends the stream now, for
        // every descriptor of it. A descriptor that is no socket is closed.
        (void)shutdown(r->fd, SHUT_RDWR);
        close(r->fd);
    }
    free(r);
    return nullptr;
}

int is_restore_mode() {
    pthread_mutex_lock(&restore_mode_lock);
    int value = restore_mode;
    pthread_mutex_unlock(&restore_mode_lock);
    return value;
}

void set_restore_mode(int value) {
    pthread_mutex_lock(&restore_mode_lock);
    restore_mode = value;
    pthread_mutex_unlock(&restore_mode_lock);
}

// The first `c` in `s`, or the terminating zero when there is none.
static const char *find_or_end(const char *s, char c) {
    while (*s != '\0' && *s != c)
        s++;
    return s;
}

// True when one of the '/'-separated segments of `path` is exactly "..".
static bool has_dotdot_component(const char *path) {
    const char *p = path;
    while (*p != '\0') {
        const char *end = find_or_end(p, '/');
        if (end - p == 2 && p[0] == '.' && p[1] == '.') return true;
        p = *end == '/' ? end + 1 : end;
    }
    return false;
}

void wex_utils_set_storage_prefixes_for_test(const char *const *prefixes, size_t count) {
    storage_prefixes = prefixes != nullptr ? prefixes : default_storage_prefixes;
    storage_prefix_count = prefixes != nullptr ? count
                                               : sizeof(default_storage_prefixes) /
                                                     sizeof(default_storage_prefixes[0]);
}

static bool begins_with_storage_prefix(const char *path) {
    for (size_t i = 0; i < storage_prefix_count; i++) {
        const char *prefix = storage_prefixes[i];
        if (strncmp(path, prefix, strlen(prefix)) == 0) return true;
    }
    return false;
}

// Where `path` really leads: the longest leading part of it that exists is
// resolved (symbolic links followed, as the file system will follow them),
// and the rest, which does not exist yet, is appended as written. Unless
// `follow_last`, the last component is appended as written too: an existing
// link there is what gets replaced or removed, not what it points to.
// Returns 0 with the result in `out` (PATH_MAX bytes), or -1 when the path
// cannot be resolved (a dangling link or a loop on the way, too long).
static int resolve_existing(const char *path, bool follow_last, char *out) {
    char head[WEX_PATH_MAX];
    size_t length = strlen(path);
    if (length == 0 || length >= sizeof(head)) return -1;
    memcpy(head, path, length + 1);
    // `tail` starts at the first byte not resolved (a '/' or the end).
    size_t cut = length;
    if (!follow_last) {
        const char *slash = strrchr(head, '/');
        cut = slash != nullptr ? (size_t)(slash - head) : 0;
    }
    char tail[WEX_PATH_MAX];
    for (;;) {
        snprintf(tail, sizeof(tail), "%s", path + cut);
        if (cut == 0) {
            // Nothing left to resolve: the root, or the working directory
            // for a relative path.
            if (path[0] == '/')
                strcpy(out, "/");
            else if (getcwd(out, PATH_MAX) == nullptr)
                return -1;
        } else {
            head[cut] = 0;
            if (realpath(head, out) == nullptr) {
                struct stat st;
                // Something is there yet does not resolve: never guess.
                if ((errno != ENOENT && errno != ENOTDIR) || lstat(head, &st) == 0) return -1;
                const char *slash = strrchr(head, '/');
                cut = slash != nullptr ? (size_t)(slash - head) : 0;
                continue;
            }
        }
        size_t resolved = strlen(out);
        // "/" resolves to itself; its children must not get a second '/'.
        if (resolved == 1 && tail[0] == '/') resolved = 0;
        if (resolved + strlen(tail) + 1 > PATH_MAX) return -1;
        strcpy(out + resolved, tail);
        return 0;
    }
}

// True when the resolved path `real` lies in storage: below one of the
// prefixes as written, or below what a prefix resolves to. A prefix that
// lies inside another one's tree is taken only as written, since a host can
// put a symbolic link there.
static bool really_in_storage(const char *real) {
    if (begins_with_storage_prefix(real)) return true;
    for (size_t i = 0; i < storage_prefix_count; i++) {
        const char *prefix = storage_prefixes[i];
        bool nested = false;
        for (size_t j = 0; j < storage_prefix_count; j++) {
            const char *outer = storage_prefixes[j];
            nested = nested || (j != i && strlen(outer) < strlen(prefix) &&
                                strncmp(prefix, outer, strlen(outer)) == 0);
        }
        if (nested) continue;
        char written[WEX_PATH_MAX];
        snprintf(written, sizeof(written), "%s", prefix);
        written[strlen(written) - 1] = 0; // the trailing '/'
        char resolved[PATH_MAX];
        if (realpath(written, resolved) == nullptr) continue;
        size_t n = strlen(resolved);
        if (strncmp(real, resolved, n) == 0 && (real[n] == '/' || (n == 1 && real[0] == '/')))
            return true;
    }
    return false;
}

static int check_storage(const char *path, bool follow_last) {
    if (path == nullptr) return -1;
    if (is_restore_mode()) return 0;
    // The prefix test alone would let "/sdcard/../x" out of storage.
    if (has_dotdot_component(path) || !begins_with_storage_prefix(path)) return -1;
    // Nor may a symbolic link inside storage lead out of it.
    char real[PATH_MAX];
    if (resolve_existing(path, follow_last, real) != 0) return -1;
    return really_in_storage(real) ? 0 : -1;
}

int check_storage_path(const char *path) {
    return check_storage(path, false);
}

int check_storage_path_follow(const char *path) {
    return check_storage(path, true);
}

int mkdirs(const char *path) {
    char buf[WEX_PATH_MAX];
    size_t len = strlen(path);
    if (len >= sizeof(buf)) {
        errno = ENAMETOOLONG;
        return -1;
    }
    memcpy(buf, path, len + 1);
    for (size_t i = 1; i < len; i++) {
        if (buf[i] != '/') continue;
        buf[i] = '\0';
        int rc = mkdir(buf, 0775);
        buf[i] = '/';
        if (rc != 0 && errno != EEXIST) return -1;
    }
    return 0;
}

int make_path(const char *path) {
    char acc[WEX_PATH_MAX];
    size_t acc_len = 0;
    if (path[0] == '/') acc[acc_len++] = '/';
    acc[acc_len] = '\0';

    const char *p = path;
    while (*p != '\0') {
        if (*p == '/') {
            p++;
            continue;
        }
        const char *end = find_or_end(p, '/');
        size_t comp_len = static_cast<size_t>(end - p);
        if (acc_len + comp_len + 2 > sizeof(acc)) {
            fprintf(stderr, "Invalid path specified: too long\n");
            errno = ENAMETOOLONG;
            return 1;
        }
        memcpy(acc + acc_len, p, comp_len);
        acc_len += comp_len;
        acc[acc_len++] = '/';
        acc[acc_len] = '\0';
        p = end;

        // Checked without the trailing '/', so that an existing file in the
        // way is passed over; a later mkdir below it reports the problem.
        acc[acc_len - 1] = '\0';
        struct stat st;
        int rc = stat(acc, &st) == 0 ? 0 : mkdir(acc, 0777);
        acc[acc_len - 1] = '/';
        if (rc != 0) {
            int err = errno;
            fprintf(stderr, "mkdir failed for %s, %s\n", acc, strerror(err));
            errno = err;
            return -1;
        }
    }
    return 0;
}

// Opens a close-on-exec directory stream on `path`; with `follow` false a
// final symbolic link is refused rather than followed.
static DIR *open_dir(const char *path, bool follow) {
    int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW);
    int fd = open(path, flags);
    if (fd < 0) return nullptr;
    DIR *dir = fdopendir(fd);
    if (dir == nullptr) {
        int err = errno;
        close(fd);
        errno = err;
    }
    return dir;
}

// Removes the tree at the path held in `buf` (length `len`). Entries are
// appended to the same buffer on the way down and cut off again on the way
// back, so deep trees cost no more than one buffer.
static int unlink_tree(char *buf, size_t len) {
    struct stat st;
    if (lstat(buf, &st) != 0) return -1;
    if (!S_ISDIR(st.st_mode)) return unlink(buf);

    DIR *dir = open_dir(buf, false);
    if (dir == nullptr) return -1;
    for (;;) {
        errno = 0;
        struct dirent *entry = readdir(dir);
        if (entry == nullptr) {
            if (errno != 0) {
                int err = errno;
                closedir(dir);
                errno = err;
                return -1;
            }
            break;
        }
        const char *name = entry->d_name;
        if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) continue;
        // A cut-off name would point somewhere else: refuse it instead.
        int n = snprintf(buf + len, WEX_PATH_MAX - len, "/%s", name);
        int rc;
        if (n < 0 || static_cast<size_t>(n) >= WEX_PATH_MAX - len) {
            errno = ENAMETOOLONG;
            rc = -1;
        } else {
            rc = unlink_tree(buf, len + static_cast<size_t>(n));
        }
        buf[len] = '\0';
        if (rc != 0) {
            int err = errno;
            closedir(dir);
            errno = err;
            return -1;
        }
    }
    if (closedir(dir) != 0) return -1;
    return rmdir(buf);
}

int unlink_recursive(const char *path) {
    char buf[WEX_PATH_MAX];
    size_t len = strlen(path);
    if (len >= sizeof(buf)) {
        // Too long to descend into; a non-directory can still go by name.
        struct stat st;
        if (lstat(path, &st) != 0) return -1;
        if (!S_ISDIR(st.st_mode)) return unlink(path);
        errno = ENAMETOOLONG;
        return -1;
    }
    memcpy(buf, path, len + 1);
    return unlink_tree(buf, len);
}

// The last non-empty component of `path` and its length.
static const char *last_component(const char *path, size_t *out_len) {
    size_t end = strlen(path);
    while (end > 0 && path[end - 1] == '/')
        end--;
    size_t start = end;
    while (start > 0 && path[start - 1] != '/')
        start--;
    *out_len = end - start;
    return path + start;
}

int move_path(const char *source, const char *target) {
    struct stat st;
    bool target_is_dir = false;
    if (stat(target, &st) == 0) {
        target_is_dir = S_ISDIR(st.st_mode);
    } else if (errno != ENOENT) {
        int err = errno;
        fprintf(stderr, "failed on %s - %s\n", target, strerror(err));
        errno = err;
        return -1;
    }

    size_t target_len = strlen(target);
    if (target_len + strlen(source) + 2 > MOVE_PATH_MAX) {
        fprintf(stderr, "path too long\n");
        errno = ENAMETOOLONG;
        return -1;
    }
    char dest[MOVE_PATH_MAX];
    if (target_is_dir) {
        size_t name_len;
        const char *name = last_component(source, &name_len);
        // Fits: the length check above covers the target, a '/' and the name.
        size_t n = target_len;
        memcpy(dest, target, n);
        if (n == 0 || dest[n - 1] != '/') dest[n++] = '/';
        memcpy(dest + n, name, name_len);
        dest[n + name_len] = '\0';
    } else {
        memcpy(dest, target, target_len + 1);
    }

    if (rename(source, dest) != 0) {
        int err = errno;
        fprintf(stderr, "failed on '%s' - %s\n", source, strerror(err));
        errno = err;
        return -1;
    }
    return 0;
}

char *concat_path_file(const char *name) {
    if (name == nullptr) return nullptr;
    while (*name == '/')
        name++;
    const char *dirs = getenv("PATH");
    if (dirs == nullptr) dirs = default_exec_path;

    const char *p = dirs;
    while (*p != '\0') {
        const char *end = find_or_end(p, ':');
        int dir_len = static_cast<int>(end - p);
        const char *next = *end == ':' ? end + 1 : end;
        if (dir_len == 0) {
            p = next;
            continue;
        }
        const char *sep = p[dir_len - 1] == '/' ? "" : "/";
        char *candidate = nullptr;
        if (asprintf(&candidate, "%.*s%s%s", dir_len, p, sep, name) < 0) LOG_FATAL("No memory");
        struct stat st;
        if (access(candidate, F_OK) == 0 && stat(candidate, &st) == 0 && S_ISREG(st.st_mode))
            return candidate;
        free(candidate);
        p = next;
    }
    return nullptr;
}

int is_in_path(const char *name) {
    char *path = concat_path_file(name);
    if (path == nullptr) return 0;
    free(path);
    return 1;
}

int reopen_dir(const char *path, DIR **dir_handle) {
    if (*dir_handle != nullptr) closedir(*dir_handle);
    *dir_handle = open_dir(path, true);
    return *dir_handle == nullptr ? -1 : 0;
}
