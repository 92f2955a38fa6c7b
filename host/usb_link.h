// The host end of the emulated USB link: plugging a host program into the
// phone's USB cable, carrying transfers, and the data port through which the
// device sends and receives whole files.
//
// A usb_link is used by one thread at a time, except that transfers and the
// data port may be used from two different threads.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include "usb_link_wire.h" // USB_LINK_MAX_TRANSFER, the largest transfer

struct usb_link;

// Plugs in at the link's host endpoint `path` (as `zoro-emu info` prints it
// as usb=PATH). Waits a bounded time for the link's answer. Returns the link,
// owned by the caller until usb_link_detach, or null with a message in `err`
// (a second host is refused: only one host is plugged in at a time).
[[nodiscard]] usb_link *usb_link_attach(const char *path, char *err, size_t errlen);

// Sends `len` bytes as one transfer. Blocks while the link holds transfers
// (no device connection yet) and its buffer is full. Returns 0, or -1 with
// errno: EINVAL for an empty transfer (there are none on this link), EMSGSIZE
// above USB_LINK_MAX_TRANSFER, EPIPE once the link has ended.
[[nodiscard]] int usb_link_send(usb_link *link, const void *buf, size_t len);

// Receives one transfer into `buf`, waiting at most `timeout_ms` (-1 for no
// limit). Returns its length, 0 when the link has ended (the device closed
// its connection: the host is unplugged and must attach again), or -1 with
// errno: ETIMEDOUT, or EMSGSIZE when the transfer was longer than `cap` (it
// is lost).
[[nodiscard]] ssize_t usb_link_recv(usb_link *link, void *buf, size_t cap, int timeout_ms);

// Data port. The device sends and receives whole files one at a time;
// `timeout_ms` bounds the wait for the device and each pause in a transfer.
//
// usb_link_dataport_recv waits for the file the device sends and writes its
// `len` bytes to `fd` at its current position. usb_link_dataport_send waits
// for the device to ask for a file and supplies `len` bytes read from `fd`
// at its current position. Both return 0, or -1 with errno: ETIMEDOUT when
// the device did not come, EPROTO when it announced another length or
// direction (the data port is then unusable until the host attaches again),
// EIO when `fd` ends early, or the error of `fd` or of the link.
[[nodiscard]] int usb_link_dataport_recv(usb_link *link, int fd, uint64_t len, int timeout_ms);
[[nodiscard]] int usb_link_dataport_send(usb_link *link, int fd, uint64_t len, int timeout_ms);

// The descriptor that becomes readable when the device starts a data-port
// transfer, for callers that wait on several things with poll().
int usb_link_dataport_fd(const usb_link *link);

// The descriptor that becomes readable when a transfer from the device (or
// the end of the link) is waiting, for callers that wait with poll().
int usb_link_transfer_fd(const usb_link *link);

// A link object that carries only a data port: `dataport` (a connected
// stream socket, which the object owns) lent by the wex host server, which
// holds the link itself. Transfers are not available on it. Returns null
// when out of memory (the descriptor is closed then).
[[nodiscard]] usb_link *usb_link_from_dataport(int dataport);

// Whether the data port is still in step with the device: false once a
// transfer stopped half-way or the device announced something unexpected.
bool usb_link_dataport_in_step(const usb_link *link);

// Unplugs: the device's connection ends and the phone reopens its node.
// Frees `link`.
void usb_link_detach(usb_link *link);
