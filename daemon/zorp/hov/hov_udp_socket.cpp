/*
 * Wraps a non-blocking IPv4 UDP socket that is a channel of an hov loop and has a sender thread
 * and a receiver thread. udp_socket_send queues a copy of a datagram and makes the loop wait for
 * writability; on_writable then wakes sender_main, which sends the whole queue and reports each
 * result. On readability, on_readable on the loop thread reads a batch, queues copies and wakes
 * receiver_main to pass them to the receive callback. Before udp_socket_start and after
 * udp_socket_stop, received datagrams go to the callback directly on the loop thread. The loop
 * thread and the two workers share the running flags, events and queues.
 */
#include "hov_udp_socket.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "hov_array_list.h"
#include "hov_thread.h"

// One queued datagram, either way.
struct datagram {
    uint8_t *data;
    size_t len;
    char address[UDP_ADDRESS_MAX + 1];
    uint16_t port;
};

struct hov_udp_socket {
    hov_channel channel; // first: the loop hands it back to the handlers
    hov_loop *loop;
    uint16_t port;

    array_list *send_queue; // datagram *, owned
    hov_event send_event;
    hov_thread sender;
    std::atomic<bool> sender_running;

    array_list *receive_queue; // datagram *, owned
    hov_event receive_event;
    hov_thread receiver;
    std::atomic<bool> receiver_running;

    udp_receive_fn on_receive;
    void *receive_arg;
    udp_send_result_fn on_send_result;
    void *send_result_arg;
};

static void datagram_free(void *item) {
    datagram *d = static_cast<datagram *>(item);
    free(d->data);
    free(d);
}

// A copy of `len` bytes for `address`:`port`, or null.
static datagram *datagram_make(const void *data, size_t len, const char *address, uint16_t port) {
    size_t address_len = strlen(address);
    if (address_len > UDP_ADDRESS_MAX) return nullptr;
    datagram *d = static_cast<datagram *>(calloc(1, sizeof(datagram)));
    if (d == nullptr) return nullptr;
    // At least one byte is allocated, so an empty datagram still gets a non-null buffer that is
    // not mistaken for a failed allocation.
    d->data = static_cast<uint8_t *>(malloc(len > 0 ? len : 1));
    if (d->data == nullptr) {
        free(d);
        return nullptr;
    }
    memcpy(d->data, data, len);
    d->len = len;
    memcpy(d->address, address, address_len + 1);
    d->port = port;
    return d;
}

static bool make_address(const char *address, uint16_t port, sockaddr_in *sa) {
    memset(sa, 0, sizeof(*sa));
    sa->sin_family = AF_INET;
    sa->sin_port = htons(port);
    return inet_pton(AF_INET, address, &sa->sin_addr) == 1;
}

static int send_datagram(int fd, const char *address, uint16_t port, const void *data, size_t len) {
    sockaddr_in sa;
    if (!make_address(address, port, &sa)) {
        errno = EINVAL;
        return -1;
    }
    ssize_t n = sendto(fd, data, len, MSG_NOSIGNAL, reinterpret_cast<sockaddr *>(&sa), sizeof(sa));
    // A short send counts as a failure, like an error.
    return n == (ssize_t)len ? 0 : -1;
}

// Sends every queued datagram in order, then ends once told to stop: what
// was queued before udp_socket_stop still goes out.
static void *sender_main(void *arg) {
    hov_udp_socket *s = static_cast<hov_udp_socket *>(arg);
    for (;;) {
        // Woken by on_writable or udp_socket_stop; the running flag is read only after the queue
        // is drained.
        event_wait(&s->send_event);
        while (datagram *d = static_cast<datagram *>(array_list_remove_first(s->send_queue))) {
            int status = UDP_SENT;
            if (send_datagram(s->channel.fd, d->address, d->port, d->data, d->len) != 0) {
                fprintf(stderr, "hov: sendto %s:%u: %s\n", d->address, d->port, strerror(errno));
                status = UDP_SEND_FAILED;
            }
            if (s->on_send_result != nullptr) s->on_send_result(s, status, s->send_result_arg);
            datagram_free(d);
        }
        if (!s->sender_running) return nullptr;
    }
}

static void *receiver_main(void *arg) {
    hov_udp_socket *s = static_cast<hov_udp_socket *>(arg);
    for (;;) {
        event_wait(&s->receive_event);
        // The flag is checked before draining, so datagrams still queued when the receiver stops
        // are not delivered; release_parts frees them.
        if (!s->receiver_running) return nullptr;
        while (datagram *d = static_cast<datagram *>(array_list_remove_first(s->receive_queue))) {
            if (s->on_receive != nullptr)
                s->on_receive(s, 0, d->data, d->len, d->address, d->port, s->receive_arg);
            datagram_free(d);
        }
    }
}

