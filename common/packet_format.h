// Wire format of the packet protocol, shared by the daemon and the host tool.
//
// A packet is a 24-byte header of six 32-bit little-endian words followed by
// `data_length` payload bytes (at most MAX_PAYLOAD). Headers are encoded and
// decoded field by field, so nothing here depends on the machine's byte order
// or word size.
#pragma once

#include <stddef.h>
#include <stdint.h>

enum : uint32_t {
    A_SYNC = 0x434E5953, // "SYNC"
    A_CNXN = 0x4E584E43, // "CNXN"
    A_PERM = 0x4D524550, // "PERM"
    A_OPEN = 0x4E45504F, // "OPEN"
    A_OKAY = 0x59414B4F, // "OKAY"
    A_WRTE = 0x45545257, // "WRTE"
    A_CLSE = 0x45534C43, // "CLSE"

    A_VERSION = 0x01000002, // protocol version carried in "CNXN" and "PERM"
};

enum {
    MAX_PAYLOAD = 4096,
    PACKET_HEADER_SIZE = 24,
    // Version in the connect banner; a peer above 8 supports the data port.
    BANNER_VERSION = 9,
};

// The six header words, in wire order.
struct amessage {
    uint32_t command;
    uint32_t arg0;
    uint32_t arg1;
    uint32_t data_length;
    uint32_t data_checksum;
    uint32_t magic;
};

// Writes `msg` as 24 little-endian bytes.
void amessage_encode(const amessage *msg, uint8_t out[PACKET_HEADER_SIZE]);

// Reads 24 little-endian bytes into `msg`.
void amessage_decode(const uint8_t in[PACKET_HEADER_SIZE], amessage *msg);

// Sum of `len` bytes taken as unsigned, modulo 2^32.
uint32_t packet_checksum(const uint8_t *data, size_t len);

// Fills in `data_checksum` and `magic` for a header whose payload is `data`.
void amessage_seal(amessage *msg, const uint8_t *data);

// 1 when `magic` is the complement of `command`, else 0.
int amessage_magic_ok(const amessage *msg);

// Little-endian field helpers for other wire records.
static inline void put_le32(uint8_t *p, uint32_t v) {
    p[0] = (uint8_t)v;
    p[1] = (uint8_t)(v >> 8);
    p[2] = (uint8_t)(v >> 16);
    p[3] = (uint8_t)(v >> 24);
}

static inline uint32_t get_le32(const uint8_t *p) {
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

static inline void put_le64(uint8_t *p, uint64_t v) {
    put_le32(p, (uint32_t)v);
    put_le32(p + 4, (uint32_t)(v >> 32));
}

static inline uint64_t get_le64(const uint8_t *p) {
    return (uint64_t)get_le32(p) | (uint64_t)get_le32(p + 4) << 32;
}

// Fields of a connect banner "type:product:version".
struct connect_banner {
    const char *type;    // points into the caller's buffer
    const char *product; // "" when absent
    int has_version;     // 1 when a version field is present
    long version;        // value of its leading decimal digits, 0 when none
};

// Splits `text` in place (the ':' separators become NULs) into `out`. `text`
// ends at its first NUL. Anything after a third ':' is ignored.
void connect_banner_parse(char *text, connect_banner *out);

// Printable name of a command ("CNXN"), or "????" for an unknown one. The
// result is a static string.
const char *command_name(uint32_t command);
