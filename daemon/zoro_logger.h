// The daemon's log file: an 8 KiB in-memory ring of recent log lines that is
// written to "/cache/zoro.log" when a line wraps it or when logger_flush() is
// called. The file is circular: once about 2 MiB have been written it is
// written again from offset 0, and the history marker always follows the
// newest output, separating it from the older pass behind it.
//
// Lock order: callers of log_write() hold the log mutex of zoro_log; this
// module's own mutex is taken inside it and never the other way round.
#pragma once

#include <stddef.h>

enum {
    ZORO_LOGGER_RING_SIZE = 8192,        // ring capacity; a power of two
    ZORO_LOGGER_WRAP_SIZE = 2097152,     // file size after which writing restarts at 0
    ZORO_LOGGER_HISTORY_MARKER_LEN = 27, // strlen(ZORO_LOGGER_HISTORY_MARKER)
};

// Separates the newest output (before it) from the previous pass (after it).
inline constexpr char ZORO_LOGGER_HISTORY_MARKER[] = "\n~@~@~@:LOG_HISTORY:@~@~@~\n";
static_assert(sizeof(ZORO_LOGGER_HISTORY_MARKER) - 1 == ZORO_LOGGER_HISTORY_MARKER_LEN);

// Moves the previous run's "/cache/zoro.log" to "/cache/zoro_last.log" and
// starts a new, empty "/cache/zoro.log". Called once by start-up, on the main
// thread, before other threads exist. On failure "open log path error" is
// logged at error level and lines go to the platform log only.
void logger_init();

// What logger_init() does, with the two paths given; a test seam that lets
// tests keep the files in a directory of their own. Returns 0, or -1 with
// errno set when `path` cannot be opened (the error is logged as above).
// Must not be called with the log mutex held: a failure is logged.
int logger_init_at(const char *path, const char *last_path);

// Appends `length` bytes of `text` to the ring and writes the ring to the
// file when the text reaches or passes the ring's end. Called by the log
// formatter only, with the log mutex held; `length` is at most the ring size
// (only the last ZORO_LOGGER_RING_SIZE bytes of a longer text are kept).
// Leaves errno unchanged.
void log_write(const char *text, size_t length);

// Writes the ring to the file now and forces it to storage. Any thread; may be
// called without the log mutex. Errors are ignored and errno is left
// unchanged.
void logger_flush();

// Test seam: closes the log file if it is open and returns the module to its
// state at process start (no file, empty ring, no history mode).
void logger_reset_for_test();
