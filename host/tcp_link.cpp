/*
 * Opens and uses a TCP connection to a phone's daemon. tcp_link_connect parses the address with
 * tcp_link_parse_address and resolves it with getaddrinfo. It then tries each result in turn
 * through connect_within, which bounds the connect with a non-blocking attempt and poll and then
 * puts the socket back in blocking mode. tcp_link_send and tcp_link_recv then move exact byte
 * counts, and the receive is measured against one overall deadline.
 */
#include "tcp_link.h"

#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "host_util.h"

int tcp_link_parse_address(const char *address, char *host, size_t cap, int *port) {
    const char *host_start = address;
    size_t host_len;
    const char *rest;
    // For example, "[::1]:7" gives host "::1" and port 7. Text after "]" must be empty or start a
    // port.
    if (address[0] == '[') {
        const char *close = strchr(address, ']');
        if (close == nullptr) return -1;
        host_start = address + 1;
        host_len = (size_t)(close - host_start);
        rest = close + 1;
        if (*rest != 0 && *rest != ':') return -1;
    } else {
        const char *colon = strrchr(address, ':');
        // More than one colon without brackets: an IPv6 address alone.
        if (colon != nullptr && strchr(address, ':') != colon) colon = nullptr;
        host_len = colon != nullptr ? (size_t)(colon - address) : strlen(address);
        rest = address + host_len;
    }
    // For example, ":5555" has an empty host. A host of cap bytes or more leaves no room for the
    // NUL.
    if (host_len == 0 || host_len >= cap) return -1;
    *port = TCP_LINK_DEFAULT_PORT;
    if (*rest == ':') {
        const char *digits = rest + 1;
        char *end = nullptr;
        errno = 0;
        long value = strtol(digits, &end, 10);
        // strtol would accept leading spaces or a sign, so the first character must be a digit; an
        // empty port fails this test too. Trailing text fails the *end test. "h:0" and "h:70000"
        // fall outside 1 to 65535.
        if (digits[0] < '0' || digits[0] > '9' || *end != 0 || errno != 0 || value < 1 ||
            value > 65535)
            return -1;
        *port = (int)value;
    }
    memcpy(host, host_start, host_len);
    host[host_len] = 0;
    return 0;
}

// Connects `fd` to `addr`, waiting at most `timeout_ms`. Returns 0 or -1 with
// errno.
static int connect_within(int fd, const sockaddr *addr, socklen_t addrlen, int timeout_ms) {
    int flags = fcntl(fd, F_GETFL);
    // Non-blocking mode makes connect return EINPROGRESS instead of waiting for the system's own
    // timeout.
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return -1;
    if (connect(fd, addr, addrlen) != 0) {
        if (errno != EINPROGRESS) return -1;
        pollfd pfd = {fd, POLLOUT, 0};
        // One deadline covers every poll, so EINTR retries do not extend the wait.
        int64_t deadline = host_util_now_ms() + timeout_ms;
        for (;;) {
            int64_t left = deadline - host_util_now_ms();
            if (left <= 0) {
                errno = ETIMEDOUT;
                return -1;
            }
            int r = poll(&pfd, 1, (int)left);
            if (r > 0) break;
            if (r < 0 && errno != EINTR) return -1;
        }
        int error = 0;
        socklen_t len = sizeof(error);
        // Once the socket is writable, the connect's outcome is read from SO_ERROR. A refused
        // connection shows up here, not in poll's result.
        if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) != 0) return -1;
        if (error != 0) {
            errno = error;
            return -1;
        }
    }
    // Restores the original flags, so the socket is blocking again. On the error paths above the
    // caller closes the socket.
    return fcntl(fd, F_SETFL, flags);
}

int tcp_link_connect(const char *address, int timeout_ms, char *err, size_t errlen) {
    char host[256];
    int port;
    if (tcp_link_parse_address(address, host, sizeof(host), &port) != 0) {
        host_util_set_error(err, errlen, "invalid address %s (HOST[:PORT] expected)", address);
        return -1;
    }
    char service[8];
    // A port has at most 5 digits, so it fits in service with its NUL.
    snprintf(service, sizeof(service), "%d", port);
    addrinfo hints = {};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *found = nullptr;
    int rc = getaddrinfo(host, service, &hints, &found);
    if (rc != 0) {
        host_util_set_error(err, errlen, "cannot resolve %s: %s", host, gai_strerror(rc));
        return -1;
    }
    int fd = -1;
    int last_error = 0;
    // Each address gets its own full timeout_ms. The errno of the last failure is the one
    // reported.
    for (addrinfo *ai = found; ai != nullptr; ai = ai->ai_next) {
        fd = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
        if (fd < 0) {
            last_error = errno;
            continue;
        }
        if (connect_within(fd, ai->ai_addr, ai->ai_addrlen, timeout_ms) == 0) break;
        last_error = errno;
        close(fd);
        fd = -1;
    }
    freeaddrinfo(found);
    if (fd < 0) {
        host_util_set_error(err, errlen, "cannot connect to %s:%d: %s", host, port,
                            strerror(last_error));
        return -1;
    }
    int on = 1;
    (void)setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
    return fd;
}

int tcp_link_send(int fd, const void *buf, size_t len) {
    const uint8_t *cursor = static_cast<const uint8_t *>(buf);
    while (len > 0) {
        // MSG_NOSIGNAL turns a closed peer into EPIPE instead of SIGPIPE. Partial sends advance
        // the cursor.
        ssize_t n = send(fd, cursor, len, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        cursor += n;
        len -= (size_t)n;
    }
    return 0;
}

int tcp_link_recv(int fd, void *buf, size_t len, int timeout_ms) {
    uint8_t *cursor = static_cast<uint8_t *>(buf);
    // The deadline covers the whole read, not each chunk, so a peer sending one byte at a time
    // cannot extend it.
    int64_t deadline = host_util_now_ms() + timeout_ms;
    while (len > 0) {
        int64_t left = deadline - host_util_now_ms();
        if (left <= 0) {
            errno = ETIMEDOUT;
            return -1;
        }
        pollfd pfd = {fd, POLLIN, 0};
        int r = poll(&pfd, 1, (int)left);
        if (r < 0 && errno != EINTR) return -1;
        // A poll timeout, or an interrupted poll, loops back to recompute the time left. An
        // expired deadline is then caught at the top of the loop.
        if (r <= 0) continue;
        ssize_t n = recv(fd, cursor, len, 0);
        // A reset is how a peer that closed with bytes unread ends the stream.
        if (n == 0 || (n < 0 && errno == ECONNRESET)) return 0;
        if (n < 0) {
            // EAGAIN covers a wakeup that finds nothing to read.
            if (errno == EINTR || errno == EAGAIN) continue;
            return -1;
        }
        cursor += n;
        len -= (size_t)n;
    }
    return 1;
}
