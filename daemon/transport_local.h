// The TCP transport: a listener on one TCP port (all IPv4 addresses) whose
// accepted connections become Transports named "host", and the TCP versions
// of a Transport's link operations. On the wire a packet is its 24-byte
// header followed by its payload, in one byte stream. TCP transports have no
// data port and are marked as network links, which sends a host that answers
// the identity challenge on to the wireless key authentication.
//
// The listener is not started with the daemon: the wireless client starts it
// when wireless connections are switched on.
#pragma once

struct Transport;

enum {
    LOCAL_DEFAULT_PORT = 6666,
};

// The port the listener should use: the number in "service.wex.tcp.port",
// or, when that property is empty, in "persist.wex.tcp.port"; the value is
// read as a decimal number ("%d"), and LOCAL_DEFAULT_PORT is used when it is
// not a number from 1 to 65535. Any thread.
[[nodiscard]] int local_tcp_port();

// Starts the listener for `port` (1 to 65535) on a detached thread of its
// own, unless that port has one already: later calls for a port that is
// served do nothing. Returns at once; a failure to start the thread is only
// logged. Any thread.
void local_init(int port);

// The listener thread's body (pthread signature); `port` carries the port
// number as an integer. Binds (retrying once a second until it succeeds),
// then accepts connections forever and hands each one to add_tcp_transport;
// after an accept that failed for want of descriptors or memory it waits
// (10 ms, doubling up to a second) before the next. Never returns.
void *server_socket_thread(void *port);

// Installs the TCP link operations in the new Transport `t`, which takes over
// the connected socket `fd`. Called by add_tcp_transport before registration;
// always succeeds.
void setup_tcp_transport(Transport *t, int fd);

// Test seam: forgets which ports have a listener, so that a test in a network
// namespace of its own can start one on a port that an earlier test's
// listener (still running in its old namespace) holds.
void local_forget_listeners_for_test();
