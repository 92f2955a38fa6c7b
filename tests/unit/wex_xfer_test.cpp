// Tests of the pipes to the companion app (wex_xfer) on socket pairs: the
// test plays the app connection and the hosts' streams.
#include "wex_xfer.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

namespace {

struct Message {
    uint32_t type = 0;
    uint32_t word = 0;
    std::string payload;
};

bool read_exact(int fd, void *out, size_t size) {
    uint8_t *p = static_cast<uint8_t *>(out);
    while (size > 0) {
        pollfd pfd = {fd, POLLIN, 0};
        if (poll(&pfd, 1, 10000) != 1) return false;
        ssize_t n = read(fd, p, size);
        if (n <= 0) return false;
        p += n;
        size -= (size_t)n;
    }
    return true;
}

// The next message the daemon sent the app on `fd`; false at the end of
// the connection or after 10 s of silence.
bool read_message(int fd, Message *m) {
    uint32_t header[4];
    if (!read_exact(fd, header, sizeof(header)) || ntohl(header[0]) != XFER_MAGIC) return false;
    m->type = ntohl(header[1]);
    m->word = ntohl(header[3]);
    m->payload.assign(ntohl(header[2]), '\0');
    return m->payload.empty() || read_exact(fd, m->payload.data(), m->payload.size());
}

std::string app_message(uint32_t type, uint32_t word, const std::string &payload) {
    uint32_t header[4] = {htonl(XFER_MAGIC), htonl(type), htonl((uint32_t)payload.size()),
                          htonl(word)};
    return std::string(reinterpret_cast<char *>(header), sizeof(header)) + payload;
}

bool write_all(int fd, const std::string &data) {
    return send(fd, data.data(), data.size(), MSG_NOSIGNAL) == (ssize_t)data.size();
}

// A new app connection: the tag, then the daemon's reader owns fds[0].
bool connect_app(int fds[2]) {
    return socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0 &&
           write_all(fds[1], "xfer") && xfer_is_tandrel_socket(fds[0]) == 1;
}

// A pipe opened on an app connection that has since been replaced must not
// write to the new connection: the new app never heard of it, and when the
// old pipe's host breaks off in the middle of a long message, the new
// connection must not be cut with it.
TEST(Xfer, PipeOfAReplacedAppLeavesTheNewConnectionAlone) {
    signal(SIGPIPE, SIG_IGN);
    int a[2], b[2], host[2], second[2];
    ASSERT_TRUE(connect_app(a));
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, host), 0);
    xfer_open_service(host[0], strdup("first"));
    Message open;
    ASSERT_TRUE(read_message(a[1], &open));
    ASSERT_EQ(open.payload, "first");
    // The app accepts the pipe; the host learns its slot.
    ASSERT_TRUE(write_all(a[1], app_message(XFER_TYPE_CONTROL, open.word, "msg-connect")));
    char slot[4];
    ASSERT_TRUE(read_exact(host[1], slot, sizeof(slot)));

    // The app sends the host more than the host's stream holds, and the host
    // does not read: the old app's reader stays busy with it, so the pipe
    // outlives its connection for a while.
    std::thread app_writer([&] {
        (void)write_all(a[1], app_message(XFER_TYPE_DATA, open.word, std::string(4 << 20, 'x')));
    });
    int pending = 0;
    for (int i = 0; i < 500 && pending < 65536; i++) { // bounded: 5 s
        usleep(10000);
        ASSERT_EQ(ioctl(host[1], FIONREAD, &pending), 0);
    }
    ASSERT_GE(pending, 65536);

    // The app reconnects; then the host starts a long message on the old
    // pipe and breaks off.
    ASSERT_TRUE(connect_app(b));
    uint32_t length = htonl(8192);
    ASSERT_TRUE(write_all(host[1], std::string(reinterpret_cast<char *>(&length), 4)));
    ASSERT_TRUE(write_all(host[1], std::string(100, 'h')));
    shutdown(host[1], SHUT_WR);
    // The host reads its stream to the end, which comes once the old pipe is
    // gone (and lets the old app's reader finish).
    char buffer[65536];
    for (int i = 0; i < 10000 && read(host[1], buffer, sizeof(buffer)) > 0; i++) { // bounded
    }
    app_writer.join();

    // The new app's first message is the control message of a new pipe.
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, second), 0);
    xfer_open_service(second[0], strdup("second"));
    Message m;
    ASSERT_TRUE(read_message(b[1], &m));
    EXPECT_EQ(m.type, (uint32_t)XFER_TYPE_CONTROL);
    EXPECT_EQ(m.payload, "second");

    close(a[1]);
    close(b[1]);
    close(host[1]);
    close(second[1]);
}

} // namespace