// Loop thread: takes the datagrams waiting on the socket, a bounded number
// per wake-up so that other channels and timers get their turn.
static void on_readable(hov_channel *channel) {
    // The cast holds because channel is the socket's first member.
    hov_udp_socket *s = reinterpret_cast<hov_udp_socket *>(channel);
    enum { PER_WAKE = 64 };
    // One buffer per thread, kept off the stack; the direct callback below gets a pointer into it
    // that is valid only during the call.
    static thread_local uint8_t buffer[UDP_DATAGRAM_MAX];
    bool queued = false;
    for (int i = 0; i < PER_WAKE; i++) {
        sockaddr_in from;
        socklen_t from_len = sizeof(from);
        // A longer datagram is cut to the buffer's length.
        ssize_t n = recvfrom(channel->fd, buffer, sizeof(buffer), 0,
                             reinterpret_cast<sockaddr *>(&from), &from_len);
        if (n < 0) {
            if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
                fprintf(stderr, "hov: recvfrom: %s\n", strerror(errno));
            // EAGAIN means the non-blocking socket is drained; other errors are written to
            // standard error and also end the batch.
            break;
        }
        // An empty datagram is a datagram like any other; it ends nothing.
        if (n == 0) continue;
        char address[INET_ADDRSTRLEN];
        if (inet_ntop(AF_INET, &from.sin_addr, address, sizeof(address)) == nullptr) continue;
        uint16_t port = ntohs(from.sin_port);
        // Without a running receiver the datagram goes straight to the callback on the loop
        // thread, without a copy.
        if (!s->receiver_running) {
            if (s->on_receive != nullptr)
                s->on_receive(s, 0, buffer, (size_t)n, address, port, s->receive_arg);
            continue;
        }
        // While UDP_RECEIVE_QUEUE_MAX datagrams already wait, new ones are dropped, as are ones
        // whose copy fails.
        if (array_list_count(s->receive_queue) >= UDP_RECEIVE_QUEUE_MAX) continue;
        datagram *d = datagram_make(buffer, (size_t)n, address, port);
        if (d == nullptr) continue;
        if (array_list_append(s->receive_queue, d) != 0) {
            datagram_free(d);
            continue;
        }
        queued = true;
    }
    // One signal covers the whole batch.
    if (queued) event_signal(&s->receive_event);
}

// Loop thread: the sender may go.
static void on_writable(hov_channel *channel) {
    hov_udp_socket *s = reinterpret_cast<hov_udp_socket *>(channel);
    // Clearing wants_write keeps the loop from waiting for writability again until udp_socket_send
    // sets it for the next datagram.
    channel->wants_write = false;
    event_signal(&s->send_event);
}

static void release_parts(hov_udp_socket *s) {
    array_list_destroy(s->send_queue, datagram_free);
    array_list_destroy(s->receive_queue, datagram_free);
    if (s->channel.fd >= 0) close(s->channel.fd);
    free(s);
}

hov_udp_socket *udp_socket_create(hov_loop *loop) {
    hov_udp_socket *s = static_cast<hov_udp_socket *>(calloc(1, sizeof(hov_udp_socket)));
    if (s == nullptr) return nullptr;
    // The descriptor is set to -1 first, so release_parts on an early failure does not close
    // descriptor 0.
    s->channel.fd = -1;
    s->channel.on_read = on_readable;
    s->channel.on_write = on_writable;
    s->loop = loop;
    s->send_queue = array_list_create();
    s->receive_queue = array_list_create();
    if (s->send_queue == nullptr || s->receive_queue == nullptr) {
        release_parts(s);
        return nullptr;
    }
    if (event_init(&s->send_event) != 0) {
        release_parts(s);
        return nullptr;
    }
    if (event_init(&s->receive_event) != 0) {
        event_destroy(&s->send_event);
        release_parts(s);
        return nullptr;
    }
    thread_init(&s->sender, sender_main, s);
    thread_init(&s->receiver, receiver_main, s);
    s->channel.fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    // The socket joins the loop at once, but it is read only after udp_socket_read sets
    // wants_read, which calloc left false.
    if (s->channel.fd < 0 || loop_add_channel(loop, CHANNEL_UDP, &s->channel) != 0) {
        event_destroy(&s->send_event);
        event_destroy(&s->receive_event);
        release_parts(s);
        return nullptr;
    }
    return s;
}

