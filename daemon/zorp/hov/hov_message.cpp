/*
 * Parses HTTP-like datagrams into an hov_message and writes messages back out as text.
 * message_parse moves a bounded cursor through the first line and the header lines, reads
 * Content-Length, and then hands the remaining bytes to append_body. A body longer than one
 * datagram is finished by later calls; the head_read, body_length and content_length fields carry
 * that state from one call to the next. Headers live in a property_list, so parsing and
 * serialising use its line format. The setters fill the same fields for a message that will be
 * serialised.
 */
#include "hov_message.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

// calloc leaves kind MESSAGE_NONE, every text empty, body null and head_read false, so the first
// message_parse starts from a clean head.
hov_message *message_create() {
    hov_message *m = static_cast<hov_message *>(calloc(1, sizeof(hov_message)));
    if (m == nullptr) return nullptr;
    m->headers = property_list_create();
    if (m->headers == nullptr) {
        free(m);
        return nullptr;
    }
    return m;
}

void message_release(hov_message *m) {
    if (m == nullptr) return;
    property_list_release(m->headers);
    free(m->body);
    free(m);
}

// Empties the message for a new parse. Returns 0, or -1 when a new header
// list cannot be made.
static int message_clear(hov_message *m) {
    // The new list is made before anything is freed, so on failure the message keeps its old
    // headers and body.
    property_list *headers = property_list_create();
    if (headers == nullptr) return -1;
    property_list_release(m->headers);
    free(m->body);
    // Zeroing resets kind, version, the texts, both lengths and head_read together; headers is set
    // again on the next line.
    memset(m, 0, sizeof(*m));
    m->headers = headers;
    return 0;
}

// A bounded cursor over the datagram.
struct cursor {
    const char *p;
    size_t left;
};

// Matches `text` exactly at the cursor and steps past it; on a mismatch, or when too few bytes are
// left, the cursor does not move.
static bool take(cursor *c, const char *text) {
    size_t n = strlen(text);
    if (c->left < n || memcmp(c->p, text, n) != 0) return false;
    c->p += n;
    c->left -= n;
    return true;
}

// Reads 1 to 9 decimal digits.
static bool take_number(cursor *c, int *value) {
    size_t n = 0;
    int v = 0;
    // Up to ten digits are read only to tell a run of ten or more apart: "1234567890" gives n ==
    // 10 and fails, while "999999999" still fits in an int.
    while (n < c->left && n < 10 && c->p[n] >= '0' && c->p[n] <= '9')
        v = v * 10 + (c->p[n++] - '0');
    if (n == 0 || n > 9) return false;
    *value = v;
    c->p += n;
    c->left -= n;
    return true;
}

// Copies a run of characters accepted by `ok` (at least one, at most
// MESSAGE_FIELD_MAX) into `out`.
static bool take_field(cursor *c, bool (*ok)(char), char *out) {
    size_t n = 0;
    while (n < c->left && ok(c->p[n]))
        n++;
    // A run longer than MESSAGE_FIELD_MAX fails instead of being cut, so `out` needs
    // MESSAGE_FIELD_MAX + 1 bytes for the NUL.
    if (n == 0 || n > MESSAGE_FIELD_MAX) return false;
    memcpy(out, c->p, n);
    out[n] = 0;
    c->p += n;
    c->left -= n;
    return true;
}

// Token characters exclude space and controls, so a method or target ends at the first space.
static bool is_token_char(char c) {
    return c > ' ' && c < 0x7f;
}

// Text characters also allow space, for reason phrases such as "Not Found".
static bool is_text_char(char c) {
    return c >= ' ' && c < 0x7f;
}

static bool take_version(cursor *c, hov_message *m) {
    return take(c, "HTTP/") && take_number(c, &m->major) && take(c, ".") &&
           take_number(c, &m->minor);
}

