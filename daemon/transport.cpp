#include "transport.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include "transport_local.h"
#include "transport_usb.h"
#include "zoro_log.h"

pthread_mutex_t transport_list_lock = PTHREAD_MUTEX_INITIALIZER;

void (*transport_close_sockets_hook)(Transport *t) = nullptr;

// The list of registered Transports: circular, doubly linked, with this
// record as its sentinel; its links are set up by
// init_transport_registration. Main thread, under transport_list_lock.
static Transport transport_list;

// The registration channel: any thread writes to the sending end, the main
// thread reads the receiving end.
static int transport_registration_send = -1;
static int transport_registration_recv = -1;
static fdevent transport_registration_fde;

enum : intptr_t {
    TRANSPORT_REMOVE = 0,
    TRANSPORT_ADD = 1,
};

// One message on the registration channel, always written and read whole.
struct tmsg {
    Transport *transport;
    intptr_t action;
};

static int cloexec_socket_pair(int fds[2]) {
    return socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds);
}

// The name read_packet and write_packet log with: the Transport's serial, or
// "fd=N" when there is none.
static const char *packet_channel_name(const char *name, int fd, char buffer[8]) {
    if (name != nullptr) return name;
    snprintf(buffer, 8, "fd=%d", fd);
    return buffer;
}

// Reads (or, when `writing`, writes) exactly `len` bytes, going on after
// EINTR and short transfers. Returns 0, or -1 with the result of the call that
// stopped it in `*ret` (0 at end of stream, or -1 with errno).
static int transfer_exactly(int fd, void *buf, size_t len, bool writing, int *ret) {
    uint8_t *cursor = static_cast<uint8_t *>(buf);
    size_t left = len;
    while (left > 0) {
        ssize_t r = writing ? write(fd, cursor, left) : read(fd, cursor, left);
        if (r > 0) {
            cursor += r;
            left -= (size_t)r;
            continue;
        }
        if (r < 0 && errno == EINTR) continue;
        *ret = (int)r;
        return -1;
    }
    return 0;
}

// Reads exactly one packet reference from a socket pair. A null reference is
// a close request from a stopping writing thread. Returns 0 or -1.
static int read_packet(int fd, const char *name, apacket **pp) {
    char buffer[8];
    int r;
    if (transfer_exactly(fd, pp, sizeof(*pp), false, &r) != 0) {
        LOG_ERROR("%s: read_packet (fd=%d), error ret=%d", packet_channel_name(name, fd, buffer),
                  fd, r);
        return -1;
    }
    return 0;
}

// Writes exactly one packet reference to a socket pair; on success the packet
// belongs to the reader. Returns 0 or -1 (the caller still owns the packet).
static int write_packet(int fd, const char *name, apacket **pp) {
    char buffer[8];
    int r;
    if (transfer_exactly(fd, pp, sizeof(*pp), true, &r) != 0) {
        LOG_ERROR("%s: write_packet (fd=%d) error ret=%d", packet_channel_name(name, fd, buffer),
                  fd, r);
        return -1;
    }
    return 0;
}

static int transport_write_action(int fd, tmsg *m) {
    int r;
    if (transfer_exactly(fd, m, sizeof(*m), true, &r) != 0) {
        LOG_ERROR("write on fd %d error", fd);
        return -1;
    }
    return 0;
}

static int transport_read_action(int fd, tmsg *m) {
    int r;
    if (transfer_exactly(fd, m, sizeof(*m), false, &r) != 0) {
        LOG_ERROR("read on fd '%d' error", fd);
        return -1;
    }
    return 0;
}

static void register_transport(Transport *t) {
    tmsg m = {t, TRANSPORT_ADD};
    if (transport_write_action(transport_registration_send, &m) != 0)
        LOG_ERROR(" cannot write transport registration socket");
}

// Posts the remove message. The caller must not touch `t` afterwards: the
// main thread frees it as soon as it reads the message.
static void remove_transport(Transport *t) {
    tmsg m = {t, TRANSPORT_REMOVE};
    if (transport_write_action(transport_registration_send, &m) != 0)
        LOG_ERROR(" cannot write transport registration socket");
}

