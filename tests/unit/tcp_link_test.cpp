// Tests of the host tool's TCP link (tcp_link): address parsing and exact
// receives.
#include "tcp_link.h"

#include <gtest/gtest.h>

#include <errno.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

namespace {

TEST(TcpLinkTest, ParsesHostAndPort) {
    struct Case {
        const char *address;
        const char *host; // null: refused
        int port;
    };
    const Case cases[] = {
        {"10.212.0.2", "10.212.0.2", 6666},
        {"10.212.0.2:5555", "10.212.0.2", 5555},
        {"phone:1", "phone", 1},
        {"phone:65535", "phone", 65535},
        {"[::1]:7", "::1", 7},
        {"[::1]", "::1", 6666},
        {"fe80::1", "fe80::1", 6666},
        {"", nullptr, 0},
        {":5555", nullptr, 0},
        {"phone:", nullptr, 0},
        {"phone:0", nullptr, 0},
        {"phone:65536", nullptr, 0},
        {"phone:12x", nullptr, 0},
        {"phone:-1", nullptr, 0},
        {"phone:+5", nullptr, 0},
        {"[::1", nullptr, 0},
        {"[::1]x", nullptr, 0},
        {"[]:5", nullptr, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.address);
        char host[64] = "unchanged";
        int port = -1;
        int r = tcp_link_parse_address(c.address, host, sizeof(host), &port);
        if (c.host == nullptr) {
            EXPECT_EQ(r, -1);
        } else {
            ASSERT_EQ(r, 0);
            EXPECT_STREQ(host, c.host);
            EXPECT_EQ(port, c.port);
        }
    }
    // A host name must fit the caller's buffer with its terminator.
    char small[6];
    int port;
    EXPECT_EQ(tcp_link_parse_address("phone:9", small, sizeof(small), &port), 0);
    EXPECT_EQ(tcp_link_parse_address("phones:9", small, sizeof(small), &port), -1);
}

// A receive takes exactly the bytes asked for, across several writes; the
// end of the stream part-way and silence are told apart.
TEST(TcpLinkTest, ReceivesExactly) {
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    ASSERT_EQ(tcp_link_send(fds[0], "abc", 3), 0);
    ASSERT_EQ(tcp_link_send(fds[0], "defg", 4), 0);
    char buf[8] = {};
    ASSERT_EQ(tcp_link_recv(fds[1], buf, 5, 1000), 1);
    EXPECT_EQ(std::string(buf, 5), "abcde");

    errno = 0;
    EXPECT_EQ(tcp_link_recv(fds[1], buf, 3, 50), -1);
    EXPECT_EQ(errno, ETIMEDOUT);

    close(fds[0]);
    EXPECT_EQ(tcp_link_recv(fds[1], buf, 3, 1000), 0);
    close(fds[1]);
}

} // namespace
