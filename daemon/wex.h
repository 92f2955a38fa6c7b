// Daemon entry: process-wide mode settings and the start-up sequence; the
// packet record and the protocol dispatcher that the main thread runs for
// every packet a Transport receives.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "packet_format.h"

struct Transport;
struct Socket;

// Connect-banner type: "device", or "recovery" when started with the single
// argument "recovery". Written by wex_parse_args before any other thread
// exists; read-only afterwards.
extern const char *wex_banner_type;

// 1 when started in recovery mode; same lifetime as wex_banner_type.
extern int wex_recovery_mode;

// Reads the command line: the first argument "recovery" (exact bytes) selects
// recovery mode; every other argument is ignored. Main thread, start-up only.
void wex_parse_args(int argc, char **argv);

// Brings the subsystems up in their fixed order and runs the event loop.
// Never returns.
[[noreturn]] void wex_main();

// Ejects the virtual CD-ROM medium once per device, outside the CN and TW
// regions. Called only from wex_main.
void wex_disable_cdrom();

// One protocol packet. The header is kept decoded; the links encode it to and
// decode it from the wire with amessage_encode/amessage_decode.
struct apacket {
    apacket *link;      // next packet in a stream's pending queue
    uint32_t fill_len;  // valid payload bytes, as seen by a stream
    uint8_t *cursor;    // a stream's position inside `data`
    uint32_t link_sent; // encoded bytes (header, then payload) already on the link
    amessage msg;
    uint8_t data[MAX_PAYLOAD];
};

// Allocates a packet whose link, fill_len, cursor and header are zero (the
// payload is not cleared). The caller owns it. Running out of memory is fatal.
[[nodiscard]] apacket *get_apacket();

// Frees a packet from get_apacket. Null is allowed.
void release_apacket(apacket *p);

// Checks a header just read from a link: the magic must be the complement of
// the command and the payload length at most MAX_PAYLOAD. Returns 0, or -1
// after logging the fault. Any thread.
[[nodiscard]] int check_header(const apacket *p);

// Checks the payload against the header's checksum. Returns 0 or -1 (nothing
// is logged). Any thread.
[[nodiscard]] int check_data(const apacket *p);

// Dispatches one packet read from `t`: the "SYNC" handshake, the connection
// banner, the identity challenge and the stream commands. Takes ownership of
// `p`. Main thread.
void handle_packet(apacket *p, Transport *t);

// Answers the host's "OPEN" of stream `remote_id` on `t`: pairs the service's
// local socket `local` with a new remote socket and sends "OKAY", or, when
// `local` is null (the service could not be opened) or cannot be paired,
// sends "CLSE". Main thread.
void answer_open(Socket *local, uint32_t remote_id, Transport *t);

// Sends the daemon's own "CNXN" with the banner "TYPE::9" and marks `t` as
// authorized to open streams. Main thread.
void send_connect_banner(Transport *t);

// Logs that `t` came online. Main thread.
void handle_online(Transport *t);

// Logs that `t` went offline, withdraws its authorization and runs its
// disconnect watches, which close its streams. Main thread.
void handle_offline(Transport *t);

// Reads the peer's banner "type:product:version" (the first `length` bytes
// of `text`, up to the first NUL) into `t`: the data-port capability, the
// product and the connection state. Main thread.
void parse_connect_banner(const char *text, size_t length, Transport *t);
