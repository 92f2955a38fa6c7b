#include "wex_backuplist_service.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "wex_utils.h"
#include "zoro_log.h"

enum {
    LINE_MAX_BYTES = LS_PATH_MAX + 128, // a header or a long line with its numbers
};

// ---------------------------------------------------------------------------
// The string list

int string_list_append(string_list *list, const char *text, size_t len) {
    if (list->count == list->capacity) {
        size_t capacity = list->capacity + list->capacity / 4 + 4;
        char **items = static_cast<char **>(realloc(list->items, capacity * sizeof(char *)));
        if (items == nullptr) return -1;
        list->items = items;
        list->capacity = capacity;
    }
    char *copy = static_cast<char *>(malloc(len + 1));
    if (copy == nullptr) return -1;
    memcpy(copy, text, len);
    copy[len] = '\0';
    list->items[list->count++] = copy;
    return 0;
}

static int compare_strings(const void *a, const void *b) {
    return strcmp(*static_cast<char *const *>(a), *static_cast<char *const *>(b));
}

void string_list_sort(string_list *list) {
    if (list->count > 1) qsort(list->items, list->count, sizeof(char *), compare_strings);
}

void string_list_free(string_list *list) {
    for (size_t i = 0; i < list->count; i++)
        free(list->items[i]);
    free(list->items);
    *list = {};
}

// ---------------------------------------------------------------------------
// Output

int ls_flush(ls_output *out) {
    if (out->failed) return -1;
    if (out->len == 0) return 0;
    size_t len = out->len;
    out->len = 0;
    if (write_fully(out->fd, out->buffer, (int)len) == 0) return 0;
    out->failed = true;
    return -1;
}

// Adds `len` bytes to the output, writing out a full buffer. Returns 0 or -1.
static int ls_write(ls_output *out, const char *data, size_t len) {
    if (len > sizeof(out->buffer) - out->len && ls_flush(out) != 0) return -1;
    if (len > sizeof(out->buffer)) {
        if (write_fully(out->fd, data, (int)len) == 0) return 0;
        out->failed = true;
        return -1;
    }
    memcpy(out->buffer + out->len, data, len);
    out->len += len;
    return 0;
}

static int ls_printf(ls_output *out, const char *format, ...) __attribute__((format(printf, 2, 3)));
static int ls_printf(ls_output *out, const char *format, ...) {
    char line[LINE_MAX_BYTES];
    va_list args;
    va_start(args, format);
    int n = vsnprintf(line, sizeof(line), format, args);
    va_end(args);
    if (n < 0) return -1;
    // Every line of the lister fits: its paths are bounded by LS_PATH_MAX.
    size_t len = (size_t)n < sizeof(line) ? (size_t)n : sizeof(line) - 1;
    return ls_write(out, line, len);
}

// ---------------------------------------------------------------------------
// Paths and directory streams

// Writes "DIR/NAME" ("/NAME" when DIR is "/") into `buf` of LS_PATH_MAX
// bytes. Returns 0, or -1 with ENAMETOOLONG when it does not fit: such a
// path is treated like one that lstat refused.
static int entry_path(char *buf, const char *dir, const char *name) {
    int n = strcmp(dir, "/") == 0 ? snprintf(buf, LS_PATH_MAX, "/%s", name)
                                  : snprintf(buf, LS_PATH_MAX, "%s/%s", dir, name);
    if (n < 0 || n >= LS_PATH_MAX) {
        errno = ENAMETOOLONG;
        return -1;
    }
    return 0;
}

// Whether a directory entry is listed at all.
static bool listed_name(const char *name, int flags) {
    if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0 || strcmp(name, "lost+found") == 0)
        return false;
    return name[0] != '.' || (flags & LS_ALL) != 0;
}

// Starts the directory stream in `*dir` over again. Some directory streams
// cannot be rewound and report ESPIPE; those are opened anew. Returns 0, or
// -1 when the reopening failed (`*dir` is then null).
static int rewind_dir(const char *path, DIR **dir) {
    errno = 0;
    rewinddir(*dir);
    if (errno != ESPIPE) return 0;
    return reopen_dir(path, dir);
}

// The last component of `path`; `path` itself when it ends in '/'.
static const char *last_component(const char *path) {
    const char *slash = strrchr(path, '/');
    return slash != nullptr && slash[1] != '\0' ? slash + 1 : path;
}

// ---------------------------------------------------------------------------
// The lister

