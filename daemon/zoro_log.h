// Diagnostic log: one formatted line per call, sent to the platform log and
// to the log file's ring (zoro_logger).
//
// A line reads "MODULE:FUNCTION[L-LINE]: MESSAGE\n", where MODULE is the base
// name of the caller's source file without its extension. Error and fatal lines
// end in ": ERRNO, STRERROR" before the newline. Lines are at most 4096 bytes,
// terminator included; a longer message is cut and still ends in a newline.
//
// Any thread may log; a call never fails and leaves errno unchanged. Lines
// from different threads never interleave. Callers use the LOG_* macros,
// which pass the call site.
#pragma once

#include <stddef.h>

enum {
    ZORO_LOG_LINE_MAX = 4096, // line buffer, terminating zero included
};

// Formats one error-level line (with the errno suffix) and logs it. errno is
// read before anything else can change it and is left as it was.
void log_error(const char *file, const char *function, int line, const char *format, ...)
    __attribute__((format(printf, 4, 5)));

// Formats one debug-level line (no errno suffix) and logs it.
void log_debug(const char *file, const char *function, int line, const char *format, ...)
    __attribute__((format(printf, 4, 5)));

// Logs like log_error, then ends the process with abort(). The ring is not
// flushed first.
[[noreturn]] void log_fatal(const char *file, const char *function, int line, const char *format,
                            ...) __attribute__((format(printf, 4, 5)));

// Builds the line that the entry points log, without logging it: writes at
// most `size` bytes (terminator included) to `out` and returns the line's
// length, at most size - 1, newline included. `with_errno` adds the suffix
// for `err`. A `size` below 2 leaves no room for the newline and gives an
// empty line. Thread-safe; takes no lock. Exposed for tests.
size_t log_format_line(char *out, size_t size, const char *file, const char *function, int line,
                       bool with_errno, int err, const char *format, ...)
    __attribute__((format(printf, 8, 9)));

#define LOG_ERROR(...) log_error(__FILE__, __func__, __LINE__, __VA_ARGS__)
#define LOG_DEBUG(...) log_debug(__FILE__, __func__, __LINE__, __VA_ARGS__)
#define LOG_FATAL(...) log_fatal(__FILE__, __func__, __LINE__, __VA_ARGS__)
