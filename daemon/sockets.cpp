#include "sockets.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include "services.h"
#include "zoro_log.h"

pthread_mutex_t socket_list_lock = PTHREAD_MUTEX_INITIALIZER;

// Both lists are circular with a sentinel; the registry's sockets are in
// registration order, new ones at the tail.
#define SOCKET_LIST_HEAD(name)                                                                     \
    {                                                                                              \
        &name, &name, 0, 0, 0, nullptr, {}, -1, nullptr, nullptr, nullptr, nullptr, {}, 0,         \
            nullptr, 0, nullptr, 0                                                                 \
    }
static Socket socket_list = SOCKET_LIST_HEAD(socket_list);
static Socket closing_list = SOCKET_LIST_HEAD(closing_list);
// Ids are handed out once per run; no wrap check.
static uint32_t next_socket_id = 1;

static int local_socket_deliver(Socket *s, apacket *p);
static void local_socket_ready(Socket *s);
static void local_socket_close(Socket *s);
static int remote_socket_deliver(Socket *s, apacket *p);
static void remote_socket_ready(Socket *s);
static void remote_socket_close(Socket *s);

static const socket_ops local_socket_ops = {
    .deliver = local_socket_deliver,
    .on_ready = local_socket_ready,
    .on_close = local_socket_close,
};

static const socket_ops remote_socket_ops = {
    .deliver = remote_socket_deliver,
    .on_ready = remote_socket_ready,
    .on_close = remote_socket_close,
};

static void list_append(Socket *list, Socket *s) {
    s->next = list;
    s->prev = list->prev;
    s->prev->next = s;
    list->prev = s;
}

static int list_count(const Socket *list) {
    int count = 0;
    pthread_mutex_lock(&socket_list_lock);
    for (const Socket *s = list->next; s != list; s = s->next)
        count++;
    pthread_mutex_unlock(&socket_list_lock);
    return count;
}

void sockets_init() {
    transport_close_sockets_hook = close_transport_sockets;
}

void register_socket(Socket *s) {
    pthread_mutex_lock(&socket_list_lock);
    s->id = next_socket_id++;
    list_append(&socket_list, s);
    pthread_mutex_unlock(&socket_list_lock);
}

void unlink_socket(Socket *s) {
    if (s->next == nullptr || s->prev == nullptr) return;
    s->prev->next = s->next;
    s->next->prev = s->prev;
    s->next = nullptr;
    s->prev = nullptr;
    s->id = 0;
}

Socket *find_socket(uint32_t id) {
    Socket *found = nullptr;
    pthread_mutex_lock(&socket_list_lock);
    for (Socket *s = socket_list.next; s != &socket_list; s = s->next) {
        if (s->id == id) {
            found = s;
            break;
        }
    }
    pthread_mutex_unlock(&socket_list_lock);
    return found;
}

// True when `fd` is a pseudo-terminal master whose session has ended: the
// shell that led it is gone, even if some of its children still hold the
// terminal open. A forced end of stream is honoured only then, so that a
// notification for a descriptor number that has since been reused by a newer
// stream cannot cut that stream short.
static bool terminal_session_ended(int fd) {
    if (!isatty(fd)) return false;
    pid_t session;
    return ioctl(fd, TIOCGSID, &session) != 0;
}

// Writes as much of `p` as the descriptor takes now. Returns 1 when the
// packet has been written completely, 0 when the descriptor is full, -1 on
// end of stream or an error.
static int write_pending_packet(int fd, apacket *p) {
    while (p->fill_len > 0) {
        ssize_t r = write(fd, p->cursor, p->fill_len);
        if (r > 0) {
            p->cursor += r;
            p->fill_len -= (uint32_t)r;
            continue;
        }
        if (r < 0 && errno == EINTR) continue;
        if (r < 0 && errno == EAGAIN) return 0;
        return -1;
    }
    return 1;
}

static void append_pending(Socket *s, apacket *p) {
    p->link = nullptr;
    if (s->pending_last != nullptr)
        s->pending_last->link = p;
    else
        s->pending_first = p;
    s->pending_last = p;
    s->pending_count++;
}

// Takes the oldest packet off the pending queue; the caller owns it.
static apacket *take_pending(Socket *s) {
    apacket *p = s->pending_first;
    s->pending_first = p->link;
    if (s->pending_first == nullptr) s->pending_last = nullptr;
    s->pending_count--;
    return p;
}

static void release_pending(Socket *s) {
    while (s->pending_first != nullptr)
        release_apacket(take_pending(s));
}

