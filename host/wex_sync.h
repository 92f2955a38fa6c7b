// The file sync protocol from the host's side: "sync:" streams that list,
// stat, push and pull, and the one-shot services "filemove:", "filerm:" and
// "mkdir:".
//
// A wex_sync_conn carries the sync streams of one connection. Several
// threads may each open and use their own stream on it at once: whichever
// thread waits receives packets for all of them, and whole-file transfers
// through the USB data port are taken one at a time, since the data port
// does not say which stream a file belongs to. A wex_sync stream is used by
// one thread at a time.
//
// Results: 0 on success; 1 when the phone refused (a "FAIL", whose text goes
// to `err`); -1 when the stream or the connection failed (the reason goes to
// `err`; the stream is of no further use).
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include "wex_client.h"

struct wex_sync_conn;
struct wex_sync;

// The largest file the phone moves through the data port; larger ones go
// through the stream, on a connection that announces no data port
// (wex_target.stream_only).
constexpr uint64_t WEX_SYNC_DATA_PORT_MAX = 0x7FFFFFFF;

// Starts carrying sync streams on `c`, which the caller keeps and closes
// after wex_sync_conn_free. `timeout_ms` bounds every wait for the phone.
// Returns null when out of memory.
[[nodiscard]] wex_sync_conn *wex_sync_conn_new(wex_conn *c, int timeout_ms);
// Frees the carrier; its streams must have been closed.
void wex_sync_conn_free(wex_sync_conn *m);

// Opens a "sync:" stream and learns whether the phone moves file contents
// through the data port. Returns the stream, or null with the reason.
[[nodiscard]] wex_sync *wex_sync_open(wex_sync_conn *m, char *err, size_t errlen);
// Ends the stream with "QUIT" and waits for the phone to close it (which it
// does once the stream's last transfer has ended), then frees it. Returns 0
// or -1.
int wex_sync_close(wex_sync *s);
// Drops the stream at once (the phone sees it closed), then frees it.
void wex_sync_abort(wex_sync *s);
// Whether pushes and pulls of this stream go through the data port.
bool wex_sync_uses_data_port(const wex_sync *s);

// The status of a remote path, as lstat sees it on the phone.
struct wex_sync_status {
    bool exists;
    uint32_t mode;
    uint32_t size; // low 32 bits
    uint32_t mtime;
};

[[nodiscard]] int wex_sync_stat(wex_sync *s, const char *path, wex_sync_status *out, char *err,
                                size_t errlen);

// Lists a remote directory: `entry` is called for every entry ("." and ".."
// included) and may return non-zero to stop early (the rest is still read).
// A directory that does not exist lists nothing.
typedef int (*wex_sync_entry_fn)(void *context, const char *name, const wex_sync_status *status);
[[nodiscard]] int wex_sync_list(wex_sync *s, const char *path, wex_sync_entry_fn entry,
                                void *context, char *err, size_t errlen);

// Called with the bytes of the current file moved so far. Through the data
// port it is called from a helper thread.
typedef void (*wex_sync_progress_fn)(void *context, uint64_t done);

// Pushes `size` bytes of `fd` (read from its current position) to `remote`
// with `mode` (its permission bits; the phone gives group and others the
// owner's bits).
[[nodiscard]] int wex_sync_push_file(wex_sync *s, int fd, uint64_t size, uint32_t mode,
                                     const char *remote, wex_sync_progress_fn progress,
                                     void *context, char *err, size_t errlen);
// Makes `remote` a symbolic link to `target`.
[[nodiscard]] int wex_sync_push_link(wex_sync *s, const char *target, const char *remote, char *err,
                                     size_t errlen);
// Pulls `remote` into `fd` (written from its current position); `*size`
// receives the bytes written.
[[nodiscard]] int wex_sync_pull_file(wex_sync *s, const char *remote, int fd, uint64_t *size,
                                     wex_sync_progress_fn progress, void *context, char *err,
                                     size_t errlen);

// Runs a one-shot service ("filemove:SRC,DST", "filerm:PATH", "mkdir:PATH")
// on a stream of its own: 0 for "OKAY", 1 for "FAIL", -1 on failure.
[[nodiscard]] int wex_sync_one_shot(wex_sync_conn *m, const char *service, char *err,
                                    size_t errlen);

// Opens a stream on any other service `name` (for instance
// "backupstat:/sdcard"); its answer is read with wex_sync_read, which returns
// fewer bytes than asked once the phone has closed the stream. Returns the
// stream (freed with wex_sync_abort, or wex_sync_close for "sync:" itself),
// or null with the reason; `*refused` tells a refused service from a failed
// connection.
[[nodiscard]] wex_sync *wex_sync_open_service(wex_sync_conn *m, const char *name, bool *refused,
                                              char *err, size_t errlen);

// Raw access for tests of the protocol itself. Writes are gathered into full
// packets until wex_sync_flush; wex_sync_read returns exactly `len` bytes,
// fewer once the phone has closed the stream, or -1.
[[nodiscard]] int wex_sync_write(wex_sync *s, const void *data, size_t len);
[[nodiscard]] int wex_sync_flush(wex_sync *s);
[[nodiscard]] ssize_t wex_sync_read(wex_sync *s, void *buf, size_t len);
// Whether the phone has closed the stream and everything it sent was read.
bool wex_sync_ended(wex_sync *s);
