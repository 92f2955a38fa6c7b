// A TCP connection to a phone's daemon: address parsing, a connect bounded
// in time, and exact sends and receives on the byte stream.
//
// Functions that can fail write a one-line reason (no trailing newline) to
// `err` when it is not null.
#pragma once

#include <stddef.h>

enum {
    TCP_LINK_DEFAULT_PORT = 6666,
};

// Splits "HOST[:PORT]" ("[V6ADDR]:PORT" for an IPv6 address) into `host`
// (`cap` bytes) and `*port`, which is TCP_LINK_DEFAULT_PORT when no port is
// given. Returns 0, or -1 for an empty host, a host that does not fit, or a
// port that is not a number from 1 to 65535.
[[nodiscard]] int tcp_link_parse_address(const char *address, char *host, size_t cap, int *port);

// Connects to "HOST[:PORT]", waiting at most `timeout_ms`. Returns the
// connected socket (close-on-exec, TCP_NODELAY, blocking), or -1.
[[nodiscard]] int tcp_link_connect(const char *address, int timeout_ms, char *err, size_t errlen);

// Sends all `len` bytes. Returns 0, or -1 with errno (a closed peer gives
// EPIPE, never a signal).
[[nodiscard]] int tcp_link_send(int fd, const void *buf, size_t len);

// Receives exactly `len` bytes, waiting at most `timeout_ms` for all of them.
// Returns 1, 0 when the peer ended the stream first, or -1 with errno
// (ETIMEDOUT when the time ran out).
[[nodiscard]] int tcp_link_recv(int fd, void *buf, size_t len, int timeout_ms);