static apacket *make_sync(uint32_t arg0, uint32_t arg1) {
    apacket *p = get_apacket();
    p->msg.command = A_SYNC;
    p->msg.arg0 = arg0;
    p->msg.arg1 = arg1;
    p->msg.magic = A_SYNC ^ 0xFFFFFFFFu;
    return p;
}

// Called by the reading thread before it reads the next packet: while the
// write queue holds more than WRITE_QUEUE_HOLD packets (a host that keeps
// sending without reading what it is sent), waits until the writing thread
// has brought it down to WRITE_QUEUE_RESUME or has ended. The host is then
// held back by its own link, and the daemon's memory stays bounded.
static void wait_for_write_room(Transport *t) {
    pthread_mutex_lock(&t->write_lock);
    if (t->write_pending > WRITE_QUEUE_HOLD && !t->writer_done) {
        LOG_DEBUG("%s: %d packets wait for the link, reading paused", t->serial, t->write_pending);
        t->reader_held = 1;
        while (t->write_pending > WRITE_QUEUE_RESUME && !t->writer_done)
            pthread_cond_wait(&t->write_drained, &t->write_lock);
        t->reader_held = 0;
    }
    pthread_mutex_unlock(&t->write_lock);
}

// The reading thread: announces the Transport with a start "SYNC", passes
// every packet read from the link to the main thread, and when the link fails
// sends the stop "SYNC" that takes the Transport offline and ends the writing
// thread.
static void *output_thread(void *arg) {
    Transport *t = static_cast<Transport *>(arg);

    int token = __atomic_add_fetch(&t->sync_token, 1, __ATOMIC_SEQ_CST);
    apacket *p = make_sync(1, (uint32_t)token);
    if (write_packet(t->thread_fd, t->serial, &p) != 0) {
        release_apacket(p);
        LOG_ERROR("%s: failed to write SYNC packet", t->serial);
    } else {
        for (;;) {
            wait_for_write_room(t);
            p = get_apacket();
            if (t->remote_read(p, t) != 0) {
                LOG_ERROR("%s: remote read failed for transport", t->serial);
                release_apacket(p);
                p = make_sync(0, 0);
                if (write_packet(t->thread_fd, t->serial, &p) != 0) {
                    release_apacket(p);
                    LOG_ERROR("%s: failed to write SYNC apacket to transport", t->serial);
                }
                break;
            }
            if (write_packet(t->thread_fd, t->serial, &p) != 0) {
                release_apacket(p);
                LOG_ERROR("%s: failed to write apacket to transport", t->serial);
                break;
            }
        }
    }

    LOG_ERROR("%s: transport output thread is exiting", t->serial);
    stop_transport(t);
    pthread_mutex_lock(&transport_list_lock);
    transport_unref_locked(t);
    pthread_mutex_unlock(&transport_list_lock);
    return nullptr;
}

static void set_writer_active(Transport *t, int active) {
    pthread_mutex_lock(&t->write_lock);
    t->writer_active = active;
    pthread_mutex_unlock(&t->write_lock);
}

// Appends `p` to the write queue and wakes the writing thread. The caller
// holds write_lock; the queue owns `p` from now on.
static void enqueue_locked(Transport *t, apacket *p) {
    p->link = nullptr;
    if (t->write_last != nullptr)
        t->write_last->link = p;
    else
        t->write_first = p;
    t->write_last = p;
    t->write_pending++;
    pthread_cond_signal(&t->write_ready);
}

// Takes the oldest packet of the write queue, or null when it is empty. The
// caller holds write_lock and owns the packet afterwards; it still counts in
// write_pending until written_locked.
static apacket *dequeue_locked(Transport *t) {
    apacket *p = t->write_first;
    if (p == nullptr) return nullptr;
    t->write_first = p->link;
    if (t->write_first == nullptr) t->write_last = nullptr;
    p->link = nullptr;
    return p;
}

