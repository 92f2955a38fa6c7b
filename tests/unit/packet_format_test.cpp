// Tests of the wire format shared by the daemon and the host tool.
#include "packet_format.h"

#include <gtest/gtest.h>

#include <string.h>

namespace {

// The header must be exactly 24 bytes, one little-endian word per field in this order.
TEST(PacketHeader, EncodesLittleEndianWordsInWireOrder) {
    // Fields go in the order command, arg0, arg1, data_length, data_checksum, magic. The expected
    // bytes below require A_CNXN to be the letters CNXN read as a little-endian word, and
    // A_VERSION to be 0x01000002.
    amessage msg = {A_CNXN, A_VERSION, 0x11223344, 0x00000102, 0xA0B0C0D0, 0xB1A7B1BC};
    uint8_t wire[PACKET_HEADER_SIZE];
    // Prefilling with 0xEE makes any header byte that encoding leaves unwritten show up as a
    // mismatch.
    memset(wire, 0xEE, sizeof(wire));
    amessage_encode(&msg, wire);

    const uint8_t expected[PACKET_HEADER_SIZE] = {
        'C',  'N',  'X',  'N',  // command
        0x02, 0x00, 0x00, 0x01, // arg0
        0x44, 0x33, 0x22, 0x11, // arg1
        0x02, 0x01, 0x00, 0x00, // data_length
        0xD0, 0xC0, 0xB0, 0xA0, // data_checksum
        0xBC, 0xB1, 0xA7, 0xB1, // magic
    };
    EXPECT_EQ(memcmp(wire, expected, sizeof(expected)), 0);

    amessage back;
    // Zeroing first means any field that decoding skips stays 0 and fails its comparison.
    memset(&back, 0, sizeof(back));
    amessage_decode(wire, &back);
    EXPECT_EQ(back.command, msg.command);
    EXPECT_EQ(back.arg0, msg.arg0);
    EXPECT_EQ(back.arg1, msg.arg1);
    EXPECT_EQ(back.data_length, msg.data_length);
    EXPECT_EQ(back.data_checksum, msg.data_checksum);
    EXPECT_EQ(back.magic, msg.magic);
}

TEST(PacketHeader, ChecksumAddsBytesAsUnsigned) {
    const uint8_t bytes[] = {0xFF, 0x01};
    // 0xFF + 0x01 = 256 only when bytes count as unsigned; as signed chars the sum would be 0. A
    // zero length sums nothing.
    EXPECT_EQ(packet_checksum(bytes, sizeof(bytes)), 256u);
    EXPECT_EQ(packet_checksum(bytes, 0), 0u);
}

TEST(PacketHeader, SealSetsChecksumAndMagic) {
    uint8_t data[MAX_PAYLOAD];
    memset(data, 0xFF, sizeof(data));
    // data_length is 2, so only data[0] = 0xFF and data[1] = 0x01 are summed, giving 256. The
    // remaining 0xFF bytes would change the sum if sealing read past the length.
    amessage msg = {A_WRTE, 1, 2, 2, 0, 0};
    data[1] = 0x01;
    amessage_seal(&msg, data);
    EXPECT_EQ(msg.data_checksum, 256u);
    EXPECT_EQ(msg.magic, 0xBAABADA8u); // ~"WRTE"
    EXPECT_EQ(amessage_magic_ok(&msg), 1);

    // One flipped bit is enough for the magic check to fail.
    msg.magic ^= 1;
    EXPECT_EQ(amessage_magic_ok(&msg), 0);
}

struct BannerCase {
    const char *text;
    const char *type;
    const char *product;
    int has_version;
    long version;
};

TEST(ConnectBanner, SplitsTypeProductAndVersion) {
    const BannerCase cases[] = {
        {"host::9", "host", "", 1, 9},
        {"host::", "host", "", 1, 0},
        {"host:product:8", "host", "product", 1, 8},
        {"device", "device", "", 0, 0},
        {"device:prod", "device", "prod", 0, 0},
        {"a:b:12:extra", "a", "b", 1, 12},
        {"x:y:9abc", "x", "y", 1, 9},
        {"", "", "", 0, 0},
    };
    for (const BannerCase &c : cases) {
        SCOPED_TRACE(c.text);
        char text[64];
        // Copying into a local array hands the parser writable text rather than a string literal.
        snprintf(text, sizeof(text), "%s", c.text);
        connect_banner banner;
        // Filling with 0x5A leaves garbage in any field the parser does not set, such as
        // has_version for a banner with no third field, so that case fails.
        memset(&banner, 0x5A, sizeof(banner));
        connect_banner_parse(text, &banner);
        EXPECT_STREQ(banner.type, c.type);
        EXPECT_STREQ(banner.product, c.product);
        EXPECT_EQ(banner.has_version, c.has_version);
        EXPECT_EQ(banner.version, c.version);
    }
}

} // namespace
