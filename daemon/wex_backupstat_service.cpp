#include "wex_backupstat_service.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include "wex_utils.h"
#include "zoro_log.h"

// Opens the directory `name` inside `parent` (a descriptor, or AT_FDCWD) as
// a close-on-exec stream, never through a final symbolic link.
static DIR *open_dir_at(int parent, const char *name) {
    int fd = openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return nullptr;
    DIR *dir = fdopendir(fd);
    if (dir == nullptr) {
        int err = errno;
        close(fd);
        errno = err;
    }
    return dir;
}

// Counts the entry `name` of the directory `parent` (AT_FDCWD and the whole
// path for the top). `buf` holds the entry's full path (length `len`);
// entries below are appended to it on the way down and cut off again, so a
// deep tree costs one buffer.
static int count_entry(int parent, const char *name, char *buf, size_t len, int64_t *total) {
    struct stat st;
    if (fstatat(parent, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) {
            LOG_ERROR(" file '%s' is not exist", buf);
            return 0;
        }
        LOG_ERROR(" lstat %s error", buf);
        return -1;
    }
    if (!S_ISDIR(st.st_mode)) {
        *total += (int64_t)st.st_size;
        return 0;
    }
    DIR *dir = open_dir_at(parent, name);
    if (dir == nullptr) {
        LOG_ERROR(" opendir %s error", buf);
        return -1;
    }
    for (;;) {
        errno = 0;
        struct dirent *e = readdir(dir);
        if (e == nullptr) {
            if (errno == 0) break;
            LOG_ERROR(" readdir %s error", buf);
            closedir(dir);
            return -1;
        }
        const char *child = e->d_name;
        if (strcmp(child, "..") == 0 || strcmp(child, ".") == 0 || strcmp(child, "lost+found") == 0)
            continue;
        size_t child_len = strlen(child);
        if (len + 1 + child_len >= BACKUPSTAT_PATH_MAX) {
            // A path the buffer cannot hold is refused like a failed lstat.
            errno = ENAMETOOLONG;
            LOG_ERROR(" lstat %s/%s error", buf, child);
            closedir(dir);
            return -1;
        }
        buf[len] = '/';
        memcpy(buf + len + 1, child, child_len + 1);
        int r = count_entry(dirfd(dir), child, buf, len + 1 + child_len, total);
        buf[len] = '\0';
        if (r != 0) {
            LOG_ERROR(" count %s error", buf);
            closedir(dir);
            return -1;
        }
    }
    if (closedir(dir) != 0) {
        LOG_ERROR(" closedir error");
        return -1;
    }
    *total += (int64_t)st.st_size;
    return 0;
}

int count_recursive(const char *path, int64_t *total) {
    char buf[BACKUPSTAT_PATH_MAX];
    size_t len = strlen(path);
    if (len >= sizeof(buf)) {
        errno = ENAMETOOLONG;
        LOG_ERROR(" lstat %s error", "(path too long)");
        return -1;
    }
    memcpy(buf, path, len + 1);
    return count_entry(AT_FDCWD, path, buf, len, total);
}

void backupstat_service(int fd, void *argument) {
    char *path = static_cast<char *>(argument);
    size_t len = strlen(path);
    if (path[0] == '/' && len > 1 && path[len - 1] == '/') path[--len] = '\0';

    int64_t total = 0;
    struct stat st;
    if (len >= BACKUPSTAT_PATH_MAX) {
        // Too long for the walk: refused like any other failed access.
        errno = ENAMETOOLONG;
        LOG_ERROR(" access path error: too long");
    } else if (access(path, F_OK) != 0) {
        if (errno == EACCES) {
            LOG_ERROR(" no permission to access path '%s'", path);
            send_msg(fd, WEX_EACCES);
        } else if (errno == ENOENT) {
            LOG_ERROR(" path '%s' not exist", path);
            send_msg(fd, WEX_ENEST);
        }
    } else if (count_recursive(path, &total) != 0) {
        LOG_ERROR(" count_recursive error");
    } else if (lstat(path, &st) != 0) {
        LOG_ERROR(" lstat '%s' error", path);
    } else {
        char answer[160];
        snprintf(answer, sizeof(answer), "%d:%lu:%lu:%lld:%lu:%d", (int)st.st_mode,
                 (unsigned long)st.st_uid, (unsigned long)st.st_gid, (long long)total,
                 (unsigned long)st.st_mtime, S_ISDIR(st.st_mode) ? 1 : 0);
        send_msg(fd, answer);
    }
    close(fd);
    free(path);
}

void partion_info_service(int fd, void *argument) {
    char *path = static_cast<char *>(argument);
    struct statfs fs;
    if (statfs(path, &fs) != 0) {
        LOG_ERROR("partion_info_service: statfs '%s' error", path);
    } else {
        char answer[64];
        snprintf(answer, sizeof(answer), "%lld:%lld",
                 (long long)((uint64_t)fs.f_blocks * (uint64_t)fs.f_bsize),
                 (long long)((uint64_t)fs.f_bfree * (uint64_t)fs.f_bsize));
        send_msg(fd, answer);
    }
    close(fd);
    free(path);
}
