/*
 * Carries the wex packet protocol over three transports, a direct USB link, TCP, and a relay
 * through the wex host server, behind one table of function pointers that each open call picks and
 * stores in the connection. wex_send and wex_recv seal and check each packet (length, magic,
 * checksum) and leave only the framing to the table. wex_handshake sends the host's CNXN, answers
 * every PERM challenge, lets the wireless key authentication run over TCP, and ends when the
 * phone's CNXN arrives, keeping its banner and type. wex_connect is open followed by a handshake.
 * The data port is either a direct connection's own USB link or one the server lends; a lent port
 * is held by a lease socket until wex_dataport_release.
 */
#include "wex_client.h"

#include <errno.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "debug_auth.h"
#include "ext_commands.h"
#include "host_util.h"
#include "identity.h"
#include "tcp_link.h"
#include "usb_link.h"
#include "wex_server_proto.h"
#include "wireless_auth.h"

// How packets travel on a connection. The USB link carries a packet as two
// transfers (header, then payload); TCP carries it as one byte stream.
struct wex_link_ops {
    // Sends an encoded header and its payload (`len` may be 0). 0 or -1.
    int (*send)(wex_conn *c, const uint8_t header[PACKET_HEADER_SIZE], const void *data,
                size_t len);
    // Receives one header. 1, 0 when the phone ended the connection, or -1
    // with errno (EPROTO when it is not a header).
    int (*recv_header)(wex_conn *c, uint8_t header[PACKET_HEADER_SIZE], int timeout_ms);
    // Receives exactly the `len` payload bytes the header announced; same
    // results.
    int (*recv_payload)(wex_conn *c, uint8_t *data, size_t len, int timeout_ms);
    // Gives the descriptor poll() watches for the next packet; close frees only what the transport
    // holds, and wex_close frees the wex_conn afterwards.
    int (*fd)(const wex_conn *c);
    void (*close)(wex_conn *c);
};

// Fields of all three transports live side by side; the `ops` pointer alone tells them apart, and
// over_network, wex_has_data_port and wex_dataport_acquire compare it with the tables' addresses.
struct wex_conn {
    const wex_link_ops *ops;
    usb_link *link;               // USB only
    // -1 while no socket is held, as new_conn sets it.
    int sock;                     // TCP, and the server's socket when relayed
    char state[64];               // the phone's banner type once it has accepted us
    // One byte more than the largest payload, so a whole banner plus its terminating NUL fits.
    char banner[MAX_PAYLOAD + 1]; // the phone's whole banner
    wireless_auth wireless;       // TCP only: the wireless key authentication
    // Relayed through the host server: the packet received last, whose
    // payload recv_payload hands out, and how to borrow the data port.
    uint8_t *relay_packet;
    // The payload length of the packet in relay_packet; relay_recv_payload refuses any other
    // announced length.
    size_t relay_length;
    bool relay_data_port;
    // Filled with snprintf, so a longer server path is cut to fit.
    char server_path[108];
    char phone_id[32];
    // -1 while no data port is borrowed; set by wex_dataport_acquire and reset by
    // wex_dataport_release.
    int relay_lease;    // the server connection of the borrowed data port
    int banner_version; // announced in the handshake; 0: BANNER_VERSION
};

static int usb_send(wex_conn *c, const uint8_t header[PACKET_HEADER_SIZE], const void *data,
                    size_t len) {
    // A packet without payload is one transfer only: the link refuses empty transfers with EINVAL.
    if (usb_link_send(c->link, header, PACKET_HEADER_SIZE) != 0) return -1;
    if (len != 0 && usb_link_send(c->link, data, len) != 0) return -1;
    return 0;
}

static int usb_recv_header(wex_conn *c, uint8_t header[PACKET_HEADER_SIZE], int timeout_ms) {
    // One byte over a header: a transfer exactly one byte longer comes back whole and fails the
    // length check below, while longer ones fail in usb_link_recv with EMSGSIZE.
    uint8_t buffer[PACKET_HEADER_SIZE + 1];
    ssize_t n = usb_link_recv(c->link, buffer, sizeof(buffer), timeout_ms);
    // 0 (the link ended) and -1 with its errno pass straight through to the caller.
    if (n <= 0) return (int)n;
    if (n != PACKET_HEADER_SIZE) {
        errno = EPROTO;
        return -1;
    }
    memcpy(header, buffer, PACKET_HEADER_SIZE);
    return 1;
}