// The writing thread has finished with one packet: only now may a direct
// write follow, since that packet is on the link. Wakes a held reading
// thread once the queue is down to the resume mark. Caller holds write_lock.
static void written_locked(Transport *t) {
    t->write_pending--;
    if (t->reader_held && t->write_pending <= WRITE_QUEUE_RESUME)
        pthread_cond_signal(&t->write_drained);
}

// The next packet for the writing thread, waiting as long as the queue is
// empty. The caller owns it.
static apacket *next_to_write(Transport *t) {
    pthread_mutex_lock(&t->write_lock);
    apacket *p;
    while ((p = dequeue_locked(t)) == nullptr)
        pthread_cond_wait(&t->write_ready, &t->write_lock);
    pthread_mutex_unlock(&t->write_lock);
    return p;
}

// The writing thread: forwards the packets the main thread sends, once the
// echo of its own start "SYNC" has shown that the main thread considers the
// link up, until the echo of the stop "SYNC" arrives.
static void *input_thread(void *arg) {
    Transport *t = static_cast<Transport *>(arg);
    int active = 0;

    for (bool stop = false; !stop;) {
        apacket *p = next_to_write(t);
        if (p->msg.command == A_SYNC) {
            if (p->msg.arg0 == 0) {
                stop = true;
            } else {
                int token = __atomic_load_n(&t->sync_token, __ATOMIC_SEQ_CST);
                if (p->msg.arg1 == (uint32_t)token) {
                    active = 1;
                    set_writer_active(t, 1);
                } else {
                    LOG_DEBUG("%s: transport ignoring SYNC %d != %d", t->serial, (int)p->msg.arg1,
                              token);
                }
            }
        } else if (active) {
            // A failed write ends the link, and with it the reading side,
            // which takes the Transport down in order.
            (void)t->remote_write(p, t);
        } else {
            LOG_DEBUG("%s: transport ignoring packet while offline", t->serial);
        }
        release_apacket(p);
        pthread_mutex_lock(&t->write_lock);
        written_locked(t);
        pthread_mutex_unlock(&t->write_lock);
    }

    // No direct write may start from here on: once both threads have ended
    // the link is released. What is still queued, or sent from now on, is
    // released by the removal (or dropped by send_packet); a reading thread
    // held for room goes on.
    pthread_mutex_lock(&t->write_lock);
    t->writer_active = 0;
    t->writer_done = 1;
    pthread_cond_broadcast(&t->write_drained);
    pthread_mutex_unlock(&t->write_lock);

    // The streams of this Transport are closed on the main thread, which owns
    // them: post the request through the socket pair. If the remove message
    // overtakes it, transport_remove still finds and honours it.
    apacket *close_request = nullptr;
    (void)write_packet(t->thread_fd, t->serial, &close_request);

    LOG_ERROR("%s: transport input thread is exiting, fd %d\n", t->serial, t->thread_fd);
    stop_transport(t);
    pthread_mutex_lock(&transport_list_lock);
    transport_unref_locked(t);
    pthread_mutex_unlock(&transport_list_lock);
    return nullptr;
}

// Handler of a Transport's pair_fd: one packet from the reading thread, or a
// close request from the stopping writing thread.
static void transport_socket_events(int fd, unsigned events, void *context) {
    Transport *t = static_cast<Transport *>(context);
    if (!(events & EV_READ)) return;
    apacket *p = nullptr;
    if (read_packet(fd, t->serial, &p) != 0) {
        LOG_ERROR("%s: failed to read packet from transport socket on fd %d", t->serial, fd);
        return;
    }
    if (p == nullptr) {
        if (transport_close_sockets_hook != nullptr) transport_close_sockets_hook(t);
        return;
    }
    handle_packet(p, t);
}

// Empties the main thread's end of a Transport's socket pair once both
// threads have ended. Packets still queued there were never delivered and
// are released. Returns 1 when a close request was among them.
static int drain_packets(int fd) {
    int close_requested = 0;
    for (;;) {
        apacket *p = nullptr;
        ssize_t r = recv(fd, &p, sizeof(p), MSG_DONTWAIT);
        if (r < 0 && errno == EINTR) continue;
        // Both writers wrote whole references; anything shorter is the end.
        if (r != (ssize_t)sizeof(p)) return close_requested;
        if (p == nullptr)
            close_requested = 1;
        else
            release_apacket(p);
    }
}

