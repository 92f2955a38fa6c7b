// UDP sockets for the hov loop (channel kind 0): the loop thread moves
// datagrams between the system and two queues, and two threads of the
// socket's own, the sender and the receiver, send the queued datagrams and
// hand the received ones to the receive callback.
//
// Lifecycle: created, bound, threads started, reading, stopped, released.
// Addresses are dotted IPv4 text of at most 31 characters.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "hov_loop.h"

struct hov_udp_socket;

enum {
    UDP_DATAGRAM_MAX = 10240, // a longer datagram is cut to this length
    UDP_ADDRESS_MAX = 31,
    UDP_RECEIVE_QUEUE_MAX = 1024, // datagrams waiting for the receiver; more are dropped
    UDP_SEND_QUEUE_MAX = 1024,    // datagrams waiting for the sender; more are refused
};

enum hov_send_result {
    UDP_SENT = 0,
    UDP_SEND_FAILED = 3,
};

// Called with status 0 and a received datagram: its bytes, length, and the
// source address and port. On the receiver thread, or on the loop thread
// while the receiver does not run. The bytes belong to the socket.
typedef void (*udp_receive_fn)(hov_udp_socket *socket, int status, const uint8_t *data, size_t len,
                               const char *address, uint16_t port, void *arg);
// Called on the sender thread with UDP_SENT or UDP_SEND_FAILED for each
// queued datagram.
typedef void (*udp_send_result_fn)(hov_udp_socket *socket, int status, void *arg);

// Opens a non-blocking, close-on-exec IPv4 datagram socket and registers it
// with `loop`; its queues and threads are made but not started. Returns the
// socket, or null (nothing left behind).
[[nodiscard]] hov_udp_socket *udp_socket_create(hov_loop *loop);

// Allows broadcast sending and address reuse, then binds to `port` (0: the
// system chooses) on all addresses when `broadcast`, on 127.0.0.1 otherwise.
// Returns true on success; on failure writes the system's error text to
// standard error.
[[nodiscard]] bool udp_socket_bind(hov_udp_socket *socket, uint16_t port, bool broadcast);
// The bound port, 0 before binding.
uint16_t udp_socket_port(hov_udp_socket *socket);
hov_channel *udp_socket_channel(hov_udp_socket *socket);

// Set before the threads start and before reading.
void udp_socket_set_receive_callback(hov_udp_socket *socket, udp_receive_fn fn, void *arg);
void udp_socket_set_send_result_callback(hov_udp_socket *socket, udp_send_result_fn fn, void *arg);

// Starts the sender and receiver threads. Returns 0 or -1.
[[nodiscard]] int udp_socket_start(hov_udp_socket *socket);
// Turns reading on and wakes the loop.
void udp_socket_read(hov_udp_socket *socket);

// Queues a copy of `len` bytes (at most UDP_DATAGRAM_MAX) for `address` and
// `port` and wakes the loop. Returns 0, or -1 when the datagram is refused
// (too long, a bad address, a full queue, allocation). Any thread.
[[nodiscard]] int udp_socket_send(hov_udp_socket *socket, const char *address, uint16_t port,
                                  const void *data, size_t len);
// Sends one datagram at once, without the queue. Returns 0 or -1. Any thread.
int udp_socket_send_now(hov_udp_socket *socket, const char *address, uint16_t port,
                        const void *data, size_t len);

// Stops the sender and receiver threads and waits for them.
void udp_socket_stop(hov_udp_socket *socket);
// Removes the socket from its loop, closes it, stops its threads and frees
// it with whatever it still queues. Not while the loop thread runs.
void udp_socket_release(hov_udp_socket *socket);
