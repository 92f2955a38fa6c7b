// The discovery engine on real sockets. Every test runs in a network
// namespace of its own with veth interfaces, so nothing it broadcasts
// leaves the namespace; broadcasts on an interface come back to listeners
// of the same namespace, which is how the tests see them.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <regex>
#include <string>
#include <vector>

#include "hov_message.h"
#include "log_capture.h"
#include "net_sandbox.h"
#include "zorp.h"
#include "zorp_publish_worker.h"
#include "zorp_sender.h"

namespace {

// A parsed message, or null when `bytes` is not a whole one.
struct Parsed {
    hov_message *m = message_create();
    ~Parsed() { message_release(m); }
    std::string header(const char *name) {
        char value[MESSAGE_FIELD_MAX + 1];
        return message_get_header(m, name, value, sizeof(value)) < 0 ? "<none>" : value;
    }
    std::string body() { return std::string((const char *)m->body, m->body_length); }
};

ServiceInfo *device_record() {
    ServiceInfo *info = service_info_create();
    EXPECT_EQ(service_info_set_type(info, "_zodevice._tcp"), 0);
    EXPECT_EQ(service_info_set_version(info, "1"), 0);
    EXPECT_EQ(service_info_set_text(info, "DEVICE-NAME: a\r\nDEVICE-ID: B\r\n\r\n"), 0);
    service_info_set_port(info, 6666);
    return info;
}

class ZorpTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(enter_private_network());
        publish_worker_set_interval_ms(0);
    }
    void TearDown() override {
        zorp_release(zorp);
        for (int fd : fds)
            close(fd);
        publish_worker_set_interval_ms(0);
    }
    // A started engine publishing the device record.
    void start_publishing() {
        zorp = zorp_create();
        ASSERT_NE(zorp, nullptr);
        ASSERT_EQ(zorp_start(zorp), 0);
        ServiceInfo *info = device_record();
        EXPECT_EQ(zorp_publish(zorp, info), 1);
        EXPECT_EQ(zorp_publish(zorp, info), 0); // the first record stays
        service_info_release(info);
    }
    int listen_at(const char *address, uint16_t port) {
        int fd = udp_socket_at(address, port);
        EXPECT_GE(fd, 0) << address;
        fds.push_back(fd);
        return fd;
    }

    Zorp *zorp = nullptr;
    std::vector<int> fds;
};

TEST_F(ZorpTest, TargetsAreTheBroadcastAddressesOfNonLoopbackInterfaces) {
    char targets[ZORP_TARGETS_MAX][ZORP_ADDRESS_MAX + 1];
    EXPECT_EQ(zorp_announcement_targets(targets), 0); // loopback only
    ASSERT_TRUE(add_interface("d0", "10.1.0.1/24"));
    ASSERT_TRUE(add_interface("d1", "10.2.0.1/16"));
    ASSERT_TRUE(add_interface("d2", "10.3.0.1/24", false)); // no broadcast address
    ASSERT_EQ(zorp_announcement_targets(targets), 2);
    EXPECT_STREQ(targets[0], "10.1.0.255");
    EXPECT_STREQ(targets[1], "10.2.255.255");
}

const char BODY[] = "DEVICE-NAME: a\r\nDEVICE-ID: B\r\n\r\n";
const std::string ALIVE =
    std::string("NOTIFY * HTTP/1.1\r\nMAN: torvik:zorp/1.0\r\nNTS: zorp:alive\r\n"
                "MX: 30\r\nSERVICE-TYPE: _zodevice._tcp\r\nSERVICE-PORT: 6666\r\n"
                "SERVICE-VER: 1\r\nContent-Length: 32\r\n\r\n") +
    BODY;
const std::string BYE = std::string("NOTIFY * HTTP/1.1\r\nMAN: torvik:zorp/1.0\r\nNTS: zorp:bye\r\n"
                                    "SERVICE-TYPE: _zodevice._tcp\r\nSERVICE-PORT: 6666\r\n"
                                    "SERVICE-VER: 1\r\nContent-Length: 32\r\n\r\n") +
                        BODY;

TEST_F(ZorpTest, AliveAtOnceThenEveryIntervalAndByeOnStop) {
    LogCapture log;
    ASSERT_TRUE(add_interface("d0", "10.1.0.1/24"));
    int listener = listen_at("10.1.0.255", ZORP_PORT);
    publish_worker_set_interval_ms(50);
    start_publishing();
    for (int i = 0; i < 3; i++) // at once, then again after each interval
        ASSERT_EQ(receive(listener), ALIVE) << "notice " << i;

    zorp_stop(zorp);
    // Alive notices sent before the stop may still wait in the socket.
    std::string last;
    for (int i = 0; i < 50; i++) {
        last = receive(listener, 2000);
        if (last != ALIVE) break;
    }
    EXPECT_EQ(last, BYE);
    EXPECT_EQ(receive(listener, 200), ""); // the bye was the last word

    // Each notice is logged with the engine's prefix, its source and line.
    const std::regex line("D/wex_debug: zorp_sender:send_to_targets\\[L-[0-9]+\\]: "
                          "ZORP:[^ ]*daemon/zorp/zorp_sender\\.cpp LINE [0-9]+ "
                          "send_notify_online_to 10\\.1\\.0\\.255 5454\n");
    EXPECT_TRUE(std::regex_search(log.text(), line)) << log.text();
    EXPECT_EQ(log.count("publish_worker_stop\n"), 1u);
    EXPECT_EQ(log.count(" send_notify_offline_to 10.1.0.255 5454\n"), 1u);
}