static int local_socket_deliver(Socket *s, apacket *p) {
    p->cursor = p->data;
    if (s->pending_count >= STREAM_PENDING_MAX) {
        // The host sends without waiting for "OKAY": it would make the
        // daemon hold any amount of its data. The stream ends now, with
        // what it had queued, which the host was never told was written.
        errno = 0;
        LOG_ERROR("stream %u: the host sent %d packets ahead of the window, closing it", s->id,
                  s->pending_count + 1);
        release_apacket(p);
        release_pending(s);
        s->ops->on_close(s);
        return -1;
    }
    if (s->pending_first == nullptr) {
        int r = write_pending_packet(s->fd, p);
        if (r < 0) {
            release_apacket(p);
            s->ops->on_close(s);
            return -1;
        }
        if (r > 0) {
            release_apacket(p);
            return 0;
        }
    }
    // Bytes remain, or older packets must go first: the host's "OKAY" waits
    // until the queue has drained.
    append_pending(s, p);
    fdevent_add_interest(&s->event, EV_WRITE);
    return 1;
}

static void local_socket_event(int fd, unsigned events, void *context);

// Hands `p` to the peer. Returns the peer's result (negative: the socket has
// gone).
static int local_socket_send(Socket *s, apacket *p) {
    int result = s->peer->ops->deliver(s->peer, p);
    if (result > 0) s->awaiting_okay = 1;
    return result;
}

static void local_socket_ready(Socket *s) {
    s->awaiting_okay = 0;
    // What was read while the host held the last packet goes now, and an end
    // of stream found meanwhile closes the stream after it.
    apacket *p = s->read_ahead;
    s->read_ahead = nullptr;
    if (p != nullptr && s->peer != nullptr) {
        if (local_socket_send(s, p) < 0) return;
    } else {
        release_apacket(p);
    }
    if (s->read_ahead_end) {
        s->ops->on_close(s);
        return;
    }
    fdevent_add_interest(&s->event, EV_READ);
    // After a forced end of stream the descriptor may never become readable
    // again (children of the shell keep the terminal open without writing),
    // so what is left is read, or the stream closed, right away.
    if (s->event.eof_forced && terminal_session_ended(s->fd)) local_socket_event(s->fd, EV_READ, s);
}

static void local_socket_close(Socket *s) {
    pthread_mutex_lock(&socket_list_lock);
    close_socket_locked(s);
    pthread_mutex_unlock(&socket_list_lock);
}

// Handles the writable half of an event. Returns 0 to go on with the
// readable half, -1 when the handler must return (the socket may be gone).
static int local_socket_drain(Socket *s) {
    while (s->pending_first != nullptr) {
        apacket *p = s->pending_first;
        int r = write_pending_packet(s->fd, p);
        if (r == 0) return -1;
        if (r < 0) {
            s->ops->on_close(s);
            return -1;
        }
        release_apacket(take_pending(s));
    }
    if (s->closing) {
        s->ops->on_close(s);
        return -1;
    }
    fdevent_remove_interest(&s->event, EV_WRITE);
    if (s->peer != nullptr) s->peer->ops->on_ready(s->peer);
    return 0;
}

static void local_socket_event(int fd, unsigned events, void *context) {
    Socket *s = static_cast<Socket *>(context);

    if ((events & EV_WRITE) && local_socket_drain(s) != 0) return;
    if (!(events & EV_READ)) return;
    // One packet ahead at most.
    if (s->read_ahead != nullptr || s->read_ahead_end) {
        fdevent_remove_interest(&s->event, EV_READ);
        return;
    }

    // While the host holds a packet, this read is one ahead.
    bool ahead = s->awaiting_okay != 0;
    apacket *p = get_apacket();
    uint32_t filled = 0;
    bool end_of_stream = false;
    while (filled < MAX_PAYLOAD) {
        ssize_t r = read(fd, p->data + filled, MAX_PAYLOAD - filled);
        if (r > 0) {
            filled += (uint32_t)r;
            continue;
        }
        if (r < 0 && errno == EINTR) continue;
        if (r < 0 && errno == EAGAIN) break;
        end_of_stream = true;
        break;
    }

    if (filled == 0 || s->peer == nullptr) {
        release_apacket(p);
        // A forced end of stream counts once nothing more is there to send.
        if (s->event.eof_forced && terminal_session_ended(fd)) end_of_stream = true;
    } else if (ahead) {
        // Kept for the host's "OKAY".
        p->fill_len = filled;
        s->read_ahead = p;
        s->read_ahead_end = end_of_stream;
        fdevent_remove_interest(&s->event, EV_READ);
        return;
    } else {
        p->fill_len = filled;
        if (local_socket_send(s, p) < 0) return;
    }

    if (!end_of_stream) return;
    if (ahead) {
        // The stream closes once the host has taken its last packet.
        s->read_ahead_end = 1;
        fdevent_remove_interest(&s->event, EV_READ);
        return;
    }
    s->ops->on_close(s);
}

