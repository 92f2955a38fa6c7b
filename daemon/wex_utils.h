// Helpers shared by the services: exact and partial I/O on stream
// descriptors, the status markers written to the host, a decoder for
// fixed-width hexadecimal fields, the storage-path rule, the daemon's
// restore-mode flag, and small file-system helpers.
//
// Everything here but the restore-mode accessors is reentrant and may be
// called from any thread; the restore-mode accessors are thread-safe.
// Descriptors and directory streams created here are close-on-exec.
#pragma once

#include <dirent.h>
#include <stddef.h>
#include <sys/types.h>

// Status markers. Each is exactly WEX_MARKER_LEN characters and goes on the
// wire as text without a terminator or newline; the host matches them byte
// for byte, so the differing counts of '#' matter.
enum {
    WEX_MARKER_LEN = 16,
};
inline constexpr char WEX_EACCES[] = "_##WEX_EACCES##_"; // permission denied
inline constexpr char WEX_ENEST[] = "_##WEX_ENEST###_";  // path does not exist
inline constexpr char WEX_ESPIPE[] = "_##WEX_ESPIPE##_"; // listing cut short
inline constexpr char WEX_ENOSPC[] = "_##WEX_ENOSPC##_"; // no space left
inline constexpr char WEX_FINISH[] = "_##WEX_FINISH##_"; // operation completed
inline constexpr char WEX_BREAK[] = "_###WEX_BREAK##_";  // failed or refused
inline constexpr char WEX_EMPTY[] = "_###WEX_EMPTY##_";  // value is empty

static_assert(sizeof(WEX_EACCES) - 1 == WEX_MARKER_LEN);
static_assert(sizeof(WEX_ENEST) - 1 == WEX_MARKER_LEN);
static_assert(sizeof(WEX_ESPIPE) - 1 == WEX_MARKER_LEN);
static_assert(sizeof(WEX_ENOSPC) - 1 == WEX_MARKER_LEN);
static_assert(sizeof(WEX_FINISH) - 1 == WEX_MARKER_LEN);
static_assert(sizeof(WEX_BREAK) - 1 == WEX_MARKER_LEN);
static_assert(sizeof(WEX_EMPTY) - 1 == WEX_MARKER_LEN);

// Reads exactly `len` bytes into `buf`. EINTR is retried without limit; other
// read errors are retried too, but the fourth one within a call fails.
// Returns 0, or -1 when the stream ended first (errno 0), on the fourth error
// (errno of that error) or when `len` is negative (EINVAL). Bytes read before
// a failure stay in `buf`.
[[nodiscard]] int read_fully(int fd, void *buf, int len);

// Writes all `len` bytes of `buf`, retrying EINTR. Returns 0, or -1 on any
// other error (errno kept), on a write of 0 bytes (errno 0) or when `len` is
// negative (EINVAL).
[[nodiscard]] int write_fully(int fd, const void *buf, int len);

// Reads up to `len` bytes, stopping at end of stream or at the first error
// (EINTR included). Returns the count read, or -1 when the very first read
// failed (errno kept) or `len` is negative (EINVAL).
[[nodiscard]] int read_some(int fd, void *buf, int len);

// Writes up to `len` bytes with the same rules as read_some.
[[nodiscard]] int write_some(int fd, const void *buf, int len);

// Writes the characters of `text` without its terminator. A failure is only
// logged; the caller carries on either way.
void send_msg(int fd, const char *text);

// Returns the value of exactly `len` hexadecimal digits at `text` (either
// case), 0 when `len` is 0, or -1 when any of the characters is not a digit
// or `len` is negative. Callers keep `len` at 7 or less so the value fits.
[[nodiscard]] int hex_value(const char *text, int len);

// Creates a connected pair of local stream sockets in `fds`, both
// close-on-exec. Returns 0 or -1 with errno.
[[nodiscard]] int make_socket_pair(int fds[2]);

// A command child and the descriptor that goes with it, handed to reap_child.
// Allocate it with malloc or calloc: reap_child frees it.
struct reap_child_record {
    pid_t pid;
    int fd; // closed once the child has ended; -1 for none
};

// Thread body (pthread signature): waits for the child in `record` (a
// reap_child_record) to end, then shuts its descriptor's connection down
// when it is a socket (so that the stream it belongs to ends even while
// programs started by the child still hold the other end), closes it and
// frees the record. Meant for a detached thread; returns nullptr.
void *reap_child(void *record);

// The restore-mode flag: 0 at start-up, non-zero while the daemon is in
// restore mode. Both accessors take restore_mode_lock for the single access.
[[nodiscard]] int is_restore_mode();
void set_restore_mode(int value);

// Returns 0 when the entry `path` names may be created, replaced or removed
// by a host, -1 when not. In restore mode every path is allowed. Otherwise
// the path must begin with one of the storage prefixes ("/sdcard/",
// "/data/local/tmp/", ...), contain no ".." component, and the directory that
// really holds the entry must lie in storage too: the existing components
// are resolved, symbolic links included, so that a link inside storage
// cannot lead out of it. The last component itself is not followed: a link
// there is replaced or removed, never what it points to. Any thread.
[[nodiscard]] int check_storage_path(const char *path);

// The same for a path that is used through its last component as well (the
// target of a move, which goes into it when it is a directory): a link there
// is followed too.
[[nodiscard]] int check_storage_path_follow(const char *path);

// Test seam: replaces the storage prefixes (each ending in '/'); null
// restores the built-in list. The array must outlive its use.
void wex_utils_set_storage_prefixes_for_test(const char *const *prefixes, size_t count);

// Creates every missing parent directory of `path` (mode 0775), never the
// last component. Returns 0, or -1 with errno when a mkdir fails other than
// with EEXIST or when the path has 4096 characters or more (ENAMETOOLONG).
[[nodiscard]] int mkdirs(const char *path);

// Creates every component of `path` as a directory (mode 0777), skipping
// those that exist. Returns 0, 1 when the path is too long (ENAMETOOLONG), or
// -1 when a mkdir fails; both failures are reported on standard error.
[[nodiscard]] int make_path(const char *path);

// Removes a file, symbolic link or other non-directory, or a directory with
// everything below it. Symbolic links are removed, never followed. Returns 0
// or -1 with errno; on failure part of the tree may already be gone.
[[nodiscard]] int unlink_recursive(const char *path);

// Renames `source` to `target`, or into `target` under its own last component
// when `target` is an existing directory. Returns 0 or -1; failures are
// reported on standard error and leave errno set.
[[nodiscard]] int move_path(const char *source, const char *target);

// Searches the directories of PATH (or the platform's default list when PATH
// is unset; empty elements are skipped) for a regular file `name` and returns
// its full path in a malloc'ed string the caller frees, or nullptr when none
// is found. Ends the daemon if memory runs out.
[[nodiscard]] char *concat_path_file(const char *name);

// Returns 1 when concat_path_file finds `name`, else 0.
[[nodiscard]] int is_in_path(const char *name);

// Closes the directory stream in `*dir_handle` (if any) and opens `path` in
// its place. Returns 0, or -1 with errno and `*dir_handle` null when the
// open fails.
[[nodiscard]] int reopen_dir(const char *path, DIR **dir_handle);