static int usb_recv_payload(wex_conn *c, uint8_t *data, size_t len, int timeout_ms) {
    // The payload is one transfer; `data` holds MAX_PAYLOAD bytes, so a
    // longer transfer shows as a wrong length.
    ssize_t n = usb_link_recv(c->link, data, MAX_PAYLOAD, timeout_ms);
    if (n <= 0) return (int)n;
    if ((size_t)n != len) {
        errno = EPROTO;
        return -1;
    }
    return 1;
}

static int usb_fd(const wex_conn *c) {
    return usb_link_transfer_fd(c->link);
}

static void usb_close(wex_conn *c) {
    // Detaching unplugs the host, so the device's connection ends and the link object is freed.
    usb_link_detach(c->link);
}

static const wex_link_ops usb_ops = {
    .send = usb_send,
    .recv_header = usb_recv_header,
    .recv_payload = usb_recv_payload,
    .fd = usb_fd,
    .close = usb_close,
};

// One write per packet, so that it leaves in one piece.
static int tcp_send(wex_conn *c, const uint8_t header[PACKET_HEADER_SIZE], const void *data,
                    size_t len) {
    // Header and payload are copied into one heap buffer, so that a single tcp_link_send call
    // carries the packet.
    uint8_t *wire = static_cast<uint8_t *>(malloc(PACKET_HEADER_SIZE + len));
    if (wire == nullptr) return -1;
    memcpy(wire, header, PACKET_HEADER_SIZE);
    if (len != 0) memcpy(wire + PACKET_HEADER_SIZE, data, len);
    int result = tcp_link_send(c->sock, wire, PACKET_HEADER_SIZE + len);
    // errno is kept across free so the caller sees the error of tcp_link_send.
    int saved = errno;
    free(wire);
    errno = saved;
    return result;
}

static int tcp_recv_header(wex_conn *c, uint8_t header[PACKET_HEADER_SIZE], int timeout_ms) {
    // Reads exactly PACKET_HEADER_SIZE bytes; the stream has no packet boundaries, so header and
    // payload are separated only by counting.
    return tcp_link_recv(c->sock, header, PACKET_HEADER_SIZE, timeout_ms);
}

static int tcp_recv_payload(wex_conn *c, uint8_t *data, size_t len, int timeout_ms) {
    return tcp_link_recv(c->sock, data, len, timeout_ms);
}

static int tcp_fd(const wex_conn *c) {
    return c->sock;
}

static void tcp_close(wex_conn *c) {
    close(c->sock);
}

static const wex_link_ops tcp_ops = {
    .send = tcp_send,
    .recv_header = tcp_recv_header,
    .recv_payload = tcp_recv_payload,
    .fd = tcp_fd,
    .close = tcp_close,
};

// Relayed through the host server: one message per packet, header and
// payload together.
static int relay_send(wex_conn *c, const uint8_t header[PACKET_HEADER_SIZE], const void *data,
                      size_t len) {
    // Sized for the largest packet; the length check runs before any copy, so memcpy cannot
    // overrun it.
    uint8_t wire[PACKET_HEADER_SIZE + MAX_PAYLOAD];
    if (len > MAX_PAYLOAD) {
        errno = EMSGSIZE;
        return -1;
    }
    memcpy(wire, header, PACKET_HEADER_SIZE);
    if (len != 0) memcpy(wire + PACKET_HEADER_SIZE, data, len);
    for (;;) {
        // One send per packet: header and payload leave as a single message, which
        // relay_recv_header reads back in one recv. MSG_NOSIGNAL makes a closed peer an EPIPE
        // error instead of a SIGPIPE signal.
        if (send(c->sock, wire, PACKET_HEADER_SIZE + len, MSG_NOSIGNAL) >= 0) return 0;
        if (errno == EINTR) continue;
        // A reset or unconnected socket is reported as EPIPE, the same error an ended USB link
        // gives.
        if (errno == ECONNRESET || errno == ENOTCONN) errno = EPIPE;
        return -1;
    }
}

