// The framework channel's command path, on socket pairs: the refusals that
// answer the host stream at once (restore mode, no framework, bad lengths,
// too many waiting streams), and the exact bytes of a command.
#include <gtest/gtest.h>

#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "wex_utils.h"
#include "zoro_framework.h"

namespace {

constexpr char kFail[] = "FAIL, send msg to framework failed";

// Everything readable on `fd` until its peer closes it (bounded wait);
// `*closed` tells whether it did.
std::string drain(int fd, bool *closed) {
    std::string out;
    *closed = false;
    for (int i = 0; i < 100; i++) {
        pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, 5000) != 1) break;
        char buf[4096];
        ssize_t n = read(fd, buf, sizeof(buf));
        if (n <= 0) {
            *closed = n == 0;
            break;
        }
        out.append(buf, (size_t)n);
    }
    return out;
}

// Whatever is readable on `fd` right now.
std::string available(int fd) {
    std::string out;
    pollfd p = {fd, POLLIN, 0};
    while (poll(&p, 1, 0) == 1) {
        char buf[4096];
        ssize_t n = read(fd, buf, sizeof(buf));
        if (n <= 0) break;
        out.append(buf, (size_t)n);
    }
    return out;
}

class FrameworkCommandTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char dir[] = "/tmp/zoro_framework_test.XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        dir_ = dir;
        setenv("ZORO_PROPERTY_DIR", dir, 1);
        set_restore_mode(0);
    }
    void TearDown() override {
        set_restore_mode(0);
        (void)unlink_recursive(dir_.c_str());
    }
    // A host stream: [0] the channel's end, [1] the host's.
    void stream(int fds[2]) { ASSERT_EQ(make_socket_pair(fds), 0); }
    // A framework connection the channel writes to; returns the
    // framework's end.
    int connect_framework() {
        int fds[2];
        EXPECT_EQ(make_socket_pair(fds), 0);
        zoro_framework_adopt_for_test(fds[0]);
        return fds[1];
    }
    std::string dir_;
};

TEST_F(FrameworkCommandTest, RefusalsAnswerAndCloseTheStream) {
    // No framework yet.
    int s[2];
    stream(s);
    EXPECT_EQ(send_command_to_framework(s[0], "x", 1), -1);
    bool closed = false;
    EXPECT_EQ(drain(s[1], &closed), kFail);
    EXPECT_TRUE(closed);
    close(s[1]);

    int framework = connect_framework();
    const std::string max(1024, 'c');
    struct Case {
        const char *what;
        bool restore_mode;
        std::string command;
        int len;
        const char *answer;
    } cases[] = {
        {"empty", false, "", 0, kFail},
        {"1025 bytes", false, max + "c", 1025, kFail},
        {"negative length", false, "x", -1, kFail},
        {"restore mode", true, "x", 1, "FAIL, restore mode can't send msg to framework"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        set_restore_mode(c.restore_mode ? 1 : 0);
        stream(s);
        EXPECT_EQ(send_command_to_framework(s[0], c.command.c_str(), c.len), -1);
        EXPECT_EQ(drain(s[1], &closed), c.answer);
        EXPECT_TRUE(closed);
        close(s[1]);
        EXPECT_EQ(available(framework), "");
    }
    set_restore_mode(0);
    EXPECT_EQ(zoro_framework_waiting_count(), 0);
    close(framework);
}

TEST_F(FrameworkCommandTest, CommandBytesAndIdentifiers) {
    int framework = connect_framework();
    // With no waiting stream the identifier is 0.
    EXPECT_GE(send_command_to_framework(0, "wireless_discovery:", 19), 0);
    EXPECT_EQ(available(framework), "00000013wireless_discovery:");

    // Waiting streams get distinct non-zero identifiers in lower-case hex;
    // the longest command goes out whole.
    const std::string max(1024, 'm');
    int a[2], b[2];
    stream(a);
    stream(b);
    EXPECT_GE(send_command_to_framework(a[0], "hello", 5), 0);
    EXPECT_GE(send_command_to_framework(b[0], max.c_str(), 1024), 0);
    std::string sent = available(framework);
    ASSERT_EQ(sent.size(), 8 + 5 + 8 + 1024u);
    EXPECT_EQ(sent.substr(4, 9), "0005hello");
    EXPECT_EQ(sent.substr(17, 4), "0400");
    EXPECT_EQ(sent.substr(21), max);
    std::string first = sent.substr(0, 4), second = sent.substr(13, 4);
    EXPECT_NE(first, "0000");
    EXPECT_NE(first, second);
    EXPECT_EQ(first.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(zoro_framework_waiting_count(), 2);
    close(a[1]);
    close(b[1]);
    close(framework);
}

TEST_F(FrameworkCommandTest, WaitingStreamsAreBounded) {
    int framework = connect_framework();
    std::vector<int> hosts;
    for (int i = 0; i < ZORO_FRAMEWORK_WAITING_MAX; i++) {
        int s[2];
        stream(s);
        ASSERT_GE(send_command_to_framework(s[0], "wait", 4), 0) << i;
        hosts.push_back(s[1]);
        (void)available(framework);
    }
    // One more is refused at once...
    int s[2];
    stream(s);
    EXPECT_EQ(send_command_to_framework(s[0], "wait", 4), -1);
    bool closed = false;
    EXPECT_EQ(drain(s[1], &closed), kFail);
    close(s[1]);
    // ...until a host that gave up frees its place.
    close(hosts.back());
    hosts.pop_back();
    stream(s);
    EXPECT_GE(send_command_to_framework(s[0], "wait", 4), 0);
    hosts.push_back(s[1]);
    EXPECT_EQ(zoro_framework_waiting_count(), ZORO_FRAMEWORK_WAITING_MAX);
    for (int fd : hosts)
        close(fd);
    close(framework);
}

} // namespace