// listfile, with the entry looked up inside the open directory `dir_fd`
// when it is not AT_FDCWD: the same entry as "DIR/NAME", without walking
// the whole path again for every entry.
static int listfile_at(ls_output *out, int dir_fd, const char *dir, const char *name, int flags) {
    if ((flags & (LS_LONG | LS_SIZE | LS_FLAGS)) == 0) {
        if (ls_printf(out, "%s\n", name) != 0) {
            LOG_ERROR("writex error: buf = %s", name);
            return LS_FAILED;
        }
        return LS_OK;
    }

    char buf[LS_PATH_MAX];
    const char *path = name;
    struct stat st;
    int stat_result;
    if (dir != nullptr) {
        stat_result = entry_path(buf, dir, name);
        path = buf;
    } else if (strlen(name) >= LS_PATH_MAX) {
        errno = ENAMETOOLONG;
        stat_result = -1;
    } else {
        stat_result = 0;
    }
    if (stat_result == 0)
        stat_result = dir != nullptr && dir_fd != AT_FDCWD
                          ? fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW)
                          : lstat(path, &st);

    if (flags & LS_LONG) {
        if (stat_result != 0) {
            LOG_ERROR(" lstat %s error", path);
            return LS_FAILED;
        }
        if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) return LS_OK;
        if (ls_printf(out, "%d %-8lu %-8lu %8lld %lu %s\n", (int)st.st_mode,
                      (unsigned long)st.st_uid, (unsigned long)st.st_gid, (long long)st.st_size,
                      (unsigned long)st.st_mtime, last_component(path)) != 0) {
            LOG_ERROR(" writex error: buf = %s", path);
            return LS_FAILED;
        }
        return LS_OK;
    }

    if (stat_result != 0) {
        LOG_ERROR("lstat '%s' failed: %s", path, strerror(errno));
        return LS_FAILED;
    }
    if ((flags & LS_SIZE) && ls_printf(out, "%lld ", (long long)st.st_blocks / 2) != 0) {
        LOG_ERROR("write blocks error");
        return LS_FAILED;
    }
    if (ls_printf(out, "%s", name) != 0) {
        LOG_ERROR("write %s error", name);
        return LS_FAILED;
    }
    return LS_OK;
}

int listfile(ls_output *out, const char *dir, const char *name, int flags) {
    return listfile_at(out, AT_FDCWD, dir, name, flags);
}

// The "total" line of `s`: the KiB of every listed entry. Leaves the stream
// rewound. Returns LS_OK, LS_FAILED or LS_REWIND_FAILED (`*dir` is then
// null).
static int write_total(ls_output *out, const char *path, DIR **dir, int flags) {
    char buf[LS_PATH_MAX];
    int32_t total = 0;
    for (struct dirent *e; (e = readdir(*dir)) != nullptr;) {
        if (!listed_name(e->d_name, flags)) continue;
        struct stat st;
        bool fits = entry_path(buf, path, e->d_name) == 0;
        if (!fits || lstat(buf, &st) != 0) {
            if (fits)
                LOG_ERROR(" lstat %s error", buf);
            else
                LOG_ERROR(" lstat %s/%s error", path, e->d_name);
            if (rewind_dir(path, dir) != 0) {
                LOG_ERROR("rewinddir error 1");
                return LS_REWIND_FAILED;
            }
            return LS_FAILED;
        }
        total += (int32_t)(st.st_blocks / 2);
    }
    if (ls_printf(out, "total %d\n", (int)total) != 0) {
        LOG_ERROR(" writex total %d error", (int)total);
        return LS_FAILED;
    }
    if (rewind_dir(path, dir) != 0) {
        LOG_ERROR("rewinddir error 2");
        return LS_REWIND_FAILED;
    }
    return LS_OK;
}

