// USB network sharing, the bridge: the phone's TAP interface "usbnet0" and
// the host's two "usb_sharenet_transport:" streams, one per direction.
//
// Records on the to-host stream: "%04x" of a length n and n bytes, either one
// Ethernet frame read from the interface (n <= 2048), or a framework record:
// a 16-byte header (magic AA FF FF FF, 1, the record type, 4 reserved bytes;
// 32-bit little-endian) and its payload. Records on the from-host stream have
// the same form (the length in hex digits of either case, 1 <= n <= 2048):
// a frame for the interface, or a control record whose type 1 or 2 passes
// the payload to the framework as a command and 3 to the remote-control
// hook. A longer record is read, dropped and logged.
//
// Threads: the interface reader (one per open interface) and the framework
// channel's reader write to the to-host stream, serialised by one lock so
// each record arrives whole; one from-host reader per "from_pc" stream is the
// only writer to the interface.
#pragma once

#include <stdint.h>

enum {
    SHARENET_FRAME_MAX = 2048,    // longest frame or from-host record
    SHARENET_HEADER_SIZE = 16,    // framework and control record header
    SHARENET_RECORD_MAX = 0xffff, // longest record the 4-digit length can give
};
inline constexpr uint32_t SHARENET_MAGIC = 0xFFFFFFAAu; // the header's first word

// Opens "/dev/tun", makes it the persistent TAP interface "usbnet0" without
// packet information, gives it 10.0.2.15/24 (it is not brought up) and
// starts its reader. Failures are logged; start-up goes on either way.
// Returns 0, or -1 when there is no interface to read. Any thread.
int wex_usb_sharnet_create();

// Sets the interface's address and netmask through the descriptor `fd`.
void wex_usb_sharnet_config(int fd);

// Records `fd` (an open interface, owned from now on) as the interface and
// starts its reader. Returns 0, or -1 (logged, `fd` closed) when the thread
// cannot start. Used by wex_usb_sharnet_create and by tests.
int wex_usb_sharenet_adopt_interface(int fd);

// Body of the interface reader: sends every frame read from `interface` to
// the to-host stream as a frame record (dropped while there is none), until
// a read fails; then closes the interface.
void wex_send_to_pc(int interface);

// Body of the from-host reader of the "from_pc" stream `stream`, which it
// owns: writes frames to the interface and acts on control records until
// the stream ends or a record is malformed; then closes `stream` and, when
// it was still the bridge's from-host stream, the to-host stream too.
void wex_send_to_phone(int stream);

// Writes one framework record (`length` bytes of `payload`, record type
// `type`) to the to-host stream. Returns 0, or -1 when there is no to-host
// stream ("wex usb share net channel is not ready!") or the record cannot
// be described by its 4-digit length. Framework channel's reader thread.
int send_sharenet_msg(const char *payload, int length, int type);

// The "usb_sharenet_transport:" service: "from_pc" or "to_pc" (a heap copy,
// freed here) makes `fd` that direction's stream, answered "OK" and kept
// open for the bridge; anything else is answered "NO" and closed. Service
// thread.
void usb_sharenet_transport_service(int fd, void *argument);

// Test seams: the bridge's descriptors (-1 when none), and a reset that
// forgets them (closing none).
int wex_usb_sharenet_interface_fd();
int wex_usb_sharenet_to_host_fd();
int wex_usb_sharenet_from_host_fd();
void wex_usb_sharenet_reset_for_test();
