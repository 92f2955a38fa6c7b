#include "zoro_log.h"

#include <errno.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "android_log.h"
#include "zoro_logger.h"

// Taken around the whole formatter so that lines from different threads
// never interleave, in the ring or in the platform log. The logger's own
// mutex is always taken after this one.
static pthread_mutex_t log_lock = PTHREAD_MUTEX_INITIALIZER;

static const char LOG_TAG[] = "wex_debug";

// Appends printf-formatted text to the line in out[0, size), cutting what
// does not fit. *length stays at most size - 1 and out stays terminated.
static void append_v(char *out, size_t size, size_t *length, const char *format, va_list args)
    __attribute__((format(printf, 4, 0)));
static void append_v(char *out, size_t size, size_t *length, const char *format, va_list args) {
    if (*length + 1 >= size) {
        return;
    }
    int n = vsnprintf(out + *length, size - *length, format, args);
    if (n < 0) {
        out[*length] = '\0';
        return;
    }
    size_t end = *length + (size_t)n;
    *length = end < size - 1 ? end : size - 1;
}

static void append(char *out, size_t size, size_t *length, const char *format, ...)
    __attribute__((format(printf, 4, 5)));
static void append(char *out, size_t size, size_t *length, const char *format, ...) {
    va_list args;
    va_start(args, format);
    append_v(out, size, length, format, args);
    va_end(args);
}

// The module a call site belongs to: the base name of its source file without
// the extension ("/x/daemon/wex.cpp" gives "wex"). A leading dot is kept as
// part of the name.
static void module_name(const char *file, const char **name, int *name_length) {
    const char *slash = strrchr(file, '/');
    const char *base = slash ? slash + 1 : file;
    const char *dot = strrchr(base, '.');
    *name = base;
    *name_length = (int)(dot && dot != base ? (size_t)(dot - base) : strlen(base));
}

static size_t format_line_v(char *out, size_t size, const char *file, const char *function,
                            int line, bool with_errno, int err, const char *format, va_list args)
    __attribute__((format(printf, 8, 0)));
static size_t format_line_v(char *out, size_t size, const char *file, const char *function,
                            int line, bool with_errno, int err, const char *format, va_list args) {
    if (size == 0) {
        return 0;
    }
    out[0] = '\0';
    if (size < 2) {
        return 0;
    }

    const char *module;
    int module_length;
    module_name(file ? file : "", &module, &module_length);

    size_t length = 0;
    append(out, size, &length, "%.*s:%s[L-%d]: ", module_length, module, function ? function : "",
           line);
    append_v(out, size, &length, format, args);
    if (with_errno) {
        char text[128];
        // The GNU strerror_r: returns the text, which need not be in `text`.
        append(out, size, &length, ": %d, %s", err, strerror_r(err, text, sizeof(text)));
    }

    // The line always ends in a newline: cut the text to make room for it.
    if (length > size - 2) {
        length = size - 2;
    }
    out[length++] = '\n';
    out[length] = '\0';
    return length;
}

size_t log_format_line(char *out, size_t size, const char *file, const char *function, int line,
                       bool with_errno, int err, const char *format, ...) {
    va_list args;
    va_start(args, format);
    size_t length = format_line_v(out, size, file, function, line, with_errno, err, format, args);
    va_end(args);
    return length;
}

// Builds one line under the log mutex and sends it to the ring and the
// platform log. errno is read right after the mutex is taken, so that no other
// logging thread can change what the line reports, and is left as it was.
static void log_line_v(int priority, bool with_errno, const char *file, const char *function,
                       int line, const char *format, va_list args)
    __attribute__((format(printf, 6, 0)));
static void log_line_v(int priority, bool with_errno, const char *file, const char *function,
                       int line, const char *format, va_list args) {
    pthread_mutex_lock(&log_lock);
    int err = errno;
    char buffer[ZORO_LOG_LINE_MAX] = {};
    size_t length =
        format_line_v(buffer, sizeof(buffer), file, function, line, with_errno, err, format, args);
    log_write(buffer, length);
    __android_log_print(priority, LOG_TAG, "%s", buffer);
    pthread_mutex_unlock(&log_lock);
    errno = err;
}

void log_error(const char *file, const char *function, int line, const char *format, ...) {
    va_list args;
    va_start(args, format);
    log_line_v(ANDROID_LOG_ERROR, true, file, function, line, format, args);
    va_end(args);
}

void log_debug(const char *file, const char *function, int line, const char *format, ...) {
    va_list args;
    va_start(args, format);
    log_line_v(ANDROID_LOG_DEBUG, false, file, function, line, format, args);
    va_end(args);
}

void log_fatal(const char *file, const char *function, int line, const char *format, ...) {
    va_list args;
    va_start(args, format);
    log_line_v(ANDROID_LOG_ERROR, true, file, function, line, format, args);
    va_end(args);
    // The ring is not flushed: a fatal line reaches the platform log at once
    // and the log file only if a flush happened in between.
    abort();
}