static int relay_recv_header(wex_conn *c, uint8_t header[PACKET_HEADER_SIZE], int timeout_ms) {
    pollfd p = {c->sock, POLLIN, 0};
    // The deadline is fixed once, so a poll interrupted by a signal does not restart the full
    // wait: with 1000 ms and an interruption after 300 ms, the next poll waits about 700 ms.
    int64_t deadline = timeout_ms < 0 ? -1 : host_util_now_ms() + timeout_ms;
    for (;;) {
        int wait = deadline < 0 ? -1 : (int)std::max<int64_t>(0, deadline - host_util_now_ms());
        int n = poll(&p, 1, wait);
        if (n > 0) break;
        if (n == 0) {
            errno = ETIMEDOUT;
            return -1;
        }
        if (errno != EINTR) return -1;
    }
    ssize_t n;
    do {
        // MSG_TRUNC makes recv return the message's real length even when it exceeds the buffer,
        // so an oversized message is caught by the range check below.
        n = recv(c->sock, c->relay_packet, PACKET_HEADER_SIZE + MAX_PAYLOAD + 1, MSG_TRUNC);
    } while (n < 0 && errno == EINTR);
    // A reset counts as the phone ending the connection, like an orderly close returning 0.
    if (n < 0 && errno == ECONNRESET) return 0;
    if (n <= 0) return (int)n;
    if (n < PACKET_HEADER_SIZE || n > PACKET_HEADER_SIZE + MAX_PAYLOAD) {
        errno = EPROTO;
        return -1;
    }
    memcpy(header, c->relay_packet, PACKET_HEADER_SIZE);
    // The payload stays in relay_packet until the next header is received, so relay_recv_payload
    // must follow its header before another recv_header.
    c->relay_length = (size_t)n - PACKET_HEADER_SIZE;
    return 1;
}

// The timeout is unused: the payload arrived with its header and is only copied out here.
static int relay_recv_payload(wex_conn *c, uint8_t *data, size_t len, int) {
    if (len != c->relay_length) {
        errno = EPROTO;
        return -1;
    }
    memcpy(data, c->relay_packet + PACKET_HEADER_SIZE, len);
    return 1;
}

static int relay_fd(const wex_conn *c) {
    return c->sock;
}

static void relay_close(wex_conn *c) {
    close(c->sock);
    free(c->relay_packet);
}

static const wex_link_ops relay_ops = {
    .send = relay_send,
    .recv_header = relay_recv_header,
    .recv_payload = relay_recv_payload,
    .fd = relay_fd,
    .close = relay_close,
};

// A network connection: the phone follows the identity check with the
// wireless key authentication.
static bool over_network(const wex_conn *c) {
    // Only direct TCP counts; a relayed connection never answers the wireless key authentication
    // itself.
    return c->ops == &tcp_ops;
}

static wex_conn *new_conn(const wex_link_ops *ops, char *err, size_t errlen) {
    // calloc leaves link and relay_packet null, state and banner empty, and banner_version 0,
    // which the handshake reads as BANNER_VERSION.
    wex_conn *c = static_cast<wex_conn *>(calloc(1, sizeof(wex_conn)));
    if (c == nullptr) {
        host_util_set_error(err, errlen, "out of memory");
        return nullptr;
    }
    c->ops = ops;
    c->sock = -1;
    c->relay_lease = -1;
    return c;
}

wex_conn *wex_open_tcp(const char *address, int timeout_ms, char *err, size_t errlen) {
    wex_conn *c = new_conn(&tcp_ops, err, errlen);
    if (c == nullptr) return nullptr;
    // tcp_link_connect has already written the reason to `err`; no ops->close is needed since
    // there is no socket.
    c->sock = tcp_link_connect(address, timeout_ms, err, errlen);
    if (c->sock < 0) {
        free(c);
        return nullptr;
    }
    return c;
}

wex_conn *wex_open_usb(const char *path, char *err, size_t errlen) {
    wex_conn *c = new_conn(&usb_ops, err, errlen);
    if (c == nullptr) return nullptr;
    // Kept apart from `err` so that a missing listener can be reported with a hint instead of the
    // attach reason.
    char reason[256] = "";
    c->link = usb_link_attach(path, reason, sizeof(reason));
    // errno after the failed attach tells "nothing listens" (ENOENT, ECONNREFUSED) from the other
    // failures handled next.
    if (c->link == nullptr && (errno == ENOENT || errno == ECONNREFUSED)) {
        // Nothing listens: the link ends with its phone.
        host_util_set_error(err, errlen,
                            "no USB link at %s on the PC: the phone is not running (an emulated "
                            "phone: zoro-emu start STATE)",
                            path);
        free(c);
        return nullptr;
    }
    if (c->link == nullptr) {
        host_util_set_error(err, errlen, "cannot attach to the USB link %s: %s", path, reason);
        free(c);
        return nullptr;
    }
    return c;
}