Socket *create_local_socket(int fd) {
    Socket *s = static_cast<Socket *>(calloc(1, sizeof(Socket)));
    if (s == nullptr) {
        LOG_ERROR("cannot allocate socket");
        return nullptr;
    }
    s->fd = fd;
    s->ops = &local_socket_ops;
    register_socket(s);
    fdevent_register(&s->event, fd, local_socket_event, s);
    return s;
}

// The Transport of the last stream with the exit mark that closed, or null.
static Transport *exit_transport;

// Waits, a bounded time, until the writing thread of `t` has written every
// packet handed to it, so that everything sent has reached the link: the
// reply of a mode-change service is not lost when the process ends right
// after it.
static void let_transport_drain(Transport *t) {
    enum { DRAIN_POLLS = 200, DRAIN_POLL_US = 5000 };
    for (int i = 0; i < DRAIN_POLLS && transport_write_pending(t) != 0; i++)
        usleep(DRAIN_POLL_US);
}

// Frees a local socket: its registration (and with it the descriptor), its
// queued output and the record. The daemon ends here for a socket that
// carries the exit mark.
static void destroy_local_socket(Socket *s) {
    int exit_daemon = s->exit_daemon_on_close;
    fdevent_unregister(&s->event);
    s->fd = -1;
    release_pending(s);
    release_apacket(s->read_ahead);
    s->read_ahead = nullptr;
    unlink_socket(s);
    free(s);
    if (exit_daemon) {
        if (exit_transport != nullptr) let_transport_drain(exit_transport);
        // The daemon ends here on purpose while its other threads still hold
        // packets and descriptors; exit handlers have nothing to do for it,
        // and a leak check at this point would only list those.
        _exit(1);
    }
}

void close_socket_locked(Socket *s) {
    Socket *peer = s->peer;
    if (peer != nullptr) {
        if (s->exit_daemon_on_close) exit_transport = peer->transport;
        peer->peer = nullptr;
        // The lock is held already; a local peer must not take it again.
        if (peer->ops == &local_socket_ops)
            close_socket_locked(peer);
        else
            peer->ops->on_close(peer);
        s->peer = nullptr;
    }

    if (s->closing || s->pending_first == nullptr) {
        destroy_local_socket(s);
        return;
    }

    // Output is still queued: keep writing it, and only then destroy the
    // socket. Its id stops resolving now, so later packets for it are
    // dropped.
    s->closing = 1;
    fdevent_remove_interest(&s->event, EV_READ);
    unlink_socket(s);
    list_append(&closing_list, s);
}

// Destroys the closing sockets that `t` owns. Their output waits for a
// service that may never read it, and nothing of it can reach the host
// any more; without this they would outlive their Transport for good. The
// caller holds socket_list_lock.
static void free_closing_sockets_locked(Transport *t) {
    Socket *s = closing_list.next;
    while (s != &closing_list) {
        Socket *next = s->next;
        // Destroying a socket with the exit mark ends the daemon, as it would
        // have once its output had drained.
        if (s->owner == t) destroy_local_socket(s);
        s = next;
    }
}

void close_transport_sockets(Transport *t) {
    pthread_mutex_lock(&socket_list_lock);
    bool again = true;
    while (again) {
        again = false;
        for (Socket *s = socket_list.next; s != &socket_list; s = s->next) {
            if (s->transport == t || (s->peer != nullptr && s->peer->transport == t)) {
                // Closing may free or move several sockets: scan afresh.
                close_socket_locked(s);
                again = true;
                break;
            }
        }
    }
    free_closing_sockets_locked(t);
    pthread_mutex_unlock(&socket_list_lock);
}

static int remote_socket_deliver(Socket *s, apacket *p) {
    p->msg.command = A_WRTE;
    p->msg.arg0 = s->peer != nullptr ? s->peer->id : 0;
    p->msg.arg1 = s->id;
    p->msg.data_length = p->fill_len;
    send_packet(p, s->transport);
    // The local side waits for the host's "OKAY".
    return 1;
}

static void remote_socket_ready(Socket *s) {
    apacket *p = get_apacket();
    p->msg.command = A_OKAY;
    p->msg.arg0 = s->peer != nullptr ? s->peer->id : 0;
    p->msg.arg1 = s->id;
    send_packet(p, s->transport);
}

static void free_remote_socket(Socket *s) {
    remove_disconnect_watch(s->transport, &s->disconnect_watch);
    free(s);
}

static void remote_socket_close(Socket *s) {
    apacket *p = get_apacket();
    p->msg.command = A_CLSE;
    // When the local side started the close it has already cleared the link,
    // and the host is told 0.
    if (s->peer != nullptr) {
        Socket *peer = s->peer;
        p->msg.arg0 = peer->id;
        peer->peer = nullptr;
        peer->ops->on_close(peer);
    }
    p->msg.arg1 = s->id;
    send_packet(p, s->transport);
    free_remote_socket(s);
}