// Collects the subdirectories of `path` (full paths) from the rewound stream.
// Returns LS_OK, LS_FAILED or LS_REWIND_FAILED (`*dir` is then null).
static int collect_subdirectories(const char *path, DIR **dir, int flags, string_list *subdirs) {
    if (rewind_dir(path, dir) != 0) {
        LOG_ERROR(" rewinddir error 3");
        return LS_REWIND_FAILED;
    }
    char buf[LS_PATH_MAX];
    for (struct dirent *e; (e = readdir(*dir)) != nullptr;) {
        if (!listed_name(e->d_name, flags)) continue;
        // The entry's type, where the file system gives it, spares an lstat
        // of everything that is plainly not a directory.
        if (e->d_type != DT_UNKNOWN && e->d_type != DT_DIR) continue;
        struct stat st;
        if (entry_path(buf, path, e->d_name) != 0 ||
            fstatat(dirfd(*dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENAMETOOLONG)
                LOG_ERROR("%s/%s", path, e->d_name);
            else
                LOG_ERROR("%s", buf);
            return LS_FAILED;
        }
        if (S_ISDIR(st.st_mode) && string_list_append(subdirs, buf, strlen(buf)) != 0) {
            LOG_ERROR("%s", buf);
            return LS_FAILED;
        }
    }
    string_list_sort(subdirs);
    return LS_OK;
}

int listdir(ls_output *out, const char *path, int flags) {
    DIR *dir = nullptr;
    if (reopen_dir(path, &dir) != 0) {
        LOG_ERROR("opendir failed");
        return LS_FAILED;
    }
    int result = LS_OK;
    if (flags & LS_SIZE) {
        result = write_total(out, path, &dir, flags);
        if (result != LS_OK) {
            if (dir != nullptr) closedir(dir);
            return result;
        }
    }

    string_list names = {};
    for (struct dirent *e; (e = readdir(dir)) != nullptr;) {
        if (!listed_name(e->d_name, flags)) continue;
        if (string_list_append(&names, e->d_name, strlen(e->d_name)) != 0) {
            LOG_ERROR("opendir failed");
            string_list_free(&names);
            closedir(dir);
            return LS_FAILED;
        }
    }
    string_list_sort(&names);
    // Once the host has gone there is nobody to list for.
    for (size_t i = 0; i < names.count && !out->failed; i++)
        result = listfile_at(out, dirfd(dir), path, names.items[i], flags);
    string_list_free(&names);

    if ((flags & LS_RECURSE) == 0) {
        closedir(dir);
        return result;
    }

    string_list subdirs = {};
    int collected = collect_subdirectories(path, &dir, flags, &subdirs);
    // The stream is not needed while the subdirectories are listed; closing
    // it first keeps one descriptor open per listing, not one per level.
    if (dir != nullptr) closedir(dir);
    if (collected != LS_OK) {
        string_list_free(&subdirs);
        return collected;
    }
    for (size_t i = 0; i < subdirs.count && !out->failed; i++) {
        if (ls_printf(out, "\n%s:\n", subdirs.items[i]) != 0) {
            LOG_ERROR("writex error: buf = %s", subdirs.items[i]);
            result = LS_FAILED;
            break;
        }
        result = listdir(out, subdirs.items[i], flags);
    }
    string_list_free(&subdirs);
    return result;
}

int listpath(ls_output *out, const char *path, int flags) {
    char buf[LS_PATH_MAX];
    size_t len = strlen(path);
    struct stat st;
    int stat_result;
    if (len >= sizeof(buf)) {
        errno = ENAMETOOLONG;
        stat_result = -1;
    } else {
        memcpy(buf, path, len + 1);
        if (buf[0] == '/' && len > 1 && buf[len - 1] == '/') buf[len - 1] = '\0';
        stat_result = lstat(buf, &st);
    }
    if (stat_result != 0) {
        int err = errno;
        LOG_ERROR("lstat path '%s' error", len >= sizeof(buf) ? "(too long)" : buf);
        const char *marker = err == EACCES ? WEX_EACCES : err == ENOENT ? WEX_ENEST : nullptr;
        if (marker != nullptr) (void)ls_write(out, marker, WEX_MARKER_LEN);
        return LS_FAILED;
    }
    if ((flags & LS_DIRECTORY) || !S_ISDIR(st.st_mode)) return listfile(out, nullptr, buf, flags);
    if ((flags & LS_RECURSE) && ls_printf(out, "\n%s:\n", buf) != 0) {
        LOG_ERROR("writex error: buf = %s", buf);
        return LS_FAILED;
    }
    return listdir(out, buf, flags);
}

// The bits of one option letter, or 0 for a letter outside the table.
static int option_bits(char letter) {
    switch (letter) {
    case 'l':
    case 'n':
        return LS_LONG;
    case 'a':
        return LS_ALL;
    case 'R':
        return LS_RECURSE;
    case 'd':
        return LS_DIRECTORY;
    case 's':
        return LS_SIZE;
    case 'F':
        return LS_FLAGS;
    default:
        return 0;
    }
}

int ls_main(ls_output *out, int argc, char **argv) {
    // Every option is read before anything is listed, so that a request with
    // a letter outside the table ends without output.
    int flags = 0;
    for (int i = 1; i < argc; i++) {
        if (argv[i][0] != '-') continue;
        for (const char *c = argv[i] + 1; *c != '\0'; c++) {
            int bits = option_bits(*c);
            if (bits == 0) {
                LOG_ERROR("%s: Unknown option '-%c'. Aborting.", "ls", *c);
                return LS_BAD_OPTION;
            }
            flags |= bits;
        }
    }
    int result = LS_OK;
    bool listed = false;
    for (int i = 1; i < argc; i++) {
        if (argv[i][0] == '-') continue;
        result = listpath(out, argv[i], flags);
        listed = true;
    }
    if (!listed) result = listpath(out, ".", flags);
    return result;
}

void backuplist_service(int fd, void *argument) {
    char *text = static_cast<char *>(argument);
    char *colon = strchr(text, ':');
    ls_output *out = static_cast<ls_output *>(calloc(1, sizeof(ls_output)));
    if (colon == nullptr || out == nullptr) {
        if (colon == nullptr) LOG_ERROR("backuplist: no ':' in '%s'", text);
        free(out);
        close(fd);
        free(text);
        return;
    }
    *colon = '\0';
    out->fd = fd;
    char program[] = "ls";
    char *argv[] = {program, text, colon + 1};
    int result = ls_main(out, 3, argv);
    if (result != LS_BAD_OPTION) {
        if (ls_flush(out) != 0) LOG_ERROR("writex error: buf = %s", "(end of listing)");
        if (result == LS_REWIND_FAILED && write_fully(fd, WEX_ESPIPE, WEX_MARKER_LEN) != 0)
            LOG_ERROR("write '%s' error", WEX_ESPIPE);
    }
    free(out);
    usleep(10);
    close(fd);
    free(text);
}