static int start_detached(void *(*body)(void *), Transport *t) {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    int rc = pthread_create(&thread, &attr, body, t);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        errno = rc;
        return -1;
    }
    return 0;
}

static void init_write_queue(Transport *t) {
    pthread_mutex_init(&t->write_lock, nullptr);
    pthread_cond_init(&t->write_ready, nullptr);
    pthread_cond_init(&t->write_drained, nullptr);
    t->write_first = nullptr;
    t->write_last = nullptr;
    t->write_pending = 0;
    t->writer_active = 0;
    t->writer_done = 0;
    t->reader_held = 0;
}

// Releases what is still queued for the writing thread and the queue's
// lock. No thread may use the queue any more.
static void release_write_queue(Transport *t) {
    pthread_mutex_lock(&t->write_lock);
    for (apacket *p; (p = dequeue_locked(t)) != nullptr;)
        release_apacket(p);
    t->write_pending = 0;
    pthread_mutex_unlock(&t->write_lock);
    pthread_cond_destroy(&t->write_drained);
    pthread_cond_destroy(&t->write_ready);
    pthread_mutex_destroy(&t->write_lock);
}

// Keeps at most UNIDENTIFIED_NETWORK_MAX network Transports whose host has
// not answered the identity challenge: every accepted connection costs two
// threads and a socket pair before its host has shown anything, so idle
// connections must not add up. The oldest one beyond the bound is stopped,
// which ends it in the usual order. Main thread.
static void limit_unidentified() {
    int count = 0;
    Transport *oldest = nullptr;
    pthread_mutex_lock(&transport_list_lock);
    for (Transport *x = transport_list.next; x != &transport_list; x = x->next) {
        if (!x->is_network || x->identified || x->stopped) continue;
        if (oldest == nullptr) oldest = x;
        count++;
    }
    pthread_mutex_unlock(&transport_list_lock);
    if (count <= UNIDENTIFIED_NETWORK_MAX) return;
    errno = 0;
    LOG_ERROR("%d network connections without identity check, dropping the oldest", count);
    stop_transport(oldest);
}

static void transport_add(Transport *t) {
    init_write_queue(t);
    // The watch list is usable from here on; nothing can add to it before the
    // Transport is known to the main thread.
    t->disconnect_watches.next = &t->disconnect_watches;
    t->disconnect_watches.prev = &t->disconnect_watches;

    if (t->connection_state != CS_NOPERM) {
        t->ref_count = 2;
        int s[2];
        if (cloexec_socket_pair(s) != 0) {
            LOG_ERROR("cannot open transport socketpair");
            return;
        }
        t->pair_fd = s[0];
        t->thread_fd = s[1];
        fdevent_register(&t->event, t->pair_fd, transport_socket_events, t);
        fdevent_add_interest(&t->event, EV_READ);

        if (start_detached(input_thread, t) != 0) {
            LOG_ERROR("cannot create input thread");
            return;
        }
        if (start_detached(output_thread, t) != 0) {
            LOG_ERROR("cannot create output thread");
            return;
        }
    }

    pthread_mutex_lock(&transport_list_lock);
    t->next = &transport_list;
    t->prev = transport_list.prev;
    t->next->prev = t;
    t->prev->next = t;
    pthread_mutex_unlock(&transport_list_lock);

    if (t->is_network) limit_unidentified();
}

