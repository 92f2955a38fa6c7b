// The host's search for phones against the daemon's discovery engine, in a
// network namespace of its own (see net_sandbox.h): a phone is found by its
// answer, its bye makes it go, a silent one is asked again and then dropped,
// and datagrams that are not a phone's notices change nothing.
#include <gtest/gtest.h>

#include <string>

#include "host_util.h"
#include "net_sandbox.h"
#include "wex_discovery.h"
#include "zorp.h"

namespace {

const char BODY[] = "DEVICE-NAME: Kitchen phone\r\nDEVICE-ID: ZORO42\r\nDEVICE-EXT: eA==\r\n\r\n";

std::string alive(const std::string &headers, const std::string &body) {
    return "NOTIFY * HTTP/1.1\r\nMAN: torvik:zorp/1.0\r\nNTS: zorp:alive\r\n" + headers +
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

TEST(WexDiscoveryParse, TakesOnlyAPhonesNoticesAndAnswers) {
    const std::string typed = "MX: 30\r\nSERVICE-TYPE: _zodevice._tcp\r\nSERVICE-PORT: 6666\r\n";
    struct Case {
        const char *what;
        std::string datagram;
        int result;
    } cases[] = {
        {"alive notice", alive(typed, BODY), WEX_PHONE_FOUND},
        {"search answer",
         "HTTP/1.1 200 OK\r\nMAN: torvik:zorp/1.0\r\nNTS: zorp:alive\r\n" + typed +
             "Content-Length: " + std::to_string(strlen(BODY)) + "\r\n\r\n" + BODY,
         WEX_PHONE_FOUND},
        {"bye notice",
         "NOTIFY * HTTP/1.1\r\nMAN: torvik:zorp/1.0\r\nNTS: zorp:bye\r\n"
         "SERVICE-TYPE: _zodevice._tcp\r\n\r\n",
         WEX_PHONE_GONE},
        {"another type", alive("SERVICE-TYPE: _other._tcp\r\nSERVICE-PORT: 1\r\n", BODY), 0},
        {"another protocol", "NOTIFY * HTTP/1.1\r\nMAN: x\r\nNTS: zorp:alive\r\n" + typed + "\r\n",
         0},
        {"no port", alive("SERVICE-TYPE: _zodevice._tcp\r\n", BODY), 0},
        {"no id", alive(typed, "DEVICE-NAME: a\r\n\r\n"), 0},
        {"id too long",
         alive(typed, "DEVICE-NAME: a\r\nDEVICE-ID: " + std::string(128, 'i') + "\r\n\r\n"), 0},
        {"control character in the name",
         alive(typed, "DEVICE-NAME: a\x1b[2J\r\nDEVICE-ID: b\r\n\r\n"), 0},
        {"body cut short", alive(typed, BODY).substr(0, alive(typed, BODY).size() - 3), 0},
        {"a search",
         "M-SEARCH * HTTP/1.1\r\nMAN: torvik:zorp/1.0\r\n"
         "SERVICE-TYPE: _zodevice._tcp\r\n\r\n",
         0},
    };
    for (const Case &c : cases) {
        std::string copy = c.datagram; // exact length: a read past it shows under the sanitizer
        uint8_t *bytes = static_cast<uint8_t *>(malloc(copy.size()));
        memcpy(bytes, copy.data(), copy.size());
        wex_phone phone;
        EXPECT_EQ(wex_discovery_parse(bytes, copy.size(), "10.1.0.2", &phone), c.result) << c.what;
        free(bytes);
        if (c.result == WEX_PHONE_FOUND) {
            EXPECT_STREQ(phone.name, "Kitchen phone");
            EXPECT_STREQ(phone.id, "ZORO42");
            EXPECT_EQ(phone.port, 6666);
            EXPECT_STREQ(phone.address, "10.1.0.2");
        }
    }
}

class WexDiscoveryTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(enter_private_network());
        ASSERT_TRUE(add_interface("d0", "10.1.0.1/24"));
        char err[256];
        d = wex_discovery_open(err, sizeof(err));
        ASSERT_NE(d, nullptr) << err;
    }
    void TearDown() override {
        wex_discovery_close(d);
        zorp_release(zorp);
    }
    void publish() {
        zorp = zorp_create();
        ASSERT_NE(zorp, nullptr);
        ASSERT_EQ(zorp_start(zorp), 0);
        ServiceInfo *info = service_info_create();
        ASSERT_EQ(service_info_set_type(info, "_zodevice._tcp"), 0);
        ASSERT_EQ(service_info_set_version(info, "1"), 0);
        ASSERT_EQ(service_info_set_text(info, BODY), 0);
        service_info_set_port(info, 6666);
        EXPECT_EQ(zorp_publish(zorp, info), 1);
        service_info_release(info);
    }
    // The next event within `ms`, 0 when none.
    int next(int ms, wex_phone *phone) {
        int event = 0;
        int r = wex_discovery_next(d, host_util_now_ms() + ms, &event, phone);
        return r == 1 ? event : 0;
    }

    wex_discovery *d = nullptr;
    Zorp *zorp = nullptr;
};

TEST_F(WexDiscoveryTest, FindsAnAnsweringPhoneAndLosesItOnBye) {
    publish();
    // Drain the alive notice sent on publishing: the search's answer must
    // then mark the phone as answering.
    wex_phone phone;
    ASSERT_EQ(next(5000, &phone), WEX_PHONE_FOUND);
    EXPECT_STREQ(phone.id, "ZORO42");
    EXPECT_EQ(wex_discovery_search(d), 1);
    ASSERT_EQ(next(5000, &phone), WEX_PHONE_FOUND);
    EXPECT_TRUE(phone.answered);
    EXPECT_STREQ(phone.address, "10.1.0.1");
    EXPECT_EQ(phone.port, 6666);
    EXPECT_STREQ(phone.name, "Kitchen phone");
    EXPECT_EQ(next(300, &phone), 0); // nothing changed since

    zorp_stop(zorp);
    ASSERT_EQ(next(5000, &phone), WEX_PHONE_GONE);
    EXPECT_STREQ(phone.id, "ZORO42");
}

TEST_F(WexDiscoveryTest, ASilentPhoneIsAskedAgainThenDropped) {
    // A phone that announced a zero interval and then answers nothing. It
    // listens on its own address, so it sees the searches sent to it.
    int fake = udp_socket_at("10.1.0.1", WEX_DISCOVERY_PORT);
    ASSERT_GE(fake, 0);
    send_to(fake, "10.1.0.255", WEX_DISCOVERY_PORT,
            alive("MX: 0\r\nSERVICE-TYPE: _zodevice._tcp\r\nSERVICE-PORT: 6666\r\n", BODY));
    wex_phone phone;
    ASSERT_EQ(next(5000, &phone), WEX_PHONE_FOUND);
    EXPECT_FALSE(phone.answered);
    ASSERT_EQ(next(10000, &phone), WEX_PHONE_GONE);
    int searches = 0;
    for (std::string got; !(got = receive(fake, 0)).empty();)
        searches += got.rfind("M-SEARCH * HTTP/1.1\r\n", 0) == 0;
    EXPECT_EQ(searches, 3);
    close(fake);
}

} // namespace