static bool parse_status_line(cursor *c, hov_message *m) {
    m->kind = MESSAGE_RESPONSE;
    // The space after the status is required even without a reason: "HTTP/1.1 200 \r\n" parses
    // with an empty reason, but "HTTP/1.1 200\r\n" fails.
    if (!take_version(c, m) || !take(c, " ") || !take_number(c, &m->status) || !take(c, " "))
        return false;
    // The reason phrase may be empty.
    if (c->left > 0 && is_text_char(c->p[0]) && !take_field(c, is_text_char, m->reason))
        return false;
    return take(c, "\r\n");
}

// Exactly one space separates the parts; "GET  / HTTP/1.1" fails because take_field refuses an
// empty target.
static bool parse_request_line(cursor *c, hov_message *m) {
    m->kind = MESSAGE_REQUEST;
    return take_field(c, is_token_char, m->method) && take(c, " ") &&
           take_field(c, is_token_char, m->target) && take(c, " ") && take_version(c, m) &&
           take(c, "\r\n");
}

// Reads the header lines and the empty line.
static bool parse_headers(cursor *c, hov_message *m) {
    for (;;) {
        const char *name, *value;
        size_t name_len, value_len;
        // n is the line's length, 0 at the empty line and -1 on a bad or unfinished line; the
        // empty line is consumed with take, so the cursor ends at the body.
        long n = property_line_parse(c->p, c->left, &name, &name_len, &value, &value_len);
        if (n < 0) return false;
        if (n == 0) return take(c, "\r\n");
        // A longer name or value makes the whole message malformed, which also keeps the copies
        // below inside their stack buffers.
        if (name_len > MESSAGE_FIELD_MAX || value_len > MESSAGE_FIELD_MAX) return false;
        char name_text[MESSAGE_FIELD_MAX + 1], value_text[MESSAGE_FIELD_MAX + 1];
        memcpy(name_text, name, name_len);
        name_text[name_len] = 0;
        memcpy(value_text, value, value_len);
        value_text[value_len] = 0;
        // A repeated header name replaces the earlier value in place rather than adding a second
        // header.
        if (property_list_set(m->headers, name_text, value_text) != 0) return false;
        c->p += n;
        c->left -= (size_t)n;
    }
}

// Appends to the body what it still misses, from the `len` bytes of `data`.
static int append_body(hov_message *m, const uint8_t *data, size_t len) {
    // The body must already hold content_length bytes. Example: with Content-Length 10 and 4 body
    // bytes in the first datagram, 4 are copied and the result is INCOMPLETE; a next call with 8
    // bytes copies 6 and returns COMPLETE, and the other 2 are dropped.
    size_t want = m->content_length - m->body_length;
    size_t n = len < want ? len : want;
    memcpy(m->body + m->body_length, data, n);
    m->body_length += n;
    return m->body_length == m->content_length ? MESSAGE_COMPLETE : MESSAGE_INCOMPLETE;
}

int message_parse(hov_message *m, const uint8_t *data, size_t len) {
    // Only a message whose head was read and whose body is short takes more bytes; a finished
    // message, or one whose last parse failed, is cleared and parsed afresh.
    if (m->head_read && m->body_length < m->content_length) return append_body(m, data, len);
    if (message_clear(m) != 0) return MESSAGE_MALFORMED;
    cursor c = {reinterpret_cast<const char *>(data), len};
    // A datagram starting with "HTTP" is read as a response, anything else as a request.
    bool ok = c.left >= 4 && memcmp(c.p, "HTTP", 4) == 0 ? parse_status_line(&c, m)
                                                         : parse_request_line(&c, m);
    if (!ok || !parse_headers(&c, m)) return MESSAGE_MALFORMED;

    char length_text[MESSAGE_FIELD_MAX + 1];
    // Without Content-Length, content_length stays 0 from message_clear. A present value must be
    // digits only: "12 " and "-1" fail, as does anything above MESSAGE_BODY_MAX.
    if (property_list_get(m->headers, "Content-Length", length_text, sizeof(length_text)) >= 0) {
        cursor lc = {length_text, strlen(length_text)};
        int length = 0;
        if (!take_number(&lc, &length) || lc.left != 0 || length > MESSAGE_BODY_MAX)
            return MESSAGE_MALFORMED;
        m->content_length = (size_t)length;
    }
    // Set before the body exists; if allocation fails it is cleared again, so the next call does
    // not append into a null body.
    m->head_read = true;
    if (m->content_length == 0) return MESSAGE_COMPLETE;
    m->body = static_cast<uint8_t *>(malloc(m->content_length));
    if (m->body == nullptr) {
        m->head_read = false;
        return MESSAGE_MALFORMED;
    }
    // c.p is past the empty line, so whatever the datagram holds after the head counts as body.
    return append_body(m, reinterpret_cast<const uint8_t *>(c.p), c.left);
}

