// Stream sockets: the two ends of every stream the host opens.
//
// A stream is a pair of Socket records that are each other's `peer`. The
// local socket is bound to a descriptor on the device (a service thread's
// socket pair, a shell's pseudo-terminal master, a TCP or local-domain
// connection, a device file) and registered with the event loop; the remote
// socket stands for the host's end and sends what it is given on its
// Transport. Flow control is one packet in flight per direction: after a
// local socket has handed a packet to its peer, the next one goes only once
// the host's "OKAY" has come back, and the "OKAY" for a host "WRTE" is sent
// only once its bytes have been written to the descriptor. While the host
// holds a packet, the local socket reads at most one more ahead, so that the
// next packet leaves as soon as the "OKAY" arrives; an end of stream found
// meanwhile is acted on only after that "OKAY" too.
//
// Threads: every operation here runs on the main thread. socket_list_lock
// guards the socket list, the closing list and the id counter, as the
// registry can be read from elsewhere; close_transport_sockets runs on the
// main thread too (a Transport's writing thread only asks for it through the
// transport module's hook).
#pragma once

#include <pthread.h>
#include <stdint.h>

#include "fdevent.h"
#include "transport.h"
#include "wex.h"

struct Socket;

// The operations of one kind of socket (local or remote).
struct socket_ops {
    // Hands `p` to the socket, which owns it from now on. Returns 0 when the
    // data was taken at once, a positive value when the sender has to wait
    // for the socket's peer's on_ready, and a negative value when the
    // socket has gone (the caller must not touch it again).
    int (*deliver)(Socket *s, apacket *p);
    // The peer may send again.
    void (*on_ready)(Socket *s);
    // Closes the socket and, through it, its peer. The record may be freed.
    void (*on_close)(Socket *s);
};

struct Socket {
    Socket *next; // links in the socket list or the closing list; both null
    Socket *prev; // while in neither
    // Local socket: the id given at registration (0 once unlinked). Remote
    // socket: the host's id of the stream.
    uint32_t id;
    int closing;              // local: close requested while output is pending
    int exit_daemon_on_close; // local: destroying it ends the daemon with status 1
    Socket *peer;
    fdevent event;          // local: its registration in the event loop
    int fd;                 // local: the descriptor it reads and writes (owned by `event`)
    apacket *pending_first; // local: packets not yet completely written to `fd`
    apacket *pending_last;
    const socket_ops *ops;
    Transport *transport;             // remote: the link its packets go out on
    transport_watch disconnect_watch; // remote: watch on `transport`
    int awaiting_okay;                // local: the peer holds a packet from it
    apacket *read_ahead;              // local: the next packet, read while awaiting_okay
    int read_ahead_end;               // local: the stream ended while awaiting_okay
    // Local: the Transport whose host opened the stream. Only that
    // Transport's packets reach the stream, and its going away frees the
    // stream even while it is closing.
    Transport *owner;
    int pending_count; // local: packets in the pending queue
};

enum {
    // Packets a host may have queued on one stream. With the one-packet
    // window a host that waits for "OKAY" has at most one; more means it
    // ignores the window, and the stream is closed.
    STREAM_PENDING_MAX = 4,
};

// Guards the socket list, the closing list and the id counter. Not recursive.
extern pthread_mutex_t socket_list_lock;

// Installs close_transport_sockets as the transport module's hook (the
// framework channel's start-up step is a different function). Start-up,
// main thread.
void sockets_init();

// Creates a local socket on `fd`, registers it (it gets the next id) and
// registers `fd` with the event loop, without interest yet. Returns the
// socket, or null after logging "cannot allocate socket" (`fd` stays the
// caller's then). On success the socket owns `fd`.
[[nodiscard]] Socket *create_local_socket(int fd);

// Creates the remote end of the host's stream `id` on `t` and adds its
// disconnect watch to `t`. Returns the socket, or null after logging
// "cannot allocate socket".
[[nodiscard]] Socket *create_remote_socket(uint32_t id, Transport *t);

// Opens the service `name` (service_to_fd; `t` is the Transport that carried
// the "OPEN") and wraps its descriptor in a local socket owned by `t`. Streams of "usb:",
// "tcpip:" and, when the daemon does not run as user 0, "root:" end the
// daemon when they close. Returns the socket or null.
[[nodiscard]] Socket *open_service_socket(const char *name, Transport *t);

// Opens the service `name` for the host's stream `remote_id` on `t` when it
// is a socket connection, whose connect may wait for its peer: the connect
// runs off the main thread, and the "OPEN" is answered (answer_open) once it
// has ended, or never if `t` goes away first. Returns true when it has taken
// the "OPEN" (answered or to be answered), false when `name` is no socket
// connection and the caller opens it. Main thread.
[[nodiscard]] bool open_service_socket_later(const char *name, Transport *t, uint32_t remote_id);

// The registered socket with `id`, or null. Sockets waiting in the closing
// list are never found.
[[nodiscard]] Socket *find_socket(uint32_t id);

// Gives `s` the next id and appends it to the socket list.
void register_socket(Socket *s);

// Takes `s` out of the list that holds it and sets its id to 0; does nothing
// for a socket in no list. The caller holds socket_list_lock.
void unlink_socket(Socket *s);

// Closes a local socket and its peer: destroys it at once when it has no
// output pending (or is being closed the second time), otherwise moves it to
// the closing list until its output has drained. The caller holds
// socket_list_lock. `s` may be freed.
void close_socket_locked(Socket *s);

// Closes every stream whose local socket or remote end uses `t`, and frees
// the streams `t` owns that are still closing (their queued output can no
// longer matter once the Transport goes). Main thread.
void close_transport_sockets(Transport *t);

// Test seams: the number of sockets in the socket list and in the closing
// list.
int socket_list_count_for_test();
int closing_list_count_for_test();
