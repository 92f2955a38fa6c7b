// The USB gadget device node of the daemon's USB function.
//
// On a phone this is a character device: each read() returns one transfer
// from the host and each write() sends one transfer. On the emulated phone
// the node is a local SEQPACKET socket served by the emulated USB link, which
// keeps the same one-transfer-per-call behaviour; control requests travel on
// a side channel, and the data-port requests hand the open file to the link,
// which moves the bytes itself.
//
// The daemon reads and writes the descriptor with plain read()/write(), or
// writes without waiting through usb_gadget_try_write; it opens, controls and
// closes it only through these functions. All are thread-safe.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

// Driver control requests.
enum : unsigned long {
    USB_GADGET_DATA_PORT_QUERY = 0x40044D03,  // arg: int32_t *, filled in
    USB_GADGET_FILE_SEND = 0x40104D01,        // arg: 16-byte file-transfer record
    USB_GADGET_FILE_RECV = 0x40104D00,        // arg: 16-byte file-transfer record
    USB_GADGET_TRANSFER_CONTROL = 0x40044D04, // arg: int32_t *
};

// Opens the node at `path` for reading and writing, close-on-exec. Returns the
// descriptor, or -1 with errno (ENOENT when there is no node).
[[nodiscard]] int usb_gadget_open(const char *path);

// Issues control request `request` with `arg` on a descriptor from
// usb_gadget_open. Returns what the driver returns: 0 (or a non-negative
// result) on success, -1 with errno on failure (EBUSY when the data port is
// busy, EINVAL or ENOTTY for an unsupported request).
[[nodiscard]] int usb_gadget_ioctl(int fd, unsigned long request, void *arg);

// Writes one transfer of `length` bytes if the link can take it without
// waiting. Returns `length`, 0 when the transfer would have to wait (also when
// the node cannot tell, for a character device; then use write()), or -1 with
// errno when the link has failed. Never raises SIGPIPE.
[[nodiscard]] ssize_t usb_gadget_try_write(int fd, const void *data, size_t length);

// Ends the device connection and closes the descriptor. A read() or write()
// blocked on `fd` in another thread returns an error or end of file.
void usb_gadget_close(int fd);
