// The framework channel: the local stream socket on which the Android
// framework (and the companion app, told apart by its first four bytes)
// connects to the daemon. Commands go from host streams, or from the daemon
// itself, to the framework; the framework answers a waiting host stream,
// gives the daemon local instructions, or sends records for the USB
// network-sharing stream.
//
// Wire format. Every number is fixed-width hexadecimal text without a
// terminator; the daemon writes lower case, either case is read.
//   command, daemon to framework:  id (4) | length n (4) | n bytes, 1 <= n <= 1024
//   message, framework to daemon:  id (4) | type (4) | length L (8) | L bytes
// Types: 0 a reply, passed to the waiting stream; 1 a local message, a 4-digit
// subtype and L - 4 bytes of text (1 restore confirmation, 2 wireless start,
// 3 remote-control command); 2 a share-net record, a 4-digit target and
// L - 4 bytes of payload.
//
// Identifiers. A command that a host stream waits on carries a request
// number (1 to ffff) that the channel issues and that names the stream until
// the framework's message bearing it arrives; 0 means no stream waits. The
// channel owns each waiting stream: it answers it, closes it after the
// framework's message for it, or closes it unanswered when the framework
// connection it was sent on ends. A number is never issued again while its
// stream waits, and a message whose number names no waiting stream touches no
// descriptor, so a late or repeated answer cannot reach a newer stream.
//
// Threads. The listener runs on the main thread and only accepts; each new
// client gets a thread of its own that reads its tag (bounded in time) and,
// for the framework, then reads its messages. Commands may be sent from any
// thread.
#pragma once

#include <stdint.h>

enum {
    ZORO_FRAMEWORK_COMMAND_MAX = 1024, // longest command text
    ZORO_FRAMEWORK_BODY_MAX = 65536,   // longest body of a local or share-net message
    ZORO_FRAMEWORK_WAITING_MAX = 64,   // streams waiting for an answer at once
    ZORO_FRAMEWORK_PENDING_MAX = 16,   // new clients whose tag is still awaited
    ZORO_FRAMEWORK_TAG_WAIT_MS = 2000, // longest wait for a new client's tag
};

// Start-up step: takes over init's listening socket "zoro" (its descriptor is
// in ANDROID_SOCKET_zoro), marks it close-on-exec, listens on it and
// registers it with the event loop. Returns 0, or -1 when there is no such
// socket or it cannot listen; the channel is then absent and every command
// fails; start-up goes on either way. Main thread.
int zoro_socket_init();

// Event-loop handler of the listening socket: accepts one client and starts
// its thread. Never blocks. Main thread.
void zoro_socket_listener(int fd, unsigned events, void *user);

// Body of the reader thread of the framework connection `fd`, which the
// thread owns: reads and handles messages until the connection fails or is
// replaced, then closes `fd`, closes the streams still waiting on it and, if
// no newer connection has been recorded, sets "zoro.framework_channel.ready"
// to "0". Returns 0.
int zoro_framework_msg_proc(int fd);

// Reads one hexadecimal field of `len` characters (4 or 8) from `fd` into
// `buf`, which holds at least len + 1 bytes and is cleared here. Returns the
// value, or -1 when the field could not be read or decoded (an 8-character
// field with the top bit set counts as undecodable). Reader thread.
[[nodiscard]] int read_int(int fd, char *buf, int len);

// Relays a reply body of `len` bytes from the framework connection `fd` to
// the waiting stream `remote_fd` in chunks of at most 1024 bytes. With
// `remote_fd` at 0 or less, or once a write to it failed, the rest of the
// body is read and dropped so the connection stays in step. Returns 0, or -1
// when the body could not be read from `fd`. Reader thread.
[[nodiscard]] int send_to_pc_msg_proc(int remote_fd, int len, int fd);

// Sends `command` (`len` bytes, 1 to 1024) to the framework on behalf of the
// host stream `remote_fd` (its daemon-side descriptor; 0 when no stream
// waits). On success the stream now belongs to the channel: the framework's
// answer is written to it and it is closed then. On failure (restore mode, no
// framework, a bad length, too many waiting streams, a failed write) the
// stream has been answered with the failure text and closed (when
// `remote_fd` > 0). Returns the framework connection's descriptor (>= 0) on
// success, -1 on failure. Any thread.
int send_command_to_framework(int remote_fd, const char *command, int len);

// The "send_to_framework:" service: sends the text after the prefix (a heap
// copy, freed here) as a command for the stream `fd`, which is not closed
// here: the channel owns it from then on. Service thread.
void send_to_framework(int fd, void *command);

// Test seams for unit tests that drive the command path on socket pairs.
// Records `fd` as the framework connection, as the accept path does (the
// previous one is shut down), and returns the connection's serial number.
uint32_t zoro_framework_adopt_for_test(int fd);
// Number of streams waiting for an answer.
int zoro_framework_waiting_count();
