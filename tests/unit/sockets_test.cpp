// Tests of the stream sockets (sockets): a local socket on one end of a
// socket pair, paired with a remote socket on a Transport whose packets the
// test takes back from the Transport's write queue; the test runs the event
// loop itself.
#include "sockets.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "services.h"
#include "loop_ticker.h"

namespace {

struct Sent {
    uint32_t command;
    uint32_t arg0;
    uint32_t arg1;
    std::string data;
};

class SocketsTest : public ::testing::Test {
  public:
    void SetUp() override {
        // As in the daemon: a service writing to a stream that has gone gets
        // EPIPE.
        signal(SIGPIPE, SIG_IGN);
        ASSERT_TRUE(ticker_.start());
        t_ = make_transport();
    }

    void TearDown() override {
        for (Transport *t : transports_) {
            // Packets the test did not look at still belong to it.
            transport_forget_for_test(t);
            close(t->pair_fd);
            close(t->thread_fd);
            free(t);
        }
        ticker_.stop();
        fdevent_reset_for_test();
    }

    // A Transport without threads: what send_packet queues is taken back by
    // next_sent.
    Transport *make_transport() {
        Transport *t = static_cast<Transport *>(calloc(1, sizeof(Transport)));
        transport_setup_for_test(t);
        int fds[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        t->pair_fd = fds[0];
        t->thread_fd = fds[1];
        t->serial = const_cast<char *>("test");
        t->connection_state = CS_HOST;
        t->disconnect_watches.next = &t->disconnect_watches;
        t->disconnect_watches.prev = &t->disconnect_watches;
        transports_.push_back(t);
        return t;
    }

    // The next packet sent on `t`, waiting up to `seconds`; command 0 when
    // none came.
    Sent next_sent(Transport *t, double seconds = 5) {
        Sent sent = {};
        apacket *p = transport_take_sent_for_test(t, (int)(seconds * 1000));
        if (p == nullptr) return sent;
        sent = {p->msg.command, p->msg.arg0, p->msg.arg1,
                std::string(reinterpret_cast<char *>(p->data), p->msg.data_length)};
        release_apacket(p);
        return sent;
    }

    bool nothing_sent(Transport *t) { return transport_write_pending(t) == 0; }

    void run_passes(int count) {
        for (int i = 0; i < count; i++)
            (void)fdevent_run_once();
    }

    // A stream whose local socket sits on one end of a socket pair; the test
    // keeps the other end (`service_`). The host's id is 77.
    Socket *open_stream(Transport *t, int sndbuf = 0) {
        int fds[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        if (sndbuf > 0) {
            EXPECT_EQ(setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof(sndbuf)), 0);
            EXPECT_EQ(setsockopt(fds[1], SOL_SOCKET, SO_RCVBUF, &sndbuf, sizeof(sndbuf)), 0);
        }
        Socket *local = create_local_socket(fds[0]);
        Socket *remote = create_remote_socket(77, t);
        EXPECT_NE(local, nullptr);
        EXPECT_NE(remote, nullptr);
        local->owner = t; // as open_service_socket does
        local->peer = remote;
        remote->peer = local;
        local->ops->on_ready(local);
        service_ = fds[1];
        return local;
    }

    // A host "WRTE" of `data` for `s`; returns deliver's result.
    int host_write(Socket *s, const std::string &data) {
        apacket *p = get_apacket();
        p->msg.command = A_WRTE;
        p->msg.arg0 = 77;
        p->msg.arg1 = s->id;
        p->msg.data_length = (uint32_t)data.size();
        memcpy(p->data, data.data(), data.size());
        p->fill_len = p->msg.data_length;
        return s->ops->deliver(s, p);
    }

    std::string read_service(size_t want) {
        std::string out;
        char buffer[8192];
        double deadline = loop_now_seconds() + 10;
        while (out.size() < want && loop_now_seconds() < deadline) {
            pollfd pfd = {service_, POLLIN, 0};
            if (poll(&pfd, 1, 100) != 1) continue;
            ssize_t n = read(service_, buffer, sizeof(buffer));
            if (n <= 0) break;
            out.append(buffer, (size_t)n);
        }
        return out;
    }

  protected:
    LoopTicker ticker_;
    Transport *t_ = nullptr;
    std::vector<Transport *> transports_;
    int service_ = -1;
};

TEST_F(SocketsTest, IdsCountUpAndAreNeverReused) {
    Socket *a = open_stream(t_);
    int a_service = service_;
    Socket *b = open_stream(t_);
    uint32_t a_id = a->id, b_id = b->id;
    EXPECT_GE(a_id, 1u);
    EXPECT_EQ(b_id, a_id + 1);
    EXPECT_EQ(find_socket(a_id), a);
    EXPECT_EQ(find_socket(b_id), b);

    a->ops->on_close(a);
    EXPECT_EQ(find_socket(a_id), nullptr);
    Socket *c = open_stream(t_);
    EXPECT_EQ(c->id, b_id + 1);
    EXPECT_EQ(find_socket(0), nullptr);

    close_transport_sockets(t_);
    EXPECT_EQ(socket_list_count_for_test(), 0);
    close(a_service);
}

// Reads from the service go out as one "WRTE" at a time; the next waits for
// the host's "OKAY". 4097 bytes make a full packet and then a 1-byte packet.
TEST_F(SocketsTest, OnePacketInFlightFromTheDevice) {
    Socket *s = open_stream(t_);
    uint32_t id = s->id;
    for (size_t size : {size_t(1), size_t(4095), size_t(4096), size_t(4097)}) {
        SCOPED_TRACE(size);
        std::string data(size, 'x');
        for (size_t i = 0; i < size; i++)
            data[i] = (char)('a' + i % 26);
        ASSERT_EQ(write(service_, data.data(), data.size()), (ssize_t)data.size());

        std::string received;
        while (received.size() < size) {
            ASSERT_TRUE(loop_run_until([&] { return !nothing_sent(t_); }));
            Sent w = next_sent(t_);
            ASSERT_EQ(w.command, A_WRTE);
            EXPECT_EQ(w.arg0, id);
            EXPECT_EQ(w.arg1, 77u);
            EXPECT_LE(w.data.size(), (size_t)MAX_PAYLOAD);
            received += w.data;
            // Without the "OKAY" nothing more is sent.
            run_passes(3);
            EXPECT_TRUE(nothing_sent(t_));
            s->ops->on_ready(s);
        }
        EXPECT_EQ(received, data);
    }
    s->ops->on_close(s);
    Sent c = next_sent(t_);
    EXPECT_EQ(c.command, A_CLSE);
    close(service_);
}

// A host "WRTE" that the descriptor takes at once is answered by the caller
// (result 0); one that has to wait is queued and acknowledged by the remote
// socket once written.
TEST_F(SocketsTest, HostWriteThatMustWaitIsAcknowledgedAfterDraining) {
    Socket *s = open_stream(t_, 4096);
    uint32_t id = s->id;
    EXPECT_EQ(host_write(s, "hi"), 0);
    EXPECT_EQ(read_service(2), "hi");
    EXPECT_EQ(host_write(s, ""), 0);

    std::string chunk(MAX_PAYLOAD, 'q');
    std::string written;
    int result = 0;
    for (int i = 0; i < 512 && result == 0; i++) {
        result = host_write(s, chunk);
        written += chunk;
    }
    ASSERT_EQ(result, 1);
    // Later data queues behind it.
    EXPECT_EQ(host_write(s, "tail"), 1);
    written += "tail";
    EXPECT_TRUE(nothing_sent(t_));

    std::string drained;
    ASSERT_TRUE(loop_run_until([&] {
        char buffer[65536];
        ssize_t n = read(service_, buffer, sizeof(buffer));
        if (n > 0) drained.append(buffer, (size_t)n);
        return !nothing_sent(t_);
    }));
    Sent okay = next_sent(t_);
    EXPECT_EQ(okay.command, A_OKAY);
    EXPECT_EQ(okay.arg0, id);
    EXPECT_EQ(okay.arg1, 77u);
    drained += read_service(written.size() - drained.size());
    EXPECT_EQ(drained, written);

    s->ops->on_close(s);
    close(service_);
}

// A host "CLSE" while output is queued: "CLSE" with arg0 0 goes back at
// once, the id stops resolving, the queue still drains, then the socket and
// its descriptor go.
TEST_F(SocketsTest, CloseWithQueuedOutputDrainsFirst) {
    Socket *s = open_stream(t_, 4096);
    uint32_t id = s->id;
    std::string written;
    int result = 0;
    for (int i = 0; i < 512 && result == 0; i++) {
        result = host_write(s, std::string(MAX_PAYLOAD, (char)('A' + i % 26)));
        written += std::string(MAX_PAYLOAD, (char)('A' + i % 26));
    }
    ASSERT_EQ(result, 1);

    s->ops->on_close(s);
    Sent c = next_sent(t_);
    EXPECT_EQ(c.command, A_CLSE);
    EXPECT_EQ(c.arg0, 0u);
    EXPECT_EQ(c.arg1, 77u);
    EXPECT_EQ(find_socket(id), nullptr);
    EXPECT_EQ(closing_list_count_for_test(), 1);

    std::string drained;
    ASSERT_TRUE(loop_run_until([&] {
        char buffer[65536];
        ssize_t n = read(service_, buffer, sizeof(buffer));
        if (n > 0) drained.append(buffer, (size_t)n);
        return closing_list_count_for_test() == 0;
    }));
    drained += read_service(written.size() - drained.size());
    EXPECT_EQ(drained, written);
    char byte;
    EXPECT_EQ(read(service_, &byte, 1), 0); // the descriptor was closed
    EXPECT_TRUE(nothing_sent(t_));
    close(service_);
}

// A host that keeps writing without waiting for "OKAY" may queue at most
// STREAM_PENDING_MAX packets on a stream whose service does not read; the
// next one ends the stream at once, its queue dropped, and the host gets
// "CLSE".
TEST_F(SocketsTest, HostIgnoringTheWindowLosesTheStream) {
    Socket *s = open_stream(t_, 4096);
    uint32_t id = s->id;
    std::vector<int> results;
    for (int i = 0; i < 512 && find_socket(id) != nullptr; i++)
        results.push_back(host_write(s, std::string(MAX_PAYLOAD, 'w')));

    ASSERT_EQ(find_socket(id), nullptr);
    EXPECT_EQ(results.back(), -1);
    EXPECT_EQ(std::count(results.begin(), results.end(), 1), STREAM_PENDING_MAX);
    EXPECT_EQ(closing_list_count_for_test(), 0);
    Sent c = next_sent(t_);
    EXPECT_EQ(c.command, A_CLSE);
    EXPECT_EQ(c.arg0, 0u);
    EXPECT_EQ(c.arg1, 77u);
    EXPECT_TRUE(nothing_sent(t_));
    close(service_);
}

// A stream still draining its queue when its Transport goes is freed with
// it: the service, which never read, sees the end of the stream.
TEST_F(SocketsTest, ClosingStreamsGoWithTheirTransport) {
    Transport *other = make_transport();
    Socket *mine = open_stream(t_, 4096);
    int mine_service = service_;
    Socket *theirs = open_stream(other, 4096);
    int theirs_service = service_;
    for (Socket *s : {mine, theirs}) {
        int result = 0;
        for (int i = 0; i < 512 && result == 0; i++)
            result = host_write(s, std::string(MAX_PAYLOAD, 'c'));
        ASSERT_EQ(result, 1);
        s->ops->on_close(s);
    }
    ASSERT_EQ(closing_list_count_for_test(), 2);

    close_transport_sockets(t_);
    EXPECT_EQ(closing_list_count_for_test(), 1);
    service_ = mine_service;
    std::string drained = read_service(1 << 20);
    EXPECT_GT(drained.size(), 0u);
    EXPECT_EQ(drained, std::string(drained.size(), 'c'));
    char byte;
    EXPECT_EQ(recv(mine_service, &byte, 1, MSG_DONTWAIT), 0);

    close_transport_sockets(other);
    EXPECT_EQ(closing_list_count_for_test(), 0);
    close(mine_service);
    close(theirs_service);
}

// End of stream on the descriptor closes the stream: the host gets "CLSE"
// with arg0 0 after the last data.
TEST_F(SocketsTest, EndOfStreamSendsCloseAfterTheData) {
    Socket *s = open_stream(t_);
    uint32_t id = s->id;
    ASSERT_EQ(write(service_, "bye", 3), 3);
    close(service_);
    ASSERT_TRUE(loop_run_until([&] { return find_socket(id) == nullptr; }));
    Sent w = next_sent(t_);
    EXPECT_EQ(w.command, A_WRTE);
    EXPECT_EQ(w.data, "bye");
    Sent c = next_sent(t_);
    EXPECT_EQ(c.command, A_CLSE);
    EXPECT_EQ(c.arg0, 0u);
    EXPECT_EQ(c.arg1, 77u);
}

// While the host holds a packet, what the descriptor still has (data, its
// end, or both) waits for the host's "OKAY": the stream never closes before
// the host has taken its last packet, and a host "CLSE" meanwhile drops what
// was waiting.
TEST_F(SocketsTest, WhatFollowsAnUnacknowledgedPacketWaitsForItsOkay) {
    struct Case {
        const char *name;
        size_t written;         // bytes the service writes before it closes
        bool host_closes;       // the host sends "CLSE" instead of "OKAY"
        const char *after_okay; // commands sent after the "OKAY": W = WRTE, C = CLSE
    };
    const Case cases[] = {
        {"data and end", MAX_PAYLOAD + 5, false, "WC"},
        {"end alone", MAX_PAYLOAD, false, "C"},
        {"host closes", 2 * MAX_PAYLOAD, true, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Socket *s = open_stream(t_);
        uint32_t id = s->id;
        std::string data(c.written, 'z');
        ASSERT_EQ(write(service_, data.data(), data.size()), (ssize_t)data.size());
        close(service_);
        ASSERT_TRUE(loop_run_until([&] { return !nothing_sent(t_); }));
        Sent first = next_sent(t_);
        EXPECT_EQ(first.command, A_WRTE);
        EXPECT_EQ(first.data.size(), (size_t)MAX_PAYLOAD);
        run_passes(5);
        EXPECT_TRUE(nothing_sent(t_));
        ASSERT_NE(find_socket(id), nullptr);

        if (c.host_closes) {
            s->ops->on_close(s);
            Sent close_sent = next_sent(t_);
            EXPECT_EQ(close_sent.command, A_CLSE);
            EXPECT_EQ(close_sent.arg0, 0u);
            EXPECT_EQ(find_socket(id), nullptr);
            run_passes(3);
            EXPECT_TRUE(nothing_sent(t_));
            continue;
        }
        s->ops->on_ready(s);
        std::string commands;
        std::string rest;
        while (!nothing_sent(t_)) {
            Sent next = next_sent(t_);
            commands += next.command == A_WRTE ? 'W' : next.command == A_CLSE ? 'C' : '?';
            rest += next.data;
        }
        EXPECT_EQ(commands, c.after_okay);
        EXPECT_EQ(first.data + rest, data);
        EXPECT_EQ(find_socket(id), nullptr);
    }
}

// Going offline closes the local ends without sending anything; a stopped
// Transport's streams are closed by close_transport_sockets, which leaves the
// streams of other Transports alone.
TEST_F(SocketsTest, TransportLossClosesOnlyItsStreams) {
    Transport *other = make_transport();
    Socket *a = open_stream(t_);
    int a_service = service_;
    Socket *b = open_stream(other);
    int b_service = service_;
    uint32_t a_id = a->id, b_id = b->id;

    run_disconnect_watches(t_);
    EXPECT_EQ(find_socket(a_id), nullptr);
    EXPECT_TRUE(nothing_sent(t_));
    char byte;
    EXPECT_EQ(read(a_service, &byte, 1), 0);

    Socket *c = open_stream(t_);
    int c_service = service_;
    uint32_t c_id = c->id;
    close_transport_sockets(t_);
    EXPECT_EQ(find_socket(c_id), nullptr);
    EXPECT_EQ(next_sent(t_).command, A_CLSE);
    EXPECT_EQ(read(c_service, &byte, 1), 0);
    EXPECT_EQ(find_socket(b_id), b);
    EXPECT_TRUE(nothing_sent(other));
    EXPECT_EQ(t_->disconnect_watches.next, &t_->disconnect_watches);

    b->ops->on_close(b);
    close(a_service);
    close(b_service);
    close(c_service);
}

// The mode-change services end the daemon with status 1 when their stream
// closes; "root:" does so only when the daemon is not root.
TEST_F(SocketsTest, ModeStreamsCarryTheExitMark) {
    ASSERT_EQ(getuid(), 0u) << "the root: case needs uid 0";
    Socket *root = open_service_socket("root:", t_);
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(root->exit_daemon_on_close, 0);
    root->ops->on_close(root);

    Socket *tcpip = open_service_socket("tcpip:abc", t_);
    ASSERT_NE(tcpip, nullptr);
    EXPECT_EQ(tcpip->exit_daemon_on_close, 1);
    EXPECT_EXIT(tcpip->ops->on_close(tcpip), ::testing::ExitedWithCode(1), "");
}

// A shell stream closes after its last output once the shell has exited,
// even while a child that ignores the hang-up keeps the terminal open.
TEST_F(SocketsTest, ShellStreamClosesWhenTheShellExits) {
    fdevent_subproc_setup();
    services_set_shell_for_test("/bin/sh");
    Socket *s = open_service_socket("shell:(trap '' HUP; exec sleep 20) & echo pid=$!", t_);
    services_set_shell_for_test(nullptr);
    ASSERT_NE(s, nullptr);
    uint32_t id = s->id;
    Socket *remote = create_remote_socket(77, t_);
    s->peer = remote;
    remote->peer = s;
    s->ops->on_ready(s);

    std::string output;
    bool closed = false;
    ASSERT_TRUE(loop_run_until([&] {
        while (!nothing_sent(t_)) {
            Sent p = next_sent(t_);
            if (p.command == A_WRTE) {
                output += p.data;
                if (find_socket(id) != nullptr) s->ops->on_ready(s);
            } else {
                EXPECT_EQ(p.command, A_CLSE);
                EXPECT_EQ(p.arg0, 0u);
                closed = true;
            }
        }
        return closed;
    }));
    EXPECT_EQ(find_socket(id), nullptr);
    ASSERT_EQ(output.rfind("pid=", 0), 0u) << output;
    pid_t child = atoi(output.c_str() + 4);
    ASSERT_GT(child, 0);
    EXPECT_EQ(kill(child, SIGKILL), 0); // it was still holding the terminal
}

} // namespace
