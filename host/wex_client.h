// Client library of the wex host tool: one connection to a phone's daemon.
//
// A connection carries packets over a link: the phone's USB cable (the
// emulated one) or a TCP connection. wex_connect attaches and runs the whole
// handshake: "CNXN" with the banner host::9, the answer to the phone's
// identity challenge ("PERM") with the identity private key, and the phone's
// own "CNXN" that accepts the host. Over TCP the phone puts its wireless key
// authentication between the identity answer and its "CNXN".
// Lower-level calls (open without handshake, send and receive single packets)
// serve the commands built on top and the tests.
//
// A connection is used by one thread at a time. Functions that can fail write
// a one-line reason (no trailing newline) to `err` when it is not null.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "packet_format.h"

struct wex_conn;
struct usb_link;

// One packet as received: the decoded header and its payload.
struct wex_packet {
    amessage msg;
    uint8_t data[MAX_PAYLOAD];
};

// Where and how to reach a phone.
struct wex_target {
    const char *usb_path;      // host end of the USB link (usb=PATH of `zoro-emu info`)
    const char *identity_path; // PEM private key that answers the identity challenge
    int timeout_ms;            // bound on each wait for the phone
    // "HOST[:PORT]" (port 6666 when absent): connect over TCP instead of USB.
    const char *tcp_address = nullptr;
    // PEM private debug key: authenticate with it over the extended commands
    // instead of answering the identity challenge (identity_path unused).
    const char *debug_key_path = nullptr;
    // PEM private wireless key for the wireless key authentication over TCP;
    // null: wireless_auth_default_path (wireless_auth.h), made when missing.
    const char *wireless_key_path = nullptr;
    // Announce a host without the data port (banner host::8), so that the
    // phone moves every file through the stream: for files the data port
    // cannot take.
    bool stream_only = false;
};

enum {
    WEX_DEFAULT_TIMEOUT_MS = 10000,
    // The highest protocol version of a host without the data port.
    WEX_BANNER_NO_DATA_PORT = 8,
};

// Attaches to the USB link at `path` without any packet exchange. Returns the
// connection, or null.
[[nodiscard]] wex_conn *wex_open_usb(const char *path, char *err, size_t errlen);

// Connects over TCP to "HOST[:PORT]" (port 6666 when absent), waiting at most
// `timeout_ms`, without any packet exchange. Returns the connection, or null.
[[nodiscard]] wex_conn *wex_open_tcp(const char *address, int timeout_ms, char *err, size_t errlen);

// Sends one packet with the checksum and magic filled in: on USB the header
// and the payload (when there is one) as separate transfers, on TCP together
// in one write. Returns 0 or -1.
[[nodiscard]] int wex_send(wex_conn *c, uint32_t command, uint32_t arg0, uint32_t arg1,
                           const void *data, size_t len);

// Sends the header `msg` exactly as given, followed by `len` payload bytes
// (when `len` is not 0), without sealing: for malformed packets.
[[nodiscard]] int wex_send_raw(wex_conn *c, const amessage *msg, const void *data, size_t len);

// Receives one packet, waiting at most `timeout_ms` for its header and again
// for its payload.
// Returns 1 with `p` filled, 0 when the phone ended the connection, or -1
// with errno: ETIMEDOUT, EPROTO for a packet that fails its checks.
[[nodiscard]] int wex_recv(wex_conn *c, wex_packet *p, int timeout_ms);

// wex_recv with the wait bounded by `deadline` (host_util_now_ms() time)
// instead; -1 with ETIMEDOUT once the deadline has passed.
[[nodiscard]] int wex_recv_until(wex_conn *c, wex_packet *p, int64_t deadline);

// Runs the handshake on an open connection: sends "CNXN" host::9, answers
// the phone's "PERM" with the key at `identity_path`, and waits for the
// phone's "CNXN". Returns 0 (the phone's state is then wex_state), or -1
// with the reason: the phone's silence, a refused identity, a closed link.
[[nodiscard]] int wex_handshake(wex_conn *c, const char *identity_path, int timeout_ms, char *err,
                                size_t errlen);

// The protocol version the next wex_handshake announces: BANNER_VERSION
// unless changed (8: no data port).
void wex_set_banner_version(wex_conn *c, int version);

// wex_open_tcp (when `tcp_address` is set) or wex_open_usb, followed by
// wex_handshake.
[[nodiscard]] wex_conn *wex_connect(const wex_target *target, char *err, size_t errlen);

// The phone's banner type from its "CNXN" ("device", "recovery", ...), or ""
// before the handshake has completed.
const char *wex_state(const wex_conn *c);

// The phone's whole banner from its "CNXN" ("device::9"), or "".
const char *wex_banner(const wex_conn *c);

// A connection that the wex host server relays (host/wex_server_proto.h):
// `sock` is the server connection after its "open" was answered "ok" (it is
// owned by the connection from here on, also on failure).
struct wex_relay_info {
    const char *state;       // the phone's banner type
    const char *banner;      // its whole banner
    bool data_port;          // the phone's link has a data port
    const char *server_path; // the server's socket, to borrow the data port
    const char *phone_id;    // the server's name for the phone
};
[[nodiscard]] wex_conn *wex_open_relayed(int sock, const wex_relay_info *info, char *err,
                                         size_t errlen);

// Whether the connection's link may have a data port (a USB link, direct or
// through the server); the phone still decides whether it uses it.
bool wex_has_data_port(const wex_conn *c);

// Takes the data port for one whole-file transfer: the connection's own USB
// link, or the port the server lends (waiting at most `timeout_ms` while
// another command uses it). Returns the link to use, or null with a reason.
// The caller serialises its own threads; wex_dataport_release gives it back.
[[nodiscard]] usb_link *wex_dataport_acquire(wex_conn *c, int timeout_ms, char *err, size_t errlen);
// Gives the data port back, telling the server whether it is still in step
// with the phone. A direct connection keeps its link.
void wex_dataport_release(wex_conn *c, usb_link *link);

// The descriptor that is readable when a packet (or the end of the
// connection) is waiting: wex_recv then returns without waiting long.
int wex_fd(const wex_conn *c);

// The USB link of a direct connection (host/usb_link.h); null over TCP and
// through the server.
usb_link *wex_usb_link(wex_conn *c);

// Unplugs and frees the connection. Null is allowed.
void wex_close(wex_conn *c);

// The identity key used when none is named: $WEX_IDENTITY, else
// $HOME/.wex/wex_identity.key. Returns 0, or -1 when it does not fit or no
// home directory is known.
[[nodiscard]] int wex_default_identity_path(char *out, size_t cap);
