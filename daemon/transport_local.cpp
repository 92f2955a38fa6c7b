#include "transport_local.h"

#include <errno.h>
#include <limits.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include "properties.h"
#include "transport.h"
#include "wex_utils.h"
#include "zoro_log.h"

enum {
    LISTEN_BACKLOG = 4,
    SOCKET_BUFFER_SIZE = 512 * 1024,
    BIND_RETRY_US = 1000000,
    // Waits after failed accepts: the first, doubled after each further
    // failure in a row, up to the last.
    ACCEPT_RETRY_FIRST_MS = 10,
    ACCEPT_RETRY_MAX_MS = 1000,
};

// The leading decimal number of a port property (blanks and a sign allowed
// before it, anything after it ignored), or 0 when there is none or it does
// not fit an int.
static long parse_port(const char *text) {
    char *end = nullptr;
    errno = 0;
    long value = strtol(text, &end, 10);
    if (end == text || errno == ERANGE || value > INT_MAX || value < INT_MIN) return 0;
    return value;
}

int local_tcp_port() {
    char value[PROPERTY_VALUE_MAX];
    property_get("service.wex.tcp.port", value, "");
    if (value[0] == 0) property_get("persist.wex.tcp.port", value, "");
    long port = parse_port(value);
    // A number outside the port range would silently wrap when bound.
    if (port <= 0 || port > 65535) return LOCAL_DEFAULT_PORT;
    return (int)port;
}

// Ports that have a listener thread. A listener never ends, so a port stays
// claimed for the life of the process.
static pthread_mutex_t listener_lock = PTHREAD_MUTEX_INITIALIZER;
static uint8_t listener_ports[(65535 + 1) / 8];

// Claims `port` for a new listener. Returns true when it had none yet.
static bool claim_listener_port(int port) {
    pthread_mutex_lock(&listener_lock);
    uint8_t bit = (uint8_t)(1u << (port % 8));
    bool free_port = (listener_ports[port / 8] & bit) == 0;
    listener_ports[port / 8] |= bit;
    pthread_mutex_unlock(&listener_lock);
    return free_port;
}

static void release_listener_port(int port) {
    pthread_mutex_lock(&listener_lock);
    listener_ports[port / 8] &= (uint8_t) ~(1u << (port % 8));
    pthread_mutex_unlock(&listener_lock);
}

void local_forget_listeners_for_test() {
    pthread_mutex_lock(&listener_lock);
    memset(listener_ports, 0, sizeof(listener_ports));
    pthread_mutex_unlock(&listener_lock);
}

void local_init(int port) {
    LOG_DEBUG("HOST = %d, port = %d", 0, port);
    if (port <= 0 || port > 65535) {
        errno = EINVAL;
        LOG_ERROR(" cannot create local socket %s thread", "server");
        return;
    }
    // Each "wex.wireless.enable" set to "true" asks again; one listener per
    // port serves them all, and a second one could only retry its bind for
    // ever.
    if (!claim_listener_port(port)) {
        LOG_DEBUG("listener for port %d already running", port);
        return;
    }
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    int rc = pthread_create(&thread, &attr, server_socket_thread,
                            reinterpret_cast<void *>(static_cast<intptr_t>(port)));
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        release_listener_port(port);
        errno = rc;
        LOG_ERROR(" cannot create local socket %s thread", "server");
    }
}

// A listening IPv4 socket on every local address, close-on-exec from
// creation. Returns the descriptor, or -1 with errno.
static int listen_on(int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int on = 1;
    (void)setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_port = htons((uint16_t)port);
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    if (bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0 ||
        listen(fd, LISTEN_BACKLOG) != 0) {
        int saved = errno;
        close(fd);
        errno = saved;
        return -1;
    }
    return fd;
}

// Options of every accepted connection; failures are harmless and ignored.
static void tune_connection(int fd) {
    int on = 1;
    int size = SOCKET_BUFFER_SIZE;
    (void)setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
    (void)setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof(size));
    (void)setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
}

// True for accept failures that concern only the connection being accepted
// (it was reset, or a signal came in): the next one may succeed at once.
// Anything else (no descriptors or memory left) would fail again at once.
static bool accept_failure_is_transient(int error) {
    return error == EINTR || error == ECONNABORTED || error == EPROTO || error == EPERM;
}

// Accepts one connection on `server`, close-on-exec. After a failure that
// would repeat at once, waits before returning, so that the thread does not
// spin while the process is out of descriptors: *retry_ms is the wait,
// doubled after each such failure in a row up to ACCEPT_RETRY_MAX_MS and
// cleared by a success. Returns the connection, or -1.
static int accept_connection(int server, int *retry_ms) {
    sockaddr_in peer;
    socklen_t peer_len = sizeof(peer);
    int fd = accept4(server, reinterpret_cast<sockaddr *>(&peer), &peer_len, SOCK_CLOEXEC);
    if (fd >= 0) {
        *retry_ms = 0;
        return fd;
    }
    if (accept_failure_is_transient(errno)) return -1;
    *retry_ms = *retry_ms == 0 ? ACCEPT_RETRY_FIRST_MS : *retry_ms * 2;
    if (*retry_ms > ACCEPT_RETRY_MAX_MS) *retry_ms = ACCEPT_RETRY_MAX_MS;
    LOG_ERROR(" accept failed, next try in %d ms", *retry_ms);
    usleep((useconds_t)*retry_ms * 1000);
    return -1;
}

