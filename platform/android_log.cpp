#include "android_log.h"

#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

// Each call becomes "PRIO/TAG: TEXT" lines on standard error, one line per
// line of the message, all written with a single write() so that lines from
// the threads and processes sharing the phone's logcat never interleave. A
// trailing newline of the message ends its last line; none is doubled.

enum {
    MESSAGE_MAX = 4096, // the platform shortens longer messages
    OUTPUT_MAX = 8192,
};

static char priority_letter(int prio) {
    switch (prio) {
    case 2:
        return 'V';
    case ANDROID_LOG_DEBUG:
        return 'D';
    case 4:
        return 'I';
    case 5:
        return 'W';
    case ANDROID_LOG_ERROR:
        return 'E';
    case 7:
        return 'F';
    }
    return '?';
}

int __android_log_print(int prio, const char *tag, const char *fmt, ...) {
    int saved_errno = errno;
    char message[MESSAGE_MAX];
    va_list args;
    va_start(args, fmt);
    int n = vsnprintf(message, sizeof(message), fmt, args);
    va_end(args);
    if (n < 0) {
        errno = saved_errno;
        return -1;
    }
    size_t message_len = strnlen(message, sizeof(message) - 1);
    if (message_len > 0 && message[message_len - 1] == '\n') --message_len;

    char prefix[128];
    int prefix_len =
        snprintf(prefix, sizeof(prefix), "%c/%s: ", priority_letter(prio), tag ? tag : "");
    if (prefix_len < 0 || (size_t)prefix_len >= sizeof(prefix))
        prefix_len = (int)strnlen(prefix, sizeof(prefix) - 1);

    char out[OUTPUT_MAX];
    size_t used = 0;
    size_t start = 0;
    // One output line per message line; a message too long for the buffer
    // is cut, and the output still ends in a newline.
    for (;;) {
        const char *nl = (const char *)memchr(message + start, '\n', message_len - start);
        size_t end = nl ? (size_t)(nl - message) : message_len;
        if (used + (size_t)prefix_len + 1 > sizeof(out)) break;
        memcpy(out + used, prefix, (size_t)prefix_len);
        used += (size_t)prefix_len;
        size_t room = sizeof(out) - used - 1;
        size_t len = end - start < room ? end - start : room;
        memcpy(out + used, message + start, len);
        used += len;
        out[used++] = '\n';
        if (end >= message_len) break;
        start = end + 1;
    }

    ssize_t written;
    do {
        written = write(STDERR_FILENO, out, used);
    } while (written < 0 && errno == EINTR);
    errno = saved_errno;
    return written < 0 ? -1 : (int)written;
}