uint8_t *message_serialize(hov_message *m, size_t *len) {
    // A response line holds one text field and a request line two, each at most MESSAGE_FIELD_MAX
    // bytes, plus numbers and fixed text; snprintf's length is still checked below.
    char first[3 * MESSAGE_FIELD_MAX + 64];
    int first_len = m->kind == MESSAGE_RESPONSE
                        ? snprintf(first, sizeof(first), "HTTP/%d.%d %d %s\r\n", m->major, m->minor,
                                   m->status, m->reason)
                        : snprintf(first, sizeof(first), "%s %s HTTP/%d.%d\r\n", m->method,
                                   m->target, m->major, m->minor);
    if (first_len < 0 || (size_t)first_len >= sizeof(first)) return nullptr;
    size_t headers_len = 0;
    // The header text already ends with the empty line, so the body follows it directly.
    char *headers = property_list_to_text(m->headers, &headers_len);
    if (headers == nullptr) return nullptr;
    size_t total = (size_t)first_len + headers_len + m->body_length;
    // One extra byte keeps a NUL after the body that *len does not count; on failure null is
    // returned and *len is left untouched.
    uint8_t *out = static_cast<uint8_t *>(malloc(total + 1));
    if (out != nullptr) {
        memcpy(out, first, (size_t)first_len);
        memcpy(out + first_len, headers, headers_len);
        if (m->body_length > 0) memcpy(out + first_len + headers_len, m->body, m->body_length);
        out[total] = 0;
        *len = total;
    }
    free(headers);
    return out;
}

void message_set_kind(hov_message *m, int kind) {
    m->kind = kind;
}

void message_set_version(hov_message *m, int major, int minor) {
    m->major = major;
    m->minor = minor;
}

// Copies the text with its NUL; a refused text leaves the field as it was.
static int set_field(char *field, const char *text) {
    size_t n = strlen(text);
    if (n > MESSAGE_FIELD_MAX) return -1;
    memcpy(field, text, n + 1);
    return 0;
}

int message_set_method(hov_message *m, const char *method) {
    return set_field(m->method, method);
}

int message_set_target(hov_message *m, const char *target) {
    return set_field(m->target, target);
}

void message_set_status(hov_message *m, int status) {
    m->status = status;
}

int message_set_reason(hov_message *m, const char *reason) {
    return set_field(m->reason, reason);
}

int message_add_header(hov_message *m, const char *name, const char *value) {
    // Checked against the same limit that message_parse applies to parsed headers.
    if (strlen(name) > MESSAGE_FIELD_MAX || strlen(value) > MESSAGE_FIELD_MAX) return -1;
    return property_list_set(m->headers, name, value);
}

int message_get_header(hov_message *m, const char *name, char *value, size_t cap) {
    return property_list_get(m->headers, name, value, cap);
}

// The copy is made before the old body is freed, so on failure the message is unchanged; len 0
// leaves a null body. Setting content_length equal to body_length marks the body complete, so a
// following message_parse clears the message instead of appending.
int message_set_body(hov_message *m, const void *body, size_t len) {
    uint8_t *copy = nullptr;
    if (len > 0) {
        copy = static_cast<uint8_t *>(malloc(len));
        if (copy == nullptr) return -1;
        memcpy(copy, body, len);
    }
    free(m->body);
    m->body = copy;
    m->body_length = len;
    m->content_length = len;
    return 0;
}
