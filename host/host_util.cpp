/*
 * Helpers shared by the host modules. They format a failure reason into a caller's buffer, read
 * the monotonic clock in milliseconds, pick a default file path from an environment variable or
 * from HOME, and write a whole buffer to a descriptor.
 */
#include "host_util.h"

#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

void host_util_set_error(char *err, size_t errlen, const char *format, ...) {
    if (err == nullptr || errlen == 0) return;
    va_list ap;
    va_start(ap, format);
    vsnprintf(err, errlen, format, ap);
    va_end(ap);
}

int64_t host_util_now_ms() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // Seconds are scaled up and nanoseconds cut down to milliseconds. The monotonic clock does not
    // jump when the wall clock is set, so deadlines built from it stay correct.
    return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

int host_util_default_path(const char *env_name, const char *file_name, char *out, size_t cap) {
    const char *named = getenv(env_name);
    int n;
    if (named != nullptr && named[0] != 0) {
        n = snprintf(out, cap, "%s", named);
    } else {
        const char *home = getenv("HOME");
        if (home == nullptr || home[0] == 0) return -1;
        n = snprintf(out, cap, "%s/.wex/%s", home, file_name);
    }
    // snprintf returns the length it wanted, so a result equal to cap means the NUL was dropped.
    return n >= 0 && (size_t)n < cap ? 0 : -1;
}

int host_util_write_all(int fd, const void *data, size_t len) {
    const char *at = static_cast<const char *>(data);
    while (len > 0) {
        ssize_t n = write(fd, at, len);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return -1;
        at += n;
        len -= (size_t)n;
    }
    return 0;
}
