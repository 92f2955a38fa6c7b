#include "base64.h"

#include <errno.h>
#include <string.h>

#include <string>

#include <gtest/gtest.h>

namespace {

std::string encode(const std::string &in) {
    char out[64];
    long n =
        base64_encode(reinterpret_cast<const uint8_t *>(in.data()), in.size(), out, sizeof(out));
    EXPECT_GE(n, 0);
    EXPECT_EQ((size_t)n, strlen(out));
    return n < 0 ? "<error>" : std::string(out, (size_t)n);
}

// The decoded bytes, or "<-1>" when the decoder refuses the text.
std::string decode(const std::string &in, size_t cap = 64) {
    uint8_t out[64];
    int n = base64_decode(in.data(), in.size(), out, cap);
    return n < 0 ? "<-1>" : std::string(reinterpret_cast<char *>(out), (size_t)n);
}

TEST(Base64, EncodesTheStandardVectorsWithPadding) {
    const char *vectors[][2] = {{"", ""},
                                {"f", "Zg=="},
                                {"fo", "Zm8="},
                                {"foo", "Zm9v"},
                                {"foob", "Zm9vYg=="},
                                {"fooba", "Zm9vYmE="},
                                {"foobar", "Zm9vYmFy"},
                                {"\xfb\xff", "+/8="}};
    for (const auto &v : vectors) {
        EXPECT_EQ(encode(v[0]), v[1]);
        EXPECT_EQ(decode(v[1]), v[0]);
    }
}

TEST(Base64, EncodeRefusesAShortBufferAndLeavesItAlone) {
    char out[5] = "xxxx";
    errno = 0;
    EXPECT_EQ(base64_encode(reinterpret_cast<const uint8_t *>("foo"), 3, out, 4), -1);
    EXPECT_EQ(errno, ENOSPC);
    EXPECT_STREQ(out, "xxxx");
    EXPECT_EQ(base64_encode(reinterpret_cast<const uint8_t *>("foo"), 3, out, 5), 4);
}

TEST(Base64, DecodeSkipsWhiteSpaceAnywhere) {
    EXPECT_EQ(decode(" Zm9v\r\nYm\tFy\n"), "foobar");
    EXPECT_EQ(decode("Zg =\n=\n"), "f");
    EXPECT_EQ(decode(" \n"), "");
}

TEST(Base64, DecodeRefusesMalformedText) {
    const char *bad[] = {
        "Zg",       // incomplete group
        "Zg=",      // incomplete padding
        "Z===",     // padding in the second place
        "=Zm9",     // padding first
        "Zm=v",     // a character after padding inside a group
        "Zg==Zg==", // a group after the padded one
        "Zh==",     // non-zero bits under the padding
        "Zm9=",     // idem, one '='
        "Zm9v!",    // outside the alphabet
        "Zm-_",     // the URL-safe alphabet is not this one
    };
    for (const char *text : bad)
        EXPECT_EQ(decode(text), "<-1>") << text;
    EXPECT_EQ(decode(std::string("Zm9v\0Zm9v", 9)), "<-1>");
}

TEST(Base64, DecodeStopsAtItsBound) {
    EXPECT_EQ(decode("Zm9vYmFy", 6), "foobar");
    EXPECT_EQ(decode("Zm9vYmFy", 5), "<-1>");
    EXPECT_EQ(decode("Zm9vYg==", 4), "foob");
    EXPECT_EQ(decode("Zm9vYg==", 3), "<-1>");
    // Only `len` characters are read.
    uint8_t out[8];
    EXPECT_EQ(base64_decode("Zm9vYmFy", 4, out, sizeof(out)), 3);
}

} // namespace
