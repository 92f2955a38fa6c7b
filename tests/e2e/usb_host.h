// Helpers for end-to-end tests that play the host on a phone's USB link with
// the wex client library.
#pragma once

#include <stdint.h>
#include <string.h>

#include <string>

#include <gtest/gtest.h>

#include "phone.h"
#include "wex_client.h"

// How long a test waits for one packet from the phone. Only a bound: a
// healthy phone answers in milliseconds.
constexpr int kPacketWaitMs = 10000;

// Attaches to the phone's USB link without a handshake; null on failure.
inline wex_conn *usb_attach(const Phone &phone) {
    char err[512] = "";
    wex_conn *c = wex_open_usb(phone.info("usb").c_str(), err, sizeof(err));
    EXPECT_NE(c, nullptr) << err;
    return c;
}

// Attaches and runs the whole handshake with the phone's identity key.
inline wex_conn *usb_connect(const Phone &phone) {
    std::string usb = phone.info("usb"), key = phone.info("identity_key");
    wex_target target = {usb.c_str(), key.c_str(), kPacketWaitMs};
    char err[512] = "";
    wex_conn *c = wex_connect(&target, err, sizeof(err));
    EXPECT_NE(c, nullptr) << err;
    return c;
}

inline bool send_text(wex_conn *c, uint32_t command, uint32_t arg0, uint32_t arg1,
                      const std::string &data) {
    return wex_send(c, command, arg0, arg1, data.data(), data.size()) == 0;
}

// The next packet from the phone; fails the test on silence or a closed link.
inline ::testing::AssertionResult next_packet(wex_conn *c, wex_packet *p) {
    int r = wex_recv(c, p, kPacketWaitMs);
    if (r == 1) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << (r == 0 ? "the phone closed the link" : strerror(errno));
}

inline std::string payload(const wex_packet &p) {
    return std::string(reinterpret_cast<const char *>(p.data), p.msg.data_length);
}