void *server_socket_thread(void *arg) {
    int port = (int)reinterpret_cast<intptr_t>(arg);
    LOG_DEBUG("begin server_socket_thread, port = %d", port);
    // The listening socket is kept for the life of the process.
    int server = -1;
    int retry_ms = 0;
    for (;;) {
        if (server < 0) {
            server = listen_on(port);
            if (server < 0) {
                LOG_ERROR(" cannot bind socket yet");
                usleep(BIND_RETRY_US);
                continue;
            }
        }
        int fd = accept_connection(server, &retry_ms);
        if (fd < 0) continue;
        LOG_ERROR(" Success: fd = %d", fd);
        tune_connection(fd);
        add_tcp_transport(fd, "host");
    }
    return nullptr;
}

// Reads one packet: the header, then the payload it announces.
static int remote_read(apacket *p, Transport *t) {
    uint8_t header[PACKET_HEADER_SIZE];
    if (read_fully(t->sock_fd, header, sizeof(header)) != 0) {
        LOG_ERROR(" read terminated (message)");
        return -1;
    }
    amessage_decode(header, &p->msg);
    if (check_header(p) != 0) {
        LOG_ERROR(" terminated (data)");
        return -1;
    }
    if (read_fully(t->sock_fd, p->data, (int)p->msg.data_length) != 0) {
        LOG_ERROR(" terminated (data)");
        return -1;
    }
    if (check_data(p) != 0) {
        LOG_ERROR(" terminated (data)");
        return -1;
    }
    return 0;
}

// The packet's bytes not yet on the link, as at most two parts: what is left
// of the encoded header, then of the payload. Returns the number of parts.
static int unsent_parts(apacket *p, uint8_t header[PACKET_HEADER_SIZE], iovec parts[2]) {
    uint32_t length =
        p->msg.data_length <= (uint32_t)MAX_PAYLOAD ? p->msg.data_length : (uint32_t)MAX_PAYLOAD;
    amessage_encode(&p->msg, header);
    uint32_t sent = p->link_sent;
    int count = 0;
    if (sent < PACKET_HEADER_SIZE) parts[count++] = {header + sent, PACKET_HEADER_SIZE - sent};
    uint32_t payload_sent = sent > PACKET_HEADER_SIZE ? sent - PACKET_HEADER_SIZE : 0;
    if (payload_sent < length) parts[count++] = {p->data + payload_sent, length - payload_sent};
    return count;
}

// Writes what is left of `p`, header and payload, with one gathering send
// (more only if the socket takes part of it), so that a packet leaves in one
// piece and its payload is not copied on the way. Unless `wait`, writes only
// what the socket takes now. Returns 1 when the packet is written, 0 when it
// stopped, -1 after logging a failure.
static int send_packet_bytes(apacket *p, Transport *t, bool wait) {
    int flags = MSG_NOSIGNAL | (wait ? 0 : MSG_DONTWAIT);
    for (;;) {
        uint8_t header[PACKET_HEADER_SIZE];
        iovec parts[2];
        int count = unsent_parts(p, header, parts);
        if (count == 0) return 1;
        msghdr m = {};
        m.msg_iov = parts;
        m.msg_iovlen = (size_t)count;
        ssize_t n = sendmsg(t->sock_fd, &m, flags);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && !wait && (errno == EAGAIN || errno == EWOULDBLOCK)) return 0;
        if (n <= 0) {
            LOG_ERROR(" write terminated");
            return -1;
        }
        p->link_sent += (uint32_t)n;
    }
}

static int remote_write(apacket *p, Transport *t) {
    return send_packet_bytes(p, t, true) == 1 ? 0 : -1;
}

static int remote_try_write(apacket *p, Transport *t) {
    return send_packet_bytes(p, t, false);
}

static int tcp_data_port_available(Transport *) {
    return 0;
}

static void tcp_set_peer_data_port(Transport *t, int supported) {
    t->peer_data_port = supported;
}

static int send_file_to_remote(Transport *, int, int) {
    LOG_ERROR("socket transport not support data port");
    return -1;
}

static int get_file_from_remote(Transport *, int, int) {
    LOG_ERROR("socket transport not support data port");
    return -1;
}

// Both transport threads have ended: nothing uses the descriptor any more,
// so it can be closed without another thread reading a reused number.
static void tcp_close(Transport *t) {
    if (t->sock_fd >= 0) close(t->sock_fd);
    t->sock_fd = -1;
}

// Shuts the connection down in both directions: blocked reads and writes on
// it fail at once, and the peer sees the end of the stream.
static void tcp_kick(Transport *t) {
    if (t->sock_fd >= 0) shutdown(t->sock_fd, SHUT_RDWR);
}

static int tcp_transfer_control(Transport *, int) {
    return 0;
}

void setup_tcp_transport(Transport *t, int fd) {
    t->remote_read = remote_read;
    t->remote_write = remote_write;
    t->remote_try_write = remote_try_write;
    t->data_port_available = tcp_data_port_available;
    t->set_peer_data_port = tcp_set_peer_data_port;
    t->send_file_to_remote = send_file_to_remote;
    t->get_file_from_remote = get_file_from_remote;
    t->close = tcp_close;
    t->stop = tcp_kick;
    t->transfer_control = tcp_transfer_control;
    t->sync_token = 1;
    t->connection_state = CS_OFFLINE;
    t->is_network = 1;
    t->usb = nullptr;
    t->sock_fd = fd;
    t->peer_data_port = 0;
}
