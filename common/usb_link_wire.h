// Messages of the emulated USB link (the program zoro-usblink), shared by the
// phone's gadget stand-in, the link itself and the host-end client.
//
// The link has two endpoints, both local SEQPACKET sockets:
//
// - the device endpoint, which the phone sees as its gadget node. A device
//   connection is greeted with USB_LINK_DEVICE_HELLO carrying one end of a
//   SEQPACKET socket pair (SCM_RIGHTS): the control channel for the driver's
//   control requests. After the greeting every message on the connection is
//   one transfer. A connection that arrives while another is open is greeted
//   with USB_LINK_DEVICE_BUSY and closed.
// - the host endpoint. The first message of a connection chooses its role:
//   USB_LINK_ATTACH plugs a host in, and the link answers USB_LINK_ATTACHED
//   carrying the host end of the data port (a stream socket, SCM_RIGHTS), or
//   a text starting with USB_LINK_REFUSED. After that every message is one
//   transfer, and closing the connection unplugs the host. Any other first
//   message is a control command ("busy N", "data-port on", "data-port off"),
//   answered with USB_LINK_OK or a text starting with USB_LINK_REFUSED.
//
// Control requests travel on the control channel as one message each:
// USB_LINK_REQUEST_SIZE bytes, little-endian: u32 request number, i32 value
// (transfer control), i64 length (file requests); a file request carries the
// open file as SCM_RIGHTS. The answer is USB_LINK_ANSWER_SIZE bytes: i32
// result, i32 errno (when the result is negative), i32 value (data-port query).
//
// Data-port headers, link to host on the data-port stream, 16 bytes: a
// 4-character tag, u32 zero, u64 little-endian length. USB_LINK_TAG_FILE is
// followed by exactly `length` bytes of a file the device sends;
// USB_LINK_TAG_NEED asks the host to write exactly `length` bytes of the file
// the device receives.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "packet_format.h"

enum {
    // Largest transfer the link carries in one message.
    USB_LINK_MAX_TRANSFER = 65536,
    // Largest greeting, answer or control command text.
    USB_LINK_TEXT_MAX = 128,
    USB_LINK_REQUEST_SIZE = 16,
    USB_LINK_ANSWER_SIZE = 12,
    USB_LINK_DATAPORT_HEADER_SIZE = 16,
};

inline constexpr char USB_LINK_DEVICE_HELLO[] = "usblink device 1";
inline constexpr char USB_LINK_DEVICE_BUSY[] = "usblink busy";
inline constexpr char USB_LINK_ATTACH[] = "attach";
inline constexpr char USB_LINK_ATTACHED[] = "attached";
inline constexpr char USB_LINK_OK[] = "ok";
inline constexpr char USB_LINK_REFUSED[] = "refused: ";
inline constexpr char USB_LINK_TAG_FILE[] = "FILE";
inline constexpr char USB_LINK_TAG_NEED[] = "NEED";

struct usb_link_request {
    uint32_t request;
    int32_t value;
    int64_t length;
};

struct usb_link_answer {
    int32_t result;
    int32_t error;
    int32_t value;
};

static inline void usb_link_request_encode(const usb_link_request *r,
                                           uint8_t out[USB_LINK_REQUEST_SIZE]) {
    put_le32(out, r->request);
    put_le32(out + 4, (uint32_t)r->value);
    put_le64(out + 8, (uint64_t)r->length);
}

static inline void usb_link_request_decode(const uint8_t in[USB_LINK_REQUEST_SIZE],
                                           usb_link_request *r) {
    r->request = get_le32(in);
    r->value = (int32_t)get_le32(in + 4);
    r->length = (int64_t)get_le64(in + 8);
}

static inline void usb_link_answer_encode(const usb_link_answer *a,
                                          uint8_t out[USB_LINK_ANSWER_SIZE]) {
    put_le32(out, (uint32_t)a->result);
    put_le32(out + 4, (uint32_t)a->error);
    put_le32(out + 8, (uint32_t)a->value);
}

static inline void usb_link_answer_decode(const uint8_t in[USB_LINK_ANSWER_SIZE],
                                          usb_link_answer *a) {
    a->result = (int32_t)get_le32(in);
    a->error = (int32_t)get_le32(in + 4);
    a->value = (int32_t)get_le32(in + 8);
}
