/*
 * Encodes and decodes packet headers field by field, computes the byte-sum checksum and the
 * complement magic that seal a header, and splits a connect banner in place.
 */
#include "packet_format.h"

#include <string.h>

void amessage_encode(const amessage *msg, uint8_t out[PACKET_HEADER_SIZE]) {
    put_le32(out + 0, msg->command);
    put_le32(out + 4, msg->arg0);
    put_le32(out + 8, msg->arg1);
    put_le32(out + 12, msg->data_length);
    put_le32(out + 16, msg->data_checksum);
    put_le32(out + 20, msg->magic);
}

void amessage_decode(const uint8_t in[PACKET_HEADER_SIZE], amessage *msg) {
    msg->command = get_le32(in + 0);
    msg->arg0 = get_le32(in + 4);
    msg->arg1 = get_le32(in + 8);
    msg->data_length = get_le32(in + 12);
    msg->data_checksum = get_le32(in + 16);
    msg->magic = get_le32(in + 20);
}

uint32_t packet_checksum(const uint8_t *data, size_t len) {
    uint32_t sum = 0;
    for (size_t i = 0; i < len; i++)
        sum += data[i];
    return sum;
}

void amessage_seal(amessage *msg, const uint8_t *data) {
    // The checksum covers at most MAX_PAYLOAD bytes: a data_length of 5000 sums only the first
    // 4096.
    size_t len =
        msg->data_length <= (uint32_t)MAX_PAYLOAD ? msg->data_length : (uint32_t)MAX_PAYLOAD;
    msg->data_checksum = packet_checksum(data, len);
    // Complement of the command, e.g. A_CNXN 0x4E584E43 gives 0xB1A7B1BC; amessage_magic_ok checks
    // the same relation.
    msg->magic = msg->command ^ 0xFFFFFFFFu;
}

int amessage_magic_ok(const amessage *msg) {
    return msg->magic == (msg->command ^ 0xFFFFFFFFu);
}

void connect_banner_parse(char *text, connect_banner *out) {
    // Defaults come first, so each early return leaves a complete result.
    out->type = text;
    out->product = "";
    out->has_version = 0;
    out->version = 0;

    char *colon = strchr(text, ':');
    if (!colon) return;
    *colon = 0;
    char *product = colon + 1;
    out->product = product;

    colon = strchr(product, ':');
    if (!colon) return;
    *colon = 0;
    char *version = colon + 1;
    colon = strchr(version, ':');
    // A third ':' ends the version, so trailing fields never reach the digit loop.
    if (colon) *colon = 0;

    out->has_version = 1;
    long value = 0;
    // Leading digits only; the value saturates instead of overflowing.
    for (const char *p = version; *p >= '0' && *p <= '9'; p++) {
        // Once the value reaches 100000000, further digits are ignored, so it stays below 10^9;
        // "host::12x" gives an empty product and version 12.
        if (value < 100000000) value = value * 10 + (*p - '0');
    }
    out->version = value;
}

const char *command_name(uint32_t command) {
    switch (command) {
    case A_SYNC:
        return "SYNC";
    case A_CNXN:
        return "CNXN";
    case A_PERM:
        return "PERM";
    case A_OPEN:
        return "OPEN";
    case A_OKAY:
        return "OKAY";
    case A_WRTE:
        return "WRTE";
    case A_CLSE:
        return "CLSE";
    }
    return "????";
}