// The Transport went offline: the local end closes, nothing is sent.
static void remote_socket_disconnect(void *context, Transport *) {
    Socket *s = static_cast<Socket *>(context);
    if (s->peer != nullptr) {
        Socket *peer = s->peer;
        peer->peer = nullptr;
        peer->ops->on_close(peer);
    }
    free_remote_socket(s);
}

Socket *create_remote_socket(uint32_t id, Transport *t) {
    Socket *s = static_cast<Socket *>(calloc(1, sizeof(Socket)));
    if (s == nullptr) {
        LOG_ERROR("cannot allocate socket");
        return nullptr;
    }
    s->id = id;
    s->transport = t;
    s->fd = -1;
    s->ops = &remote_socket_ops;
    s->disconnect_watch.callback = remote_socket_disconnect;
    s->disconnect_watch.context = s;
    add_disconnect_watch(t, &s->disconnect_watch);
    return s;
}

static bool starts_with(const char *text, const char *prefix) {
    return strncmp(text, prefix, strlen(prefix)) == 0;
}

Socket *open_service_socket(const char *name, Transport *t) {
    int fd = service_to_fd(name, t);
    if (fd < 0) return nullptr;
    Socket *s = create_local_socket(fd);
    if (s == nullptr) {
        close(fd);
        return nullptr;
    }
    s->owner = t;
    // These services restart the daemon in another mode: the platform starts
    // it again once it has ended.
    if ((starts_with(name, "root:") && getuid() != 0) || starts_with(name, "usb:") ||
        starts_with(name, "tcpip:"))
        s->exit_daemon_on_close = 1;
    return s;
}

// ---------------------------------------------------------------------------
// Streams whose service is a socket connection
//
// A connect may wait for its peer (a listener with a full backlog answers
// nothing). A peer that does not answer at once is left to a connector
// thread (service_connect_start), and the host's "OPEN" is answered only when
// that attempt has ended: "OKAY" with the new stream, or "CLSE" as for any
// service that cannot be opened. Until then the attempt is watched here; if
// the Transport goes away first, the attempt is abandoned and nothing is
// answered.

struct pending_open {
    fdevent event; // the attempt's result channel
    Transport *transport;
    uint32_t remote_id;
    transport_watch disconnect_watch;
};

// Wraps a connected socket in a local socket owned by `t`, the Transport
// whose host opened the stream. Returns it, or null (the socket is closed
// then).
static Socket *wrap_connection(int connected, Transport *t) {
    if (connected < 0) return nullptr;
    Socket *local = create_local_socket(connected);
    if (local == nullptr) {
        close(connected);
        return nullptr;
    }
    local->owner = t;
    return local;
}

static void forget_pending_open(pending_open *o) {
    fdevent_unregister(&o->event);
    free(o);
}

static void pending_open_disconnect(void *context, Transport *t) {
    pending_open *o = static_cast<pending_open *>(context);
    remove_disconnect_watch(t, &o->disconnect_watch);
    forget_pending_open(o);
}

static void pending_open_event(int fd, unsigned events, void *context) {
    pending_open *o = static_cast<pending_open *>(context);
    if (!(events & EV_READ)) return;
    int connected = service_connect_finish(fd);
    Transport *t = o->transport;
    uint32_t remote_id = o->remote_id;
    remove_disconnect_watch(t, &o->disconnect_watch);
    forget_pending_open(o);

    answer_open(wrap_connection(connected, t), remote_id, t);
}

bool open_service_socket_later(const char *name, Transport *t, uint32_t remote_id) {
    if (!service_is_socket(name)) return false;
    int fd = -1;
    connect_start started = service_connect_start(name, &fd);
    if (started != CONNECT_PENDING) {
        answer_open(started == CONNECT_DONE ? wrap_connection(fd, t) : nullptr, remote_id, t);
        return true;
    }
    pending_open *o = static_cast<pending_open *>(calloc(1, sizeof(pending_open)));
    if (o == nullptr) {
        close(fd);
        answer_open(nullptr, remote_id, t);
        return true;
    }
    o->transport = t;
    o->remote_id = remote_id;
    o->disconnect_watch.callback = pending_open_disconnect;
    o->disconnect_watch.context = o;
    add_disconnect_watch(t, &o->disconnect_watch);
    fdevent_register(&o->event, fd, pending_open_event, o);
    fdevent_add_interest(&o->event, EV_READ);
    return true;
}

int socket_list_count_for_test() {
    return list_count(&socket_list);
}

int closing_list_count_for_test() {
    return list_count(&closing_list);
}