int wex_send_raw(wex_conn *c, const amessage *msg, const void *data, size_t len) {
    uint8_t header[PACKET_HEADER_SIZE];
    // Encodes the header exactly as given, with no check of length, magic or checksum.
    amessage_encode(msg, header);
    return c->ops->send(c, header, data, len);
}

int wex_send(wex_conn *c, uint32_t command, uint32_t arg0, uint32_t arg1, const void *data,
             size_t len) {
    // wex_recv refuses data_length above MAX_PAYLOAD, so no larger packet is ever built.
    if (len > MAX_PAYLOAD) {
        errno = EMSGSIZE;
        return -1;
    }
    amessage msg = {command, arg0, arg1, (uint32_t)len, 0, 0};
    msg.data_checksum = packet_checksum(static_cast<const uint8_t *>(data), len);
    // The magic is the bitwise complement of the command: command 0x00000001 gives 0xFFFFFFFE.
    msg.magic = command ^ 0xFFFFFFFFu;
    return wex_send_raw(c, &msg, data, len);
}

int wex_recv(wex_conn *c, wex_packet *p, int timeout_ms) {
    uint8_t header[PACKET_HEADER_SIZE];
    int r = c->ops->recv_header(c, header, timeout_ms);
    if (r <= 0) return r;
    amessage_decode(header, &p->msg);
    // Both checks run before any payload is read, so data_length can never overrun p->data.
    if (!amessage_magic_ok(&p->msg) || p->msg.data_length > MAX_PAYLOAD) {
        errno = EPROTO;
        return -1;
    }
    // No payload read for length 0; the checksum of zero bytes must still match the header.
    if (p->msg.data_length != 0) {
        r = c->ops->recv_payload(c, p->data, p->msg.data_length, timeout_ms);
        if (r <= 0) return r;
    }
    if (packet_checksum(p->data, p->msg.data_length) != p->msg.data_checksum) {
        errno = EPROTO;
        return -1;
    }
    return 1;
}

int wex_recv_until(wex_conn *c, wex_packet *p, int64_t deadline) {
    // A deadline already passed fails at once with ETIMEDOUT, without touching the link.
    int64_t left = deadline - host_util_now_ms();
    if (left <= 0) {
        errno = ETIMEDOUT;
        return -1;
    }
    return wex_recv(c, p, (int)left);
}

// Answers a "PERM" challenge: the identity in plain followed by a NUL.
static int answer_challenge(wex_conn *c, const wex_packet *perm, const char *identity_path,
                            char *err, size_t errlen) {
    // The payload is the ciphertext followed by a NUL.
    size_t cipher_len = perm->msg.data_length > 0 ? perm->msg.data_length - 1 : 0;
    uint8_t answer[IDENTITY_SIZE + 1];
    char reason[256] = "";
    if (identity_answer(identity_path, perm->data, cipher_len, answer, reason, sizeof(reason)) !=
        0) {
        host_util_set_error(err, errlen, "cannot answer the phone's identity challenge with %s: %s",
                            identity_path, reason);
        return -1;
    }
    // The answer goes out as IDENTITY_SIZE bytes plus a NUL, matching the challenge's layout.
    answer[IDENTITY_SIZE] = 0;
    if (wex_send(c, A_PERM, A_VERSION, MAX_PAYLOAD, answer, sizeof(answer)) != 0) {
        host_util_set_error(err, errlen, "cannot send the identity answer: %s", strerror(errno));
        return -1;
    }
    return 0;
}