bool udp_socket_bind(hov_udp_socket *s, uint16_t port, bool broadcast) {
    int on = 1;
    // Several programs (a host tool and a phone in one namespace, two host
    // tools) may all listen on the discovery port.
    if (setsockopt(s->channel.fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof(on)) != 0 ||
        setsockopt(s->channel.fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) != 0) {
        fprintf(stderr, "hov: setsockopt: %s\n", strerror(errno));
        return false;
    }
    sockaddr_in sa;
    memset(&sa, 0, sizeof(sa));
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(broadcast ? INADDR_ANY : INADDR_LOOPBACK);
    if (bind(s->channel.fd, reinterpret_cast<sockaddr *>(&sa), sizeof(sa)) != 0) {
        fprintf(stderr, "hov: bind to port %u: %s\n", port, strerror(errno));
        return false;
    }
    socklen_t len = sizeof(sa);
    // getsockname gives the port actually bound, so after binding port 0, udp_socket_port returns
    // the chosen one.
    if (getsockname(s->channel.fd, reinterpret_cast<sockaddr *>(&sa), &len) != 0) {
        fprintf(stderr, "hov: getsockname: %s\n", strerror(errno));
        return false;
    }
    s->port = ntohs(sa.sin_port);
    return true;
}

uint16_t udp_socket_port(hov_udp_socket *s) {
    return s->port;
}

hov_channel *udp_socket_channel(hov_udp_socket *s) {
    return &s->channel;
}

void udp_socket_set_receive_callback(hov_udp_socket *s, udp_receive_fn fn, void *arg) {
    s->on_receive = fn;
    s->receive_arg = arg;
}

void udp_socket_set_send_result_callback(hov_udp_socket *s, udp_send_result_fn fn, void *arg) {
    s->on_send_result = fn;
    s->send_result_arg = arg;
}

int udp_socket_start(hov_udp_socket *s) {
    // Each flag is set before its thread starts, so the thread's first check sees it. If the
    // receiver cannot start, -1 is returned with the sender already running.
    s->sender_running = true;
    if (thread_start(&s->sender) != 0) {
        s->sender_running = false;
        return -1;
    }
    s->receiver_running = true;
    if (thread_start(&s->receiver) != 0) {
        s->receiver_running = false;
        return -1;
    }
    return 0;
}

void udp_socket_read(hov_udp_socket *s) {
    s->channel.wants_read = true;
    loop_reselect(s->loop);
}

int udp_socket_send(hov_udp_socket *s, const char *address, uint16_t port, const void *data,
                    size_t len) {
    // Oversized datagrams and a full queue (UDP_SEND_QUEUE_MAX) are refused at once. The address
    // is checked here too, so an unparsable one fails in the caller rather than later on the
    // sender thread.
    if (len > UDP_DATAGRAM_MAX || array_list_count(s->send_queue) >= UDP_SEND_QUEUE_MAX) return -1;
    sockaddr_in sa;
    if (!make_address(address, port, &sa)) return -1;
    datagram *d = datagram_make(data, len, address, port);
    if (d == nullptr) return -1;
    if (array_list_append(s->send_queue, d) != 0) {
        datagram_free(d);
        return -1;
    }
    // Nothing is sent yet: the loop now waits for writability, on_writable wakes the sender, and
    // the result arrives through the send-result callback.
    s->channel.wants_write = true;
    loop_reselect(s->loop);
    return 0;
}

int udp_socket_send_now(hov_udp_socket *s, const char *address, uint16_t port, const void *data,
                        size_t len) {
    // Sends on the calling thread, past the queue and without the send-result callback; returns 0
    // or -1.
    return send_datagram(s->channel.fd, address, port, data, len);
}

void udp_socket_stop(hov_udp_socket *s) {
    // The flags are cleared before signalling, so each woken worker sees them; the sender still
    // drains its queue first, and both joins wait for the threads to end.
    s->sender_running = false;
    s->receiver_running = false;
    event_signal(&s->send_event);
    event_signal(&s->receive_event);
    thread_join(&s->sender);
    thread_join(&s->receiver);
}

void udp_socket_release(hov_udp_socket *s) {
    if (s == nullptr) return;
    // The channel is removed first, so the loop no longer calls on_readable or on_writable on a
    // socket about to be freed; only then are the threads stopped and the memory released.
    loop_remove_channel(s->loop, &s->channel);
    udp_socket_stop(s);
    event_destroy(&s->send_event);
    event_destroy(&s->receive_event);
    release_parts(s);
}
