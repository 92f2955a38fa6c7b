// HTTP-like messages carried in datagrams: a request line
// ("METHOD TARGET HTTP/1.1") or a status line ("HTTP/1.1 200 OK"), header
// lines "NAME: VALUE", an empty line, and a body whose length the
// "Content-Length" header gives.
//
// A message is used by one thread at a time; its header list has its own
// lock.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "hov_property_list.h"

enum hov_message_kind {
    MESSAGE_NONE = 0,
    MESSAGE_REQUEST = 1,
    MESSAGE_RESPONSE = 2,
};

enum hov_parse_result {
    MESSAGE_COMPLETE = 0,   // a whole message was read
    MESSAGE_MALFORMED = 1,  // the bytes are not a message; drop it
    MESSAGE_INCOMPLETE = 2, // the body is still short; parse more bytes into it
};

enum {
    // The longest method, target, reason, header name and header value. A
    // message with a longer one is malformed, never cut.
    MESSAGE_FIELD_MAX = 127,
    // The largest body a message accepts; a larger Content-Length makes it
    // malformed.
    MESSAGE_BODY_MAX = 65536,
};

struct hov_message {
    int kind; // hov_message_kind
    int major, minor;
    char method[MESSAGE_FIELD_MAX + 1];
    char target[MESSAGE_FIELD_MAX + 1];
    int status;
    char reason[MESSAGE_FIELD_MAX + 1];
    property_list *headers;
    uint8_t *body;         // malloc'd, body_length bytes read so far
    size_t body_length;    // bytes of the body held
    size_t content_length; // bytes the body must reach
    bool head_read;        // the head is parsed; more bytes go to the body
};

// Returns a new empty message, or null when allocation fails.
[[nodiscard]] hov_message *message_create();
void message_release(hov_message *m);

// Parses `len` bytes of `data`. On a message left incomplete by the last
// call, appends to the body; otherwise clears the message first, then reads
// the head and as much of the body as `data` holds (bytes past the body are
// ignored). Returns a hov_parse_result. Never reads past `len` bytes.
[[nodiscard]] int message_parse(hov_message *m, const uint8_t *data, size_t len);

// Writes the message's text into a new buffer the caller frees and its length
// into `*len`: the first line, every header in order, the empty line, the
// body. Returns the buffer, or null when allocation fails.
[[nodiscard]] uint8_t *message_serialize(hov_message *m, size_t *len);

// Setters. Texts longer than MESSAGE_FIELD_MAX are refused with -1.
void message_set_kind(hov_message *m, int kind);
void message_set_version(hov_message *m, int major, int minor);
[[nodiscard]] int message_set_method(hov_message *m, const char *method);
[[nodiscard]] int message_set_target(hov_message *m, const char *target);
void message_set_status(hov_message *m, int status);
[[nodiscard]] int message_set_reason(hov_message *m, const char *reason);
// Adds a header, or replaces the value of one of the same name. Returns 0 or
// -1 (a text too long, allocation).
[[nodiscard]] int message_add_header(hov_message *m, const char *name, const char *value);
// Copies the value of header `name` (exact name) into `value` (`cap` bytes).
// Returns its length, or -1 when there is none or it does not fit.
[[nodiscard]] int message_get_header(hov_message *m, const char *name, char *value, size_t cap);
// Replaces the body with a copy of `len` bytes. Returns 0 or -1.
[[nodiscard]] int message_set_body(hov_message *m, const void *body, size_t len);