int wex_handshake(wex_conn *c, const char *identity_path, int timeout_ms, char *err,
                  size_t errlen) {
    // Version 9 gives "host::9", 7 characters; length + 1 also sends the terminating NUL, 8 bytes.
    char banner[16];
    int length = snprintf(banner, sizeof(banner), "host::%d",
                          c->banner_version != 0 ? c->banner_version : BANNER_VERSION);
    if (wex_send(c, A_CNXN, A_VERSION, MAX_PAYLOAD, banner, (size_t)length + 1) != 0) {
        host_util_set_error(err, errlen, "cannot send the connection request: %s", strerror(errno));
        return -1;
    }

    wex_packet *p = static_cast<wex_packet *>(malloc(sizeof(wex_packet)));
    if (p == nullptr) {
        host_util_set_error(err, errlen, "out of memory");
        return -1;
    }
    int result = -1;
    bool answered = false;
    // One deadline for the whole handshake, not per packet: challenges and wireless rounds all
    // spend the same `timeout_ms`.
    int64_t deadline = host_util_now_ms() + timeout_ms;
    for (;;) {
        int r = wex_recv_until(c, p, deadline);
        if (r == 0) {
            host_util_set_error(err, errlen, "the phone closed the connection");
            break;
        }
        // The message depends on how far the handshake got: silence before any answer, or a
        // refused identity (and, over TCP, possibly the wireless key).
        if (r < 0 && errno == ETIMEDOUT) {
            if (answered && over_network(c))
                host_util_set_error(
                    err, errlen,
                    "the phone did not accept the identity answer or the wireless key "
                    "authentication within %d ms (is %s the phone's identity key?)",
                    timeout_ms, identity_path);
            else if (answered)
                host_util_set_error(err, errlen,
                                    "the phone did not accept the identity answer within %d ms "
                                    "(is %s the phone's identity key?)",
                                    timeout_ms, identity_path);
            else
                host_util_set_error(err, errlen, "no answer from the phone within %d ms",
                                    timeout_ms);
            break;
        }
        if (r < 0) {
            host_util_set_error(err, errlen, "cannot receive from the phone: %s", strerror(errno));
            break;
        }
        // Each PERM is answered as it comes, so the phone may challenge more than once before
        // accepting.
        if (p->msg.command == A_PERM) {
            if (answer_challenge(c, p, identity_path, err, errlen) != 0) break;
            answered = true;
        } else if (p->msg.command == EXT_WAUTH && p->msg.arg0 == AUTH_TYPE_TOKEN && answered &&
                   over_network(c)) {
            if (wireless_auth_answer(c, &c->wireless, p, err, errlen) != 0) break;
        } else if (p->msg.command == A_CNXN) {
            // strnlen stops at the payload length, so a banner without a NUL still ends inside
            // `text`, which has room for MAX_PAYLOAD bytes plus the terminator.
            size_t n = strnlen(reinterpret_cast<char *>(p->data), p->msg.data_length);
            char text[MAX_PAYLOAD + 1];
            memcpy(text, p->data, n);
            text[n] = 0;
            snprintf(c->banner, sizeof(c->banner), "%s", text);
            connect_banner fields;
            connect_banner_parse(text, &fields);
            // The type parsed from the banner becomes wex_state, cut to 63 characters by snprintf.
            snprintf(c->state, sizeof(c->state), "%s", fields.type);
            result = 0;
            break;
        }
        // Anything else belongs to no stream of ours yet and is skipped.
    }
    free(p);
    return result;
}

wex_conn *wex_connect(const wex_target *target, char *err, size_t errlen) {
    // A null or empty TCP address selects the USB link.
    bool tcp = target->tcp_address != nullptr && target->tcp_address[0] != 0;
    wex_conn *c = tcp ? wex_open_tcp(target->tcp_address, target->timeout_ms, err, errlen)
                      : wex_open_usb(target->usb_path, err, errlen);
    if (c == nullptr) return nullptr;
    // Set before the handshake reads it; null means wireless_auth_default_path.
    c->wireless.key_path = target->wireless_key_path;
    // Announces version 8, a host without the data port, in the handshake below.
    if (target->stream_only) c->banner_version = WEX_BANNER_NO_DATA_PORT;
    int shaken = target->debug_key_path != nullptr
                     ? debug_auth_handshake(c, target->debug_key_path, target->timeout_ms, c->state,
                                            sizeof(c->state), err, errlen)
                     : wex_handshake(c, target->identity_path, target->timeout_ms, err, errlen);
    if (shaken != 0) {
        // A failed handshake closes the link, which also unplugs a USB host.
        wex_close(c);
        return nullptr;
    }
    return c;
}

void wex_set_banner_version(wex_conn *c, int version) {
    c->banner_version = version;
}

