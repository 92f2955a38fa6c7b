#include "wex_restorestat_service.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include "wex_utils.h"
#include "zoro_framework.h"
#include "zoro_log.h"

static const char RESTORE_START[] = "restore:START";
static const char STORAGE_INT[] = "/storage_int";

void enter_restore_service(int fd, void *) {
    if (send_command_to_framework(fd, RESTORE_START, (int)strlen(RESTORE_START)) < 0)
        LOG_ERROR("send restore start msg failed!");
}

void exit_restore_service(int fd, void *) {
    set_restore_mode(0);
    send_msg(fd, WEX_FINISH);
    close(fd);
}

// The number at the start of `text` as atoi reads it (blanks, a sign, then
// digits; 0 when there are none), without atoi's undefined overflow.
static long long leading_number(const char *text) {
    return strtoll(text, nullptr, 10);
}

// Sets owner, mode and time of `path`. Returns 0, or -1 after logging.
static int restore_attributes(const char *path, mode_t mode, uid_t uid, gid_t gid, time_t mtime) {
    // The owner first: changing it clears the set-user-ID and set-group-ID
    // bits, which the mode must then put back.
    if (chown(path, uid, gid) != 0) {
        LOG_ERROR(" chown %s:uid=%d,gid=%d", path, (int)uid, (int)gid);
        return -1;
    }
    if (chmod(path, mode) != 0) {
        LOG_ERROR(" chmod %s:mode=%d error", path, (int)mode);
        return -1;
    }
    utimbuf times = {};
    times.actime = 0;
    times.modtime = mtime;
    if (utime(path, &times) != 0) {
        LOG_ERROR("utime %s:mtime=%lu", path, (unsigned long)mtime);
        return -1;
    }
    return 0;
}

void restorestat_service(int fd, void *argument) {
    char *text = static_cast<char *>(argument);
    // Four numbers, each ended by ':', then the path.
    const char *fields[5] = {text};
    int found = 1;
    for (char *p = text; found < 5 && (p = strchr(p, ':')) != nullptr; found++) {
        *p++ = '\0';
        fields[found] = p;
    }

    char path[RESTORESTAT_PATH_MAX];
    size_t len = found == 5 ? strlen(fields[4]) : 0;
    bool answered = false;
    if (found != 5) {
        LOG_ERROR(" restorestat: %d of 5 fields", found);
    } else if (len + 1 >= sizeof(path)) {
        // Room is kept for the '/' a directory may get: a path that does not
        // fit is refused like one that cannot be reached.
        errno = ENAMETOOLONG;
        LOG_ERROR(" restorestat: path too long");
    } else if (memcpy(path, fields[4], len + 1), check_storage_path(path) != 0) {
        LOG_ERROR(" not enter restore mode");
    } else {
        mode_t mode = (mode_t)leading_number(fields[0]);
        uid_t uid = (uid_t)leading_number(fields[1]);
        gid_t gid = (gid_t)leading_number(fields[2]);
        time_t mtime = (time_t)leading_number(fields[3]);
        if (S_ISDIR(mode) && access(path, F_OK) != 0) {
            if (len == 0 || path[len - 1] != '/') {
                path[len++] = '/';
                path[len] = '\0';
            }
            if (mkdirs(path) != 0) {
                LOG_ERROR(" mkdirs %s error", path);
                if (errno == ENOSPC) send_msg(fd, WEX_ENOSPC);
                answered = true;
            }
        }
        if (!answered && restore_attributes(path, mode, uid, gid, mtime) == 0)
            send_msg(fd, WEX_FINISH);
    }
    if (!answered) {
        send_msg(fd, WEX_BREAK);
        usleep(20);
    }
    close(fd);
    free(text);
}

void create_directory_service(int fd, void *argument) {
    char *path = static_cast<char *>(argument);
    if (mkdirs(path) != 0) {
        LOG_ERROR(" mkdirs error");
        send_msg(fd, WEX_BREAK);
    } else {
        if (strncmp(path, STORAGE_INT, strlen(STORAGE_INT)) == 0 &&
            chown(path, STORAGE_INT_OWNER, STORAGE_INT_OWNER) != 0)
            LOG_ERROR("change file %s owner error", path);
        send_msg(fd, WEX_FINISH);
    }
    usleep(10);
    close(fd);
    free(path);
}