static void transport_remove(Transport *t) {
    // Both threads have ended. A close request that has not been handled yet
    // is honoured before the record goes away, and packets the reading
    // thread passed on but the loop has not read are released.
    int close_requested = drain_packets(t->pair_fd);
    if (close_requested && transport_close_sockets_hook != nullptr) transport_close_sockets_hook(t);

    fdevent_unregister(&t->event);
    close(t->thread_fd);
    t->thread_fd = -1;
    t->pair_fd = -1;

    pthread_mutex_lock(&transport_list_lock);
    t->next->prev = t->prev;
    t->prev->next = t->next;
    t->next = t->prev = nullptr;
    pthread_mutex_unlock(&transport_list_lock);

    run_disconnect_watches(t);

    release_write_queue(t);
    free(t->pending_identity);
    free(t->product);
    free(t->serial);
    memset(t, 0xEE, sizeof(*t));
    free(t);
}

static void transport_registration_func(int fd, unsigned events, void *) {
    if (!(events & EV_READ)) return;
    tmsg m;
    if (transport_read_action(fd, &m) != 0) {
        LOG_ERROR("cannot read transport registration socket");
        return;
    }
    if (m.action == TRANSPORT_REMOVE)
        transport_remove(m.transport);
    else
        transport_add(m.transport);
}

void init_transport_registration() {
    pthread_mutex_lock(&transport_list_lock);
    transport_list.next = &transport_list;
    transport_list.prev = &transport_list;
    pthread_mutex_unlock(&transport_list_lock);

    int s[2];
    if (cloexec_socket_pair(s) != 0) {
        LOG_ERROR(" failed to create socketpair");
        return;
    }
    transport_registration_send = s[0];
    transport_registration_recv = s[1];
    fdevent_register(&transport_registration_fde, transport_registration_recv,
                     transport_registration_func, nullptr);
    fdevent_add_interest(&transport_registration_fde, EV_READ);
}

static Transport *transport_new(const char *name) {
    Transport *t = static_cast<Transport *>(calloc(1, sizeof(Transport)));
    if (t == nullptr) LOG_FATAL("cannot allocate transport");
    t->thread_fd = -1;
    t->pair_fd = -1;
    t->sock_fd = -1;
    if (name != nullptr) {
        t->serial = strdup(name);
        if (t->serial == nullptr) LOG_FATAL("cannot allocate transport");
    }
    return t;
}

void add_tcp_transport(int fd, const char *name) {
    char generated[32];
    Transport *t = transport_new(nullptr);
    if (name == nullptr) {
        snprintf(generated, sizeof(generated), "T-%p", static_cast<void *>(t));
        name = generated;
    }
    t->serial = strdup(name);
    if (t->serial == nullptr) LOG_FATAL("cannot allocate transport");
    setup_tcp_transport(t, fd);
    register_transport(t);
}

void add_usb_transport(usb_handle *usb, const char *name, int writable) {
    Transport *t = transport_new(name);
    setup_usb_transport(t, usb, writable ? CS_OFFLINE : CS_NOPERM);
    register_transport(t);
}

// True when `p` may be written to the link of `t` directly: the writing
// thread is active and has nothing queued or in hand, so nothing sent
// earlier can be overtaken. "SYNC" packets steer the writing thread itself
// and always go to it. The caller holds write_lock.
static bool may_write_directly(const apacket *p, const Transport *t) {
    return p->msg.command != A_SYNC && t->remote_try_write != nullptr && t->writer_active &&
           t->write_pending == 0;
}

void send_packet(apacket *p, Transport *t) {
    amessage_seal(&p->msg, p->data);
    if (t == nullptr) {
        errno = 0;
        LOG_ERROR("send_packet: Transport is null");
        release_apacket(p);
        return;
    }
    pthread_mutex_lock(&t->write_lock);
    // 1: written; 0: the writing thread must write (the rest of) it; -1: the
    // link has failed or is gone. A failed link is noticed by the reading
    // thread, which takes the Transport down; the packet is dropped as the
    // writing thread would drop it.
    int r = 0;
    if (t->writer_done)
        r = -1;
    else if (may_write_directly(p, t))
        r = t->remote_try_write(p, t);
    if (r == 0) enqueue_locked(t, p);
    pthread_mutex_unlock(&t->write_lock);
    if (r != 0) release_apacket(p);
}

int transport_write_pending(Transport *t) {
    pthread_mutex_lock(&t->write_lock);
    int pending = t->write_pending;
    pthread_mutex_unlock(&t->write_lock);
    return pending;
}

