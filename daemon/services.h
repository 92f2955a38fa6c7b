// Services: turning the name of a stream the host opens into the descriptor
// the stream's local socket reads and writes.
//
// A service is a connection (a TCP or local-domain socket, or a device file
// opened on the main thread), a thread service (a function run on a detached
// thread that talks to the stream through one end of a socket pair), an
// inline service (run at once on the main thread, returning the descriptor
// itself) or the shell (/system/bin/sh on a pseudo-terminal whose master is
// the stream's descriptor). This module also holds the small services that
// receive an update package in recovery, reboot the phone and restart the
// daemon in TCP, USB or root mode.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

struct Transport;

// A thread service: owns `fd` and closes it before returning, and frees its
// argument when the argument is a heap copy.
typedef void (*service_fn)(int fd, void *argument);

// Opens a connection or runs an inline service with the text after the
// prefix. Returns the stream's descriptor or -1. Main thread.
typedef int (*service_open_fn)(const char *argument, Transport *t);

enum service_kind : uint8_t {
    SERVICE_SOCKET,     // `open` connects a socket, which may wait for its peer:
                        // the daemon runs it on a connector thread
    SERVICE_CONNECTION, // `open` opens on the main thread
    SERVICE_INLINE,     // `open` runs the service on the main thread
    SERVICE_SHELL,      // /system/bin/sh on a pseudo-terminal
    SERVICE_THREAD,     // `function` on a service thread
};

// What a thread service receives as its argument.
enum service_argument : uint8_t {
    SERVICE_ARG_NONE,      // nothing
    SERVICE_ARG_COPY,      // a heap copy of the text after the prefix
    SERVICE_ARG_TRANSPORT, // the Transport that carried the "OPEN", with a reference
                           // taken for the service on the main thread
    SERVICE_ARG_NUMBER,    // the decimal number at the start of the text, or 0
};

// One row of the service table. A row whose handlers are both null names a
// service that this daemon does not offer yet: it is refused.
struct service_row {
    const char *prefix;
    service_kind kind;
    service_argument argument;
    bool recovery_only; // considered only when the daemon runs in recovery mode
    service_open_fn open;
    service_fn function;
};

// The service table in matching order; `*count` receives its length.
const service_row *service_table(size_t *count);

// Opens the service `name`: the first row whose prefix begins the name runs,
// with the rest of the name as its argument. `t` is the Transport that carried
// the "OPEN" (for "sync:"). Returns a close-on-exec descriptor for the stream,
// or -1 when no row matches or the service cannot be started. Main thread.
[[nodiscard]] int service_to_fd(const char *name, Transport *t);

enum {
    // Longest wait for a connection's peer to accept.
    SERVICE_CONNECT_TIMEOUT_MS = 10000,
};

// True when `name` is a socket connection ("tcp:", "local:", ...): a connect
// can wait for its peer, so the daemon makes it with service_connect_start
// rather than service_to_fd (which connects on the calling thread).
[[nodiscard]] bool service_is_socket(const char *name);

// Creates the channel through which connector threads wake the main loop
// (done once; later calls do nothing). Returns 0 or -1. Start-up, main
// thread.
[[nodiscard]] int services_init();

enum connect_start {
    CONNECT_DONE,    // connected at once
    CONNECT_PENDING, // a connector thread is on it
    CONNECT_FAILED,  // errno says why
};

// Connects the socket connection `name`. The peer is first tried without
// waiting: CONNECT_DONE with the socket (close-on-exec, owned by the caller)
// in `*fd`. A peer that does not answer at once (a listener with a full
// backlog) is left to a connector thread, bounded by
// SERVICE_CONNECT_TIMEOUT_MS: CONNECT_PENDING with a descriptor in `*fd`
// (close-on-exec, owned by the caller) that becomes readable once the attempt
// has ended, when service_connect_finish takes its result; closing it earlier
// abandons the attempt. A fixed number of connectors run at once; later
// attempts wait for a free one (the main loop starts them), and beyond a
// bound on waiting attempts they fail. Main thread.
[[nodiscard]] connect_start service_connect_start(const char *name, int *fd);

// Takes the result of an ended attempt from the descriptor that
// service_connect_start returned (the caller still closes that one). Returns
// the connected socket, close-on-exec and owned by the caller, or -1 with the
// connect's errno.
[[nodiscard]] int service_connect_finish(int fd);

// Runs `function(fd, argument)` on a detached thread, where `fd` is one end of
// a new socket pair; afterwards the thread flushes the log file. Returns the
// other end, which the caller owns, or -1 (then `argument` is still the
// caller's). Any thread.
[[nodiscard]] int create_service_thread(service_fn function, void *argument);

// Starts /system/bin/sh with the arguments `arg0` and `arg1` (either may be
// null, which ends the list) in a new session on a new pseudo-terminal.
// Returns the master, close-on-exec and owned by the caller, or -1. `*pid_out`
// receives the child's pid, or -1 when it could not be forked.
[[nodiscard]] int create_subprocess(const char *arg0, const char *arg1, pid_t *pid_out);

// Starts a shell running `command` (null: an interactive shell) and a thread
// that waits for it and then reports the master's descriptor number on
// subproc_notify_fd. Returns the master, owned by the caller, or -1.
[[nodiscard]] int create_subproc_thread(const char *command);

// The services of this module, run on service threads. Each closes `fd`.
// Receives `size` bytes (the argument, a number) into "/tmp/update", replies
// "OKAY" or "FAIL" and creates "/tmp/update.begin". Recovery mode only.
void recover_service(int fd, void *size);
// Unmounts the external storage through vdc and reboots with the reason (a
// heap copy, freed here).
void reboot_service(int fd, void *reason);
// Asks for a restart listening on TCP port `port` (a number).
void tcpip_service(int fd, void *port);
// Asks for a restart in USB mode.
void usb_service(int fd, void *unused);
// Asks for a restart as root, where the build allows it.
void root_service(int fd, void *unused);

// Test seam: the program create_subprocess runs instead of /system/bin/sh
// (null restores it). Set before any shell starts.
void services_set_shell_for_test(const char *path);

// Test seam: the function service_to_fd calls with the matched row, the text
// after its prefix and the Transport before running the row (null restores
// running every row). Its result is taken as the stream's descriptor, except
// SERVICE_RECORDER_RUN, which runs the row as usual. Lets tests and fuzz
// targets drive the table and the stream set-up without starting shells or
// anything else they choose to leave out. Set before the first "OPEN".
enum { SERVICE_RECORDER_RUN = -2 };
typedef int (*service_recorder_fn)(const service_row *row, const char *argument, Transport *t);
void services_set_recorder_for_test(service_recorder_fn recorder);