TEST_F(ZorpTest, OneNoticePerInterfaceAndNoneWithLoopbackOnly) {
    int anywhere = listen_at("0.0.0.0", ZORP_PORT);
    start_publishing();
    zorp_stop(zorp);
    EXPECT_EQ(receive(anywhere, 300), "") << "loopback only: nothing is sent";
    zorp_release(zorp);
    zorp = nullptr;

    ASSERT_TRUE(add_interface("d0", "10.1.0.1/24"));
    ASSERT_TRUE(add_interface("d1", "10.2.0.1/24"));
    int first = listen_at("10.1.0.255", ZORP_PORT);
    int second = listen_at("10.2.0.255", ZORP_PORT);
    start_publishing();
    EXPECT_EQ(receive(first), ALIVE);
    EXPECT_EQ(receive(second), ALIVE);
    zorp_stop(zorp);
    // One alive notice each: the next word on both is the bye.
    EXPECT_EQ(receive(first), BYE);
    EXPECT_EQ(receive(second), BYE);
}

TEST_F(ZorpTest, AnswersOnlyAnExactSearchAndToTheSearcher) {
    ASSERT_TRUE(add_interface("d0", "10.1.0.1/24"));
    start_publishing();
    int searcher = listen_at("10.1.0.1", 0);
    auto search = [](const std::string &type) {
        return "M-SEARCH * HTTP/1.1\r\nMAN: torvik:zorp/1.0\r\nSERVICE-TYPE: " + type + "\r\n\r\n";
    };
    // None of these may be answered; the engine goes on after each. They are
    // sent before a good search, whose answer must be the first to come.
    const std::string unanswered[] = {
        search("_zodevice._tcpx"),
        search("_ZODEVICE._tcp"),
        search("_zodevice"),
        "M-SEARCH * HTTP/1.1\r\nMAN: torvik:zorp/1.0\r\n\r\n",     // no type
        "M-SEARCH *\r\nSERVICE-TYPE: _zodevice._tcp\r\n\r\n",      // no version
        "M-SEARCH * HTTP/1.1\r\nSERVICE-TYPE: _zodevice._tcp\r\n", // no empty line
        "M-SEARCH * HTTP/1.1\r\nSERVICE-TYPE: _zodevice._tcp\r\nX: " + std::string(128, 'x') +
            "\r\n\r\n", // over-long header value
        "GET * HTTP/1.1\r\nSERVICE-TYPE: _zodevice._tcp\r\n\r\n",
        "",
        std::string(12000, 'M'),
    };
    for (const std::string &d : unanswered)
        send_to(searcher, "10.1.0.1", ZORP_PORT, d);
    send_to(searcher, "10.1.0.1", ZORP_PORT, search("_zodevice._tcp"));
    std::string from;
    std::string answer = receive(searcher, 5000, &from);
    EXPECT_EQ(answer, std::string("HTTP/1.1 200 OK\r\nMAN: torvik:zorp/1.0\r\nNTS: zorp:alive\r\n"
                                  "MX: 30\r\nSERVICE-TYPE: _zodevice._tcp\r\nSERVICE-PORT: 6666\r\n"
                                  "SERVICE-VER: 1\r\nContent-Length: 32\r\n\r\n") +
                          BODY);
    EXPECT_EQ(from, "10.1.0.1");
    EXPECT_EQ(receive(searcher, 200), ""); // one answer for one matching search
}

// The search side, which the daemon does not use: one engine finds another
// that publishes, and hears its bye.
TEST_F(ZorpTest, SearchSideFindsAPublisherAndHearsItsBye) {
    ASSERT_TRUE(add_interface("d0", "10.1.0.1/24"));
    start_publishing();
    Zorp *searcher = zorp_create();
    ASSERT_NE(searcher, nullptr);
    ASSERT_EQ(zorp_start(searcher), 0);
    struct Seen {
        std::atomic<int> found{0}, gone{0};
    } seen;
    ASSERT_EQ(zorp_search(
                  searcher, "_zodevice._tcp",
                  [](int event, const ServiceInfo *info, void *arg) {
                      Seen *s = static_cast<Seen *>(arg);
                      if (strcmp(info->text, BODY) != 0) return;
                      (event == ZORP_SERVICE_FOUND ? s->found : s->gone)++;
                  },
                  &seen),
              0);
    for (int i = 0; i < 500 && seen.found == 0; i++)
        usleep(10000);
    EXPECT_GT(seen.found, 0);
    zorp_stop(zorp);
    for (int i = 0; i < 500 && seen.gone == 0; i++)
        usleep(10000);
    EXPECT_EQ(seen.gone, 1);
    zorp_stop_search(searcher);
    zorp_release(searcher);
}

} // namespace