void stop_transport(Transport *t) {
    if (t == nullptr) return;
    pthread_mutex_lock(&transport_list_lock);
    int first = !t->stopped;
    t->stopped = 1;
    pthread_mutex_unlock(&transport_list_lock);
    if (first) t->stop(t);
}

void transport_unref_locked(Transport *t) {
    t->ref_count--;
    if (t->ref_count > 0) {
        LOG_DEBUG("transport: %s unref (count=%d)\n", t->serial, t->ref_count);
        return;
    }
    if (!t->stopped) {
        t->stopped = 1;
        t->stop(t);
    }
    t->close(t);
    remove_transport(t);
}

void add_disconnect_watch(Transport *t, transport_watch *w) {
    pthread_mutex_lock(&transport_list_lock);
    transport_watch *head = &t->disconnect_watches;
    w->next = head;
    w->prev = head->prev;
    w->prev->next = w;
    head->prev = w;
    pthread_mutex_unlock(&transport_list_lock);
}

void remove_disconnect_watch(Transport *, transport_watch *w) {
    pthread_mutex_lock(&transport_list_lock);
    w->next->prev = w->prev;
    w->prev->next = w->next;
    w->next = w;
    w->prev = w;
    pthread_mutex_unlock(&transport_list_lock);
}

void run_disconnect_watches(Transport *t) {
    transport_watch *head = &t->disconnect_watches;
    // The lock is not held across a callback, which may remove its own watch.
    pthread_mutex_lock(&transport_list_lock);
    transport_watch *w = head->next;
    pthread_mutex_unlock(&transport_list_lock);
    while (w != head) {
        pthread_mutex_lock(&transport_list_lock);
        transport_watch *next = w->next;
        pthread_mutex_unlock(&transport_list_lock);
        w->callback(w->context, t);
        w = next;
    }
}

int transport_count_for_test() {
    int count = 0;
    pthread_mutex_lock(&transport_list_lock);
    for (Transport *t = transport_list.next; t != nullptr && t != &transport_list; t = t->next)
        count++;
    pthread_mutex_unlock(&transport_list_lock);
    return count;
}

Transport *transport_add_for_test(const Transport *proto, const char *name) {
    Transport *t = transport_new(name);
    char *serial = t->serial;
    *t = *proto;
    t->serial = serial;
    t->next = t->prev = nullptr;
    t->thread_fd = -1;
    t->pair_fd = -1;
    register_transport(t);
    return t;
}

void transport_reset_for_test() {
    if (transport_registration_recv >= 0) fdevent_unregister(&transport_registration_fde);
    if (transport_registration_send >= 0) close(transport_registration_send);
    transport_registration_send = -1;
    transport_registration_recv = -1;
    pthread_mutex_lock(&transport_list_lock);
    transport_list.next = &transport_list;
    transport_list.prev = &transport_list;
    pthread_mutex_unlock(&transport_list_lock);
}

void transport_setup_for_test(Transport *t) {
    init_write_queue(t);
}

void transport_forget_for_test(Transport *t) {
    release_write_queue(t);
    free(t->pending_identity);
    t->pending_identity = nullptr;
}

apacket *transport_take_sent_for_test(Transport *t, int timeout_ms) {
    timespec deadline;
    clock_gettime(CLOCK_REALTIME, &deadline);
    deadline.tv_sec += timeout_ms / 1000;
    deadline.tv_nsec += (long)(timeout_ms % 1000) * 1000000L;
    if (deadline.tv_nsec >= 1000000000L) {
        deadline.tv_sec++;
        deadline.tv_nsec -= 1000000000L;
    }
    pthread_mutex_lock(&t->write_lock);
    apacket *p;
    while ((p = dequeue_locked(t)) == nullptr) {
        if (pthread_cond_timedwait(&t->write_ready, &t->write_lock, &deadline) != 0) break;
    }
    if (p != nullptr) t->write_pending--;
    pthread_mutex_unlock(&t->write_lock);
    return p;
}