const char *wex_state(const wex_conn *c) {
    return c->state;
}

const char *wex_banner(const wex_conn *c) {
    return c->banner;
}

wex_conn *wex_open_relayed(int sock, const wex_relay_info *info, char *err, size_t errlen) {
    wex_conn *c = new_conn(&relay_ops, err, errlen);
    if (c != nullptr)
        c->relay_packet = static_cast<uint8_t *>(malloc(PACKET_HEADER_SIZE + MAX_PAYLOAD + 1));
    // `sock` is closed on every failure path: its ownership passes to this call even when it
    // fails.
    if (c == nullptr || c->relay_packet == nullptr) {
        if (c != nullptr) host_util_set_error(err, errlen, "out of memory");
        free(c);
        close(sock);
        return nullptr;
    }
    c->sock = sock;
    snprintf(c->state, sizeof(c->state), "%s", info->state);
    snprintf(c->banner, sizeof(c->banner), "%s", info->banner);
    snprintf(c->server_path, sizeof(c->server_path), "%s", info->server_path);
    snprintf(c->phone_id, sizeof(c->phone_id), "%s", info->phone_id);
    c->relay_data_port = info->data_port;
    return c;
}

bool wex_has_data_port(const wex_conn *c) {
    // A direct connection has a data port only when it holds a USB link, so TCP answers false.
    return c->ops == &relay_ops ? c->relay_data_port : c->link != nullptr;
}

usb_link *wex_dataport_acquire(wex_conn *c, int timeout_ms, char *err, size_t errlen) {
    // Direct connections hand out their own link and take no lease; over TCP that is null with a
    // reason.
    if (c->ops != &relay_ops) {
        if (c->link == nullptr) host_util_set_error(err, errlen, "no data port on this link");
        return c->link;
    }
    int sock = wex_server_dial(c->server_path);
    if (sock < 0) {
        host_util_set_error(err, errlen, "cannot reach the wex server: %s", strerror(errno));
        return nullptr;
    }
    std::string body;
    int port = -1;
    // Asks the server for the port with "dataport\nphone=ID\n"; the server answers with a body and
    // possibly a descriptor. r 0 means a refusal whose reason is the body.
    int r = wex_server_exchange(sock, std::string("dataport\nphone=") + c->phone_id + "\n", &body,
                                &port, timeout_ms);
    if (r != 1 || port < 0) {
        host_util_set_error(err, errlen, "the wex server did not lend the data port: %s",
                            r == 0  ? body.c_str()
                            : r < 0 ? strerror(errno)
                                    : "no descriptor");
        // A descriptor received along with a failure is closed so it does not leak.
        if (port >= 0) close(port);
        close(sock);
        return nullptr;
    }
    // usb_link_from_dataport closes `port` itself when it fails, so only the lease socket is
    // closed here.
    usb_link *link = usb_link_from_dataport(port);
    if (link == nullptr) {
        host_util_set_error(err, errlen, "out of memory");
        close(sock);
        return nullptr;
    }
    // The server connection stays open as the lease until wex_dataport_release.
    c->relay_lease = sock;
    return link;
}

void wex_dataport_release(wex_conn *c, usb_link *link) {
    // Direct connections keep their link, so there is nothing to give back.
    if (c->ops != &relay_ops || link == nullptr) return;
    const char *word = usb_link_dataport_in_step(link) ? "done" : "broken";
    (void)!send(c->relay_lease, word, strlen(word), MSG_NOSIGNAL);
    close(c->relay_lease);
    c->relay_lease = -1;
    // Frees the link object, which owns the lent descriptor.
    usb_link_detach(link);
}

int wex_fd(const wex_conn *c) {
    return c->ops->fd(c);
}

// Set only by wex_open_usb, so null over TCP and through the server.
usb_link *wex_usb_link(wex_conn *c) {
    return c->link;
}

void wex_close(wex_conn *c) {
    if (c == nullptr) return;
    c->ops->close(c);
    // Released for every transport; non-TCP connections hold the zeroed state calloc left.
    wireless_auth_release(&c->wireless);
    free(c);
}

int wex_default_identity_path(char *out, size_t cap) {
    // $WEX_IDENTITY first, else wex_identity.key in the default directory host_util_default_path
    // picks.
    return host_util_default_path("WEX_IDENTITY", "wex_identity.key", out, cap);
}
