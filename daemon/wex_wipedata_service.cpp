/*
 * Serves a wipedata request: the argument is split in place at its first ':' into option text and
 * path, each target is checked against the storage-path rule, rm_main removes them, and the host
 * gets one status marker before the descriptor is closed and the argument freed.
 */
#include "wex_wipedata_service.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "wex_utils.h"
#include "zoro_log.h"

static void usage() {
    LOG_ERROR("rm [-rR] <target>\n");
}

static bool recursive_option(const char *text) {
    return strcmp(text, "-r") == 0 || strcmp(text, "-R") == 0;
}

int rm_main(int argc, char **argv) {
    if (argc < 2) {
        usage();
        errno = EINVAL;
        return -1;
    }
    bool recursive = recursive_option(argv[1]);
    // With "rm", "-x", "/sdcard/a" nothing is recursive, so "-x" is removed as a target before
    // "/sdcard/a".
    for (int i = recursive ? 2 : 1; i < argc; i++) {
        int r = recursive ? unlink_recursive(argv[i]) : unlink(argv[i]);
        if (r != 0) {
            LOG_ERROR("rm failed for %s", argv[i]);
            return -1;
        }
    }
    return 0;
}

void wipedata_service(int fd, void *argument) {
    char *text = static_cast<char *>(argument);
    char *colon = strchr(text, ':');
    const char *answer = WEX_BREAK;
    if (colon == nullptr) {
        LOG_ERROR(" wipedata: no ':' in '%s'", text);
    } else {
        *colon = '\0';
        char program[] = "rm";
        char *argv[] = {program, text, colon + 1};
        // An option text that is not "-r" or "-R" is removed as a target
        // too, so it must pass the same rule as the path.
        if (check_storage_path(argv[2]) != 0 ||
            (!recursive_option(argv[1]) && check_storage_path(argv[1]) != 0)) {
            LOG_ERROR(" not enter restore mode");
        } else if (rm_main(3, argv) == 0 || errno == EROFS) {
            answer = WEX_FINISH;
        } else {
            LOG_ERROR(" rm_main error");
        }
    }
    send_msg(fd, answer);
    usleep(10);
    close(fd);
    free(text);
}
