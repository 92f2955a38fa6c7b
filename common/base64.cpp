#include "base64.h"

#include <errno.h>

static const char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

long base64_encode(const uint8_t *in, size_t len, char *out, size_t cap) {
    size_t need = base64_encoded_length(len);
    if (cap <= need) {
        errno = ENOSPC;
        return -1;
    }
    char *o = out;
    size_t i = 0;
    for (; i + 3 <= len; i += 3) {
        uint32_t v = (uint32_t)in[i] << 16 | (uint32_t)in[i + 1] << 8 | in[i + 2];
        *o++ = ALPHABET[v >> 18];
        *o++ = ALPHABET[(v >> 12) & 63];
        *o++ = ALPHABET[(v >> 6) & 63];
        *o++ = ALPHABET[v & 63];
    }
    if (len - i == 1) {
        uint32_t v = (uint32_t)in[i] << 16;
        *o++ = ALPHABET[v >> 18];
        *o++ = ALPHABET[(v >> 12) & 63];
        *o++ = '=';
        *o++ = '=';
    } else if (len - i == 2) {
        uint32_t v = (uint32_t)in[i] << 16 | (uint32_t)in[i + 1] << 8;
        *o++ = ALPHABET[v >> 18];
        *o++ = ALPHABET[(v >> 12) & 63];
        *o++ = ALPHABET[(v >> 6) & 63];
        *o++ = '=';
    }
    *o = 0;
    return (long)need;
}

// Value of one alphabet character, or -1.
static int sextet(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

static bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

int base64_decode(const char *in, size_t len, uint8_t *out, size_t cap) {
    size_t written = 0;
    uint32_t group = 0; // sextets of the current group, most significant first
    int count = 0;      // characters of the current group, padding included
    int padding = 0;    // '=' seen in the current group
    bool ended = false; // a padded group closed the text

    for (size_t i = 0; i < len; i++) {
        char c = in[i];
        if (is_space(c)) continue;
        if (ended) return -1;
        if (c == '=') {
            // Padding only completes the third or fourth place of a group.
            if (count < 2) return -1;
            padding++;
            group <<= 6;
        } else {
            int v = sextet(c);
            if (v < 0 || padding != 0) return -1;
            group = group << 6 | (uint32_t)v;
        }
        if (++count < 4) continue;

        int bytes = 3 - padding;
        // Bits that padding leaves over must be zero, so that every byte
        // string has exactly one encoding.
        if (padding == 1 && (group & 0xFF) != 0) return -1;
        if (padding == 2 && (group & 0xFFFF) != 0) return -1;
        if (cap - written < (size_t)bytes) return -1;
        out[written++] = (uint8_t)(group >> 16);
        if (bytes > 1) out[written++] = (uint8_t)(group >> 8);
        if (bytes > 2) out[written++] = (uint8_t)group;
        ended = padding != 0;
        group = 0;
        count = 0;
        padding = 0;
    }
    if (count != 0 || written > (size_t)0x7FFFFFFF) return -1;
    return (int)written;
}
