// Statistics for a backup: "backupstat:PATH" answers the attributes of a path
// with the total size of everything below it, "partion-info:PATH" the size
// and free space of the file system that holds a path.
//
// Each request keeps its own total, so that requests may run at once. The
// functions run on the request's service thread.
#pragma once

#include <stdint.h>

enum {
    BACKUPSTAT_PATH_MAX = 4096, // the walk's path buffer, terminator included
};

// Adds to `*total` the st_size of `path` and, for a directory, of every file
// and directory below it (names beginning with '.' included; "lost+found"
// left out). A path that does not exist counts nothing. Returns 0, or -1 when
// an entry cannot be lstat'ed, a directory cannot be read or a path does not
// fit BACKUPSTAT_PATH_MAX (all logged); `*total` is then partial.
[[nodiscard]] int count_recursive(const char *path, int64_t *total);

// The "backupstat:" service: `path` is a heap copy, freed here. Answers
// "MODE:UID:GID:TOTAL:MTIME:ISDIR", or the "_##WEX_EACCES##_" or
// "_##WEX_ENEST###_" marker when the path cannot be reached, or nothing on
// other failures; then closes `fd`.
void backupstat_service(int fd, void *path);

// The "partion-info:" service: `path` is a heap copy, freed here. Answers
// "TOTAL:FREE" in bytes for the file system holding the path, or nothing
// when statfs fails; then closes `fd`.
void partion_info_service(int fd, void *path);
