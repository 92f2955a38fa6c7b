#include "properties.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

// The store is a directory with one file per property, named as the property
// and holding its raw value (no terminator, no newline). A value is replaced
// by writing a hidden temporary file in the same directory and renaming it
// over the old one, so a reader always sees a whole old or a whole new value.
// "ro.*" values are published with link(), which fails when the name exists:
// the first setter wins even across processes.

static const char DEFAULT_STORE[] = "/dev/__properties__";

enum {
    VALUE_LEN_MAX = PROPERTY_VALUE_MAX - 1,
    TEMP_ATTEMPTS = 16,
    // How long a control request waits for init to take the one before it.
    CONTROL_WAIT_MS = 2000,
    CONTROL_POLL_MS = 2,
};

// Control requests ("ctl.*", "sys.powerctl") are taken by the emulated init,
// which removes each one from the store as it handles it. While an init
// serves the store it keeps this marker there; a request is then published
// only once the one before it has been taken, so that requests made in quick
// succession (stopping two services) are each handled, in order, as init
// handles them on a phone. Without an init nothing would take them, and a
// request simply replaces the previous one.
static const char CONTROL_MARKER[] = ".control";

static const char *store_dir() {
    const char *dir = getenv("ZORO_PROPERTY_DIR");
    return dir && dir[0] ? dir : DEFAULT_STORE;
}

// A key names a file of the store directory, so it must be a plain file name.
// Names starting with '.' are refused: they would clash with "." and ".." and
// with the store's temporary files. Blanks and control characters are
// refused too, so that every name prints on one line.
static bool key_is_valid(const char *key) {
    if (!key || key[0] == '\0' || key[0] == '.') return false;
    size_t len = 0;
    for (const char *p = key; *p; ++p, ++len) {
        unsigned char c = (unsigned char)*p;
        if (c == '/' || c <= ' ' || c == 0x7f) return false;
    }
    return len < PROPERTY_KEY_MAX;
}

// Writes "DIR/NAME" into `out` (PATH_MAX bytes). Returns 0, or -1 with
// ENAMETOOLONG.
static int store_path(char *out, size_t size, const char *dir, const char *name) {
    int n = snprintf(out, size, "%s/%s", dir, name);
    if (n < 0 || (size_t)n >= size) {
        errno = ENAMETOOLONG;
        return -1;
    }
    return 0;
}

static int write_all(int fd, const char *data, size_t len) {
    while (len > 0) {
        ssize_t n = write(fd, data, len);
        if (n < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        data += n;
        len -= (size_t)n;
    }
    return 0;
}

// Creates a uniquely named hidden file in `dir` holding `value` and writes its
// path to `temp`. Processes of the phone and of the machine share the store
// but not a pid namespace, so the name is random rather than pid-based.
// Returns 0, or -1 with errno (no file is left behind).
static int write_temp(char *temp, size_t size, const char *dir, const char *value, size_t len) {
    for (int attempt = 0; attempt < TEMP_ATTEMPTS; ++attempt) {
        unsigned long long nonce = 0;
        if (getrandom(&nonce, sizeof(nonce), 0) != (ssize_t)sizeof(nonce)) return -1;
        char name[32];
        snprintf(name, sizeof(name), ".tmp.%016llx", nonce);
        if (store_path(temp, size, dir, name) != 0) return -1;
        // Explicit mode: callers may run with a umask of 0.
        int fd = open(temp, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd < 0) {
            if (errno == EEXIST) continue;
            return -1;
        }
        int rc = write_all(fd, value, len);
        int saved = errno;
        close(fd);
        if (rc != 0) {
            unlink(temp);
            errno = saved;
            return -1;
        }
        return 0;
    }
    errno = EEXIST;
    return -1;
}

static bool is_control_key(const char *key) {
    return strncmp(key, "ctl.", 4) == 0 || strcmp(key, "sys.powerctl") == 0;
}

static bool control_is_served(const char *dir) {
    char marker[PATH_MAX];
    return store_path(marker, sizeof(marker), dir, CONTROL_MARKER) == 0 &&
           access(marker, F_OK) == 0;
}

// Publishes the request in `temp` as `path` once no earlier request is
// pending there. Returns 0, or -1 with errno (EBUSY when init has not taken
// the earlier request within CONTROL_WAIT_MS).
static int publish_control(const char *temp, const char *path) {
    for (int waited = 0;; waited += CONTROL_POLL_MS) {
        // link() fails when the name exists, so of two setters only one
        // publishes at a time, also across processes.
        if (link(temp, path) == 0) return 0;
        if (errno != EEXIST) return -1;
        if (waited >= CONTROL_WAIT_MS) {
            errno = EBUSY;
            return -1;
        }
        timespec pause = {0, CONTROL_POLL_MS * 1000000L};
        nanosleep(&pause, nullptr);
    }
}

int property_get(const char *key, char *value, const char *default_value) {
    ssize_t len = -1;
    char path[PATH_MAX];
    if (key_is_valid(key) && store_path(path, sizeof(path), store_dir(), key) == 0) {
        int fd = open(path, O_RDONLY | O_CLOEXEC);
        if (fd >= 0) {
            // One read suffices: values are short regular files written whole.
            do {
                len = read(fd, value, VALUE_LEN_MAX);
            } while (len < 0 && errno == EINTR);
            close(fd);
        }
    }
    if (len > 0) {
        value[len] = '\0';
        return (int)len;
    }
    const char *fallback = default_value ? default_value : "";
    size_t n = strnlen(fallback, VALUE_LEN_MAX);
    memcpy(value, fallback, n);
    value[n] = '\0';
    return (int)n;
}

int property_set(const char *key, const char *value) {
    if (!value) value = "";
    size_t len = strnlen(value, PROPERTY_VALUE_MAX);
    if (!key_is_valid(key) || len > VALUE_LEN_MAX) {
        errno = EINVAL;
        return -1;
    }
    const char *dir = store_dir();
    char path[PATH_MAX];
    char temp[PATH_MAX];
    if (store_path(path, sizeof(path), dir, key) != 0) return -1;
    if (write_temp(temp, sizeof(temp), dir, value, len) != 0) return -1;

    int rc;
    if (is_control_key(key) && control_is_served(dir)) {
        rc = publish_control(temp, path);
        int saved = errno;
        unlink(temp);
        errno = saved;
    } else if (strncmp(key, "ro.", 3) == 0) {
        rc = link(temp, path);
        if (rc != 0 && errno == EEXIST) errno = EPERM;
        int saved = errno;
        unlink(temp);
        errno = saved;
    } else {
        rc = rename(temp, path);
        if (rc != 0) {
            int saved = errno;
            unlink(temp);
            errno = saved;
        }
    }
    return rc == 0 ? 0 : -1;
}
