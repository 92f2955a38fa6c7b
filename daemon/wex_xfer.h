// Pipes between the host and the companion app on the phone.
//
// The host opens up to 8 pipes, each an ordinary stream opened with
// "xfer-open:ARG". The companion app keeps one connection to the daemon (a
// client of the framework channel's socket whose first four bytes are
// "xfer"), and every pipe travels over it in framed messages: a 16-byte
// header of 32-bit big-endian words (magic "TNDR", type 1 control or 2 data,
// payload length, pipe word: slot in bits 0-7, generation in bits 8-23) and
// the payload.
//
// Host side of a pipe: the host writes messages, each a 4-byte big-endian
// length and that many bytes; the daemon first writes the pipe's slot number
// as 4 lower-case hexadecimal digits, once the app has accepted the pipe,
// then the raw payload of the app's data messages.
//
// Threads: the service threads of "xfer-open:" and "xfer-close:", the
// framework channel's client threads (xfer_is_tandrel_socket), one reader
// thread for the app connection and one per accepted pipe.
#pragma once

#include <stdint.h>

enum {
    XFER_PIPE_MAX = 8,
    XFER_BUFFER = 4096,
    XFER_APP_WAIT_MS = 5000,
    XFER_HEADER_LEN = 16,
    XFER_TYPE_CONTROL = 1,
    XFER_TYPE_DATA = 2,
};

// The companion message's magic, "TNDR" as a big-endian word.
constexpr uint32_t XFER_MAGIC = 0x544e4452u;

// The "xfer-open:" service: starts the app with `am` when it is not
// connected and waits up to 5 seconds for it, takes a slot for the stream
// `fd` and sends the argument (a heap copy, freed here) to the app as the
// slot's control message. The stream belongs to the slot from then on; on
// every failure it is closed. Service thread.
void xfer_open_service(int fd, void *argument);

// The "xfer-close:" service: the argument (a heap copy, freed here) is
// "TEXT:SLOT", SLOT being 4 hexadecimal digits; sends TEXT to the app as the
// control message of that open slot. Always closes `fd`. Service thread.
void xfer_close_service(int fd, void *argument);

// Reads the 4-byte tag of a new local client `fd`, waiting at most
// ZORO_FRAMEWORK_TAG_WAIT_MS for it. Returns 1 when the tag is "xfer": the
// client is the companion app and `fd` now belongs to this module; 0 for any
// other tag (consumed; `fd` stays the caller's); -1 when four bytes did not
// arrive in time (`fd` stays the caller's, who drops it). Client thread.
[[nodiscard]] int xfer_is_tandrel_socket(int fd);

// Writes one companion message for `slot` with its current generation.
// Returns 0, or -1 when there is no app connection or the write failed (the
// app connection then ends). Any thread.
[[nodiscard]] int send_to_tandrel(int slot, uint32_t type, const void *payload, uint32_t length);

// Tells the app the pipe `slot` is closed ("msg-disconnect", or
// "event-disconnect" for the event pipe) and frees the slot, ending its host
// stream. Any thread.
void pipe_close(int slot);
