// Announcing the device from the wireless client: what the framework's
// answer publishes, what a stop withdraws, and repeated switching. Runs in
// a network namespace of its own (see net_sandbox.h) with a property store
// in a temporary directory.
#include <gtest/gtest.h>

#include <dirent.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "net_sandbox.h"
#include "properties.h"
#include "wex_wireless_client.h"

namespace {

const uint16_t DISCOVERY_PORT = 5454;

int count_entries(const char *dir) {
    int n = 0;
    DIR *d = opendir(dir);
    while (readdir(d) != nullptr)
        n++;
    closedir(d);
    return n;
}

std::string notice(const char *nts, bool mx, const std::string &body) {
    return std::string("NOTIFY * HTTP/1.1\r\nMAN: torvik:zorp/1.0\r\nNTS: ") + nts + "\r\n" +
           (mx ? "MX: 30\r\n" : "") +
           "SERVICE-TYPE: _zodevice._tcp\r\nSERVICE-PORT: 6666\r\nSERVICE-VER: 1\r\n"
           "Content-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
}

class WirelessClientTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char pattern[] = "/tmp/zoro-wireless-props-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        props = pattern;
        setenv("ZORO_PROPERTY_DIR", props.c_str(), 1);
        ASSERT_TRUE(enter_private_network());
        ASSERT_TRUE(add_interface("wlan0", "10.9.0.2/24"));
        listener = udp_socket_at("10.9.0.255", DISCOVERY_PORT);
        ASSERT_GE(listener, 0);
        ASSERT_EQ(property_set("persist.sys.device_name", "Kitchen phone"), 0);
        ASSERT_EQ(property_set("ro.serialno", "ZORO42"), 0);
    }
    void TearDown() override {
        wex_wireless_discovery_stop();
        close(listener);
        if (system(("rm -rf " + props).c_str()) != 0) ADD_FAILURE() << "cannot remove " << props;
        unsetenv("ZORO_PROPERTY_DIR");
    }
    std::string property(const char *name) {
        char value[PROPERTY_VALUE_MAX];
        property_get(name, value, "<unset>");
        return value;
    }

    std::string props;
    int listener = -1;
};

const std::string BODY = "DEVICE-NAME: Kitchen phone\r\nDEVICE-ID: ZORO42\r\n"
                         "DEVICE-EXT: aGVsbG8gZnJhbWV3b3Jr\r\n\r\n"; // "hello framework"

TEST_F(WirelessClientTest, AnnouncesUntilStoppedAndIgnoresASecondStart) {
    wex_wireless_discovery_start("hello framework");
    EXPECT_EQ(receive(listener), notice("zorp:alive", true, BODY));
    EXPECT_EQ(property("wex.wireless.enable"), "true");

    wex_wireless_discovery_start("another text"); // publishes nothing new
    EXPECT_EQ(receive(listener, 300), "");

    wex_wireless_discovery_stop();
    EXPECT_EQ(receive(listener), notice("zorp:bye", false, BODY));
    EXPECT_EQ(property("wex.wireless.enable"), "false");
}

TEST_F(WirelessClientTest, PublishesOnlyATextThatFitsWhole) {
    struct Case {
        std::string extension;
        bool published;
    } cases[] = {
        {"", false},
        {std::string(600, 'x'), true},  // 800 characters of base64
        {std::string(800, 'x'), false}, // 1068: longer than an announcement holds, never cut
        {"x", true},
    };
    for (const Case &c : cases) {
        wex_wireless_discovery_start(c.extension.c_str());
        std::string first = receive(listener, c.published ? 5000 : 300);
        EXPECT_EQ(first.rfind("NOTIFY * HTTP/1.1", 0) == 0, c.published) << c.extension.size();
        EXPECT_EQ(property("wex.wireless.enable"), "true");
        wex_wireless_discovery_stop();
        std::string last = receive(listener, c.published ? 5000 : 300);
        EXPECT_EQ(last.find("NTS: zorp:bye") != std::string::npos, c.published);
    }
}

TEST_F(WirelessClientTest, FalseThroughThePropertyHookStopsAnnouncing) {
    wex_wireless_discovery_start("hello framework");
    EXPECT_EQ(receive(listener), notice("zorp:alive", true, BODY));
    EXPECT_EQ(wex_wireless_property_set_hook("wex.wireless.enable", "false"), 1);
    EXPECT_EQ(receive(listener), notice("zorp:bye", false, BODY));
    EXPECT_EQ(property("wex.wireless.enable"), "false");
    // A second "false" finds nothing to stop.
    EXPECT_EQ(wex_wireless_property_set_hook("wex.wireless.enable", "false"), 1);
    EXPECT_EQ(receive(listener, 300), "");
}

TEST_F(WirelessClientTest, TwoHundredSwitchesLeaveNoThreadOrDescriptor) {
    // One switch first, so that what lives once per process exists before
    // counting.
    wex_wireless_discovery_start("hello framework");
    wex_wireless_discovery_stop();
    int threads = count_entries("/proc/self/task");
    int fds = count_entries("/proc/self/fd");
    int notices = 0;
    for (int i = 0; i < 200; i++) {
        wex_wireless_discovery_start("hello framework");
        wex_wireless_discovery_stop();
        // Drain the listener as we go: an alive and a bye per switch.
        while (receive(listener, 0) != "")
            notices++;
    }
    while (receive(listener, 200) != "")
        notices++;
    EXPECT_EQ(count_entries("/proc/self/task"), threads);
    EXPECT_EQ(count_entries("/proc/self/fd"), fds);
    EXPECT_GE(notices, 2 * 200 - 4); // the notices went out (receive buffer permitting)
}

} // namespace
