// End-to-end tests of the framework channel on an emulated phone: commands
// from host streams through "send_to_framework:" to the framework stand-in
// and back, the stand-in's rules, and the daemon's handling of malformed,
// late and replaced framework connections. Tests that need exact control of
// the framework's side stop the stand-in and play the framework themselves on
// the phone's "zoro" socket.
#include <gtest/gtest.h>

#include <errno.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "phone.h"
#include "usb_host.h"

namespace {

constexpr char kFail[] = "FAIL, send msg to framework failed";

CommandResult wex_usb(const Phone &phone, const std::vector<std::string> &args) {
    std::vector<std::string> argv = {WEX_BIN, "-u", phone.info("usb"), "--identity",
                                     phone.info("identity_key")};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_command(argv);
}

// A client of the phone's "zoro" socket, connected from the machine.
int connect_zoro(const Phone &phone) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    snprintf(address.sun_path, sizeof(address.sun_path), "%s/run/socket/zoro",
             phone.state().c_str());
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Reads exactly `n` bytes within `timeout_ms`; false on end, error or time-out.
bool read_exact(int fd, std::string *out, size_t n, int timeout_ms = kPacketWaitMs) {
    out->clear();
    while (out->size() < n) {
        pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, timeout_ms) != 1) return false;
        char buf[4096];
        size_t want = n - out->size() < sizeof(buf) ? n - out->size() : sizeof(buf);
        ssize_t r = read(fd, buf, want);
        if (r <= 0) return false;
        out->append(buf, (size_t)r);
    }
    return true;
}

// True when the peer closes `fd` within `timeout_ms` (anything it sends
// first is skipped).
bool wait_for_eof(int fd, int timeout_ms = kPacketWaitMs) {
    for (int i = 0; i < 1000; i++) {
        pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, timeout_ms) != 1) return false;
        char buf[4096];
        ssize_t r = read(fd, buf, sizeof(buf));
        if (r == 0) return true;
        if (r < 0) return errno == ECONNRESET;
    }
    return false;
}

// The test playing the framework.
class FakeFramework {
  public:
    explicit FakeFramework(const Phone &phone) : fd_(connect_zoro(phone)) {
        EXPECT_GE(fd_, 0) << strerror(errno);
        EXPECT_TRUE(send("test"));
    }
    ~FakeFramework() {
        if (fd_ >= 0) close(fd_);
    }
    int fd() const { return fd_; }
    bool send(const std::string &bytes) {
        return fd_ >= 0 && write(fd_, bytes.data(), bytes.size()) == (ssize_t)bytes.size();
    }
    // Reads one command; returns its identifier field (4 characters) and
    // puts the text in `*text`, or "" on failure.
    std::string next_command(std::string *text) {
        std::string head;
        if (!read_exact(fd_, &head, 8)) return "";
        unsigned length = 0;
        if (sscanf(head.c_str() + 4, "%4x", &length) != 1) return "";
        if (!read_exact(fd_, text, length)) return "";
        return head.substr(0, 4);
    }

  private:
    int fd_;
};

// One framework message with fields given as text, so tests can send
// upper-case, malformed or out-of-range fields.
std::string message(const std::string &id, const std::string &type, const std::string &length,
                    const std::string &body) {
    return id + type + length + body;
}

std::string length8(size_t n) {
    char text[9];
    snprintf(text, sizeof(text), "%08zx", n);
    return text;
}

// A host stream on the phone's USB link, opened and then read separately, so
// the test can act as the framework in between.
class HostStream {
  public:
    HostStream(const Phone &phone, const std::string &service, uint32_t id = 1) : id_(id) {
        conn_ = usb_connect(phone);
        if (conn_ == nullptr) return;
        EXPECT_TRUE(send_text(conn_, A_OPEN, id_, 0, service + '\0'));
        wex_packet p;
        for (int i = 0; i < 100 && next_packet(conn_, &p); i++) {
            if (p.msg.arg1 != id_) continue;
            if (p.msg.command == A_OKAY) remote_ = p.msg.arg0;
            opened_ = p.msg.command == A_OKAY;
            break;
        }
        EXPECT_TRUE(opened_) << service;
    }
    ~HostStream() { wex_close(conn_); }
    // Reads what the phone writes until it closes the stream, or until
    // `timeout_ms` passes without a packet; `*closed` tells which.
    std::string collect(bool *closed, int timeout_ms = kPacketWaitMs) {
        *closed = false;
        std::string out;
        wex_packet p;
        for (int i = 0; opened_ && i < 1000; i++) {
            if (wex_recv(conn_, &p, timeout_ms) != 1) break;
            if (p.msg.arg1 != id_) continue;
            if (p.msg.command == A_WRTE) {
                out += payload(p);
                EXPECT_TRUE(send_text(conn_, A_OKAY, id_, remote_, ""));
            }
            if (p.msg.command == A_CLSE) {
                *closed = true;
                break;
            }
        }
        return out;
    }

  private:
    wex_conn *conn_ = nullptr;
    uint32_t id_;
    uint32_t remote_ = 0;
    bool opened_ = false;
};

class FrameworkTest : public PhoneTest {
  protected:
    void SetUp() override {
        PhoneTest::SetUp();
        if (IsSkipped()) return;
        ASSERT_TRUE(phone.start());
        ASSERT_TRUE(phone.wait_for_logcat("connect wexd socket"));
    }
    // Stops the stand-in and waits until the daemon has let its connection
    // go, so the test's own client becomes the framework.
    void stop_simulator() {
        ASSERT_EQ(phone.emu({"framework", phone.state(), "stop"}).status, 0);
        ASSERT_TRUE(
            wait_until([&] { return phone.getprop("zoro.framework_channel.ready") == "0"; }));
    }
    // Connects a fake framework and waits until the daemon has recorded it.
    void adopt(FakeFramework &fake, int connections_before) {
        ASSERT_GE(fake.fd(), 0);
        ASSERT_TRUE(phone.wait_for_logcat("connect wexd socket", connections_before + 1));
    }
};

TEST_F(FrameworkTest, StandInAnswersByRule) {
    ASSERT_TRUE(phone.setprop("emu.framework.restore", "NO"));
    const std::string max(1024, 'x');
    struct Case {
        std::string text;
        std::string answer;
    } cases[] = {
        {"hello world", "hello world"},
        {max, max},
        {max + "y", kFail},
        {"", kFail},
        // The refusal reaches the restore confirmation, which answers the
        // waiting stream as refused.
        {"restore:START", "_###WEX_BREAK##_"},
    };
    for (const Case &c : cases) {
        bool closed = false;
        HostStream stream(phone, "send_to_framework:" + c.text);
        EXPECT_EQ(stream.collect(&closed), c.answer) << c.text.size() << " bytes";
        EXPECT_TRUE(closed);
    }
    EXPECT_TRUE(phone.wait_for_logcat("framework: command id 0001 length 11: hello world"));
    EXPECT_TRUE(phone.wait_for_logcat("command too long, len = 1025"));
    EXPECT_TRUE(phone.wait_for_logcat("command too long, len = 0"));
    // wex prints the answer as it came.
    CommandResult r = wex_usb(phone, {"framework", "ping", "pong"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "ping pong");
}

TEST_F(FrameworkTest, StandInRebootsAndSendsRawMessages) {
    // A raw local message of subtype 3 "DISABLE": this phone has no remote
    // control, so the daemon ends the connection and the stand-in
    // reconnects.
    CommandResult raw = phone.emu({"framework", phone.state(), "send"},
                                  message("0000", "0001", "0000000b", "0003DISABLE"));
    ASSERT_EQ(raw.status, 0) << raw.err;
    EXPECT_TRUE(phone.wait_for_logcat("call wex_remote_ctrl_disable stub"));
    EXPECT_TRUE(phone.wait_for_logcat("connect wexd socket", 2));
    EXPECT_EQ(phone.info("framework"), "running");

    CommandResult r = wex_usb(phone, {"framework", "ota:REBOOT"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(wait_until([&] { return read_file(phone.state() + "/run/reboots") == "ota\n"; }));
}

TEST_F(FrameworkTest, MalformedAndOddMessages) {
    stop_simulator();
    FakeFramework fake(phone);
    adopt(fake, 1);
    struct Case {
        const char *what;
        // The message, given the identifier field of the waiting command.
        std::string (*make)(const std::string &id);
        std::string answer;
        bool connection_ends;
    } cases[] = {
        {"reply of length 0",
         [](const std::string &id) { return message(id, "0000", "00000000", ""); }, "", false},
        {"upper-case hex",
         [](const std::string &id) { return message(id, "0000", "0000000A", "0123456789"); },
         "0123456789", false},
        {"local subtype 9",
         [](const std::string &id) { return message(id, "0001", "00000006", "0009hi"); }, "",
         false},
        {"length ffffffff",
         [](const std::string &id) { return message(id, "0000", "ffffffff", ""); }, "", true},
        {"local subtype 3 DISABLE",
         [](const std::string &id) { return message(id, "0001", "0000000b", "0003DISABLE"); }, "",
         true},
        {"local message shorter than its subtype",
         [](const std::string &id) { return message(id, "0001", "00000003", "000"); }, "", true},
        {"local message longer than the bound",
         [](const std::string &id) { return message(id, "0001", "7fffffff", "0009"); }, "", true},
        {"unknown type", [](const std::string &id) { return message(id, "0007", "00000000", ""); },
         "", true},
        {"undecodable identifier",
         [](const std::string &) { return message("00g1", "0000", "00000000", ""); }, "", true},
    };
    int connections = 1;
    std::unique_ptr<FakeFramework> current;
    FakeFramework *f = &fake;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        HostStream stream(phone, "send_to_framework:question");
        std::string text;
        std::string id = f->next_command(&text);
        ASSERT_EQ(text, "question");
        ASSERT_TRUE(f->send(c.make(id)));
        bool closed = false;
        EXPECT_EQ(stream.collect(&closed), c.answer);
        EXPECT_TRUE(closed);
        if (c.connection_ends) {
            EXPECT_TRUE(wait_for_eof(f->fd()));
            EXPECT_TRUE(
                wait_until([&] { return phone.getprop("zoro.framework_channel.ready") == "0"; }));
            current = std::make_unique<FakeFramework>(phone);
            f = current.get();
            adopt(*f, ++connections);
        }
    }
    // The connection that stayed serves the next command.
    HostStream stream(phone, "send_to_framework:still there");
    std::string text;
    std::string id = f->next_command(&text);
    ASSERT_TRUE(f->send(message(id, "0000", length8(2), "ok")));
    bool closed = false;
    EXPECT_EQ(stream.collect(&closed), "ok");
    EXPECT_TRUE(phone.wait_for_logcat("unknow framework local msg type:9"));
    EXPECT_TRUE(phone.wait_for_logcat("unknow framework msg type (7) !"));
}

TEST_F(FrameworkTest, AnswersReachOnlyTheStreamTheyName) {
    stop_simulator();
    FakeFramework fake(phone);
    adopt(fake, 1);
    std::string text;

    // A message with identifier 0000, or one no stream waits under, closes
    // nothing: the waiting stream still gets its own answer afterwards.
    std::string first_id;
    bool closed = false;
    {
        HostStream first(phone, "send_to_framework:first");
        first_id = fake.next_command(&text);
        ASSERT_TRUE(fake.send(message("0000", "0000", length8(5), "stray")));
        ASSERT_TRUE(fake.send(message("7777", "0000", length8(5), "stray")));
        ASSERT_TRUE(fake.send(message(first_id, "0000", length8(3), "one")));
        EXPECT_EQ(first.collect(&closed), "one");
        EXPECT_TRUE(closed);
    }

    // The first stream is gone; a new stream takes its place (and, likely,
    // its descriptor number). A late second answer for the first stream
    // must not reach it.
    HostStream second(phone, "send_to_framework:second");
    std::string second_id = fake.next_command(&text);
    ASSERT_EQ(text, "second");
    EXPECT_NE(second_id, first_id);
    ASSERT_TRUE(fake.send(message(first_id, "0000", length8(4), "late")));
    ASSERT_TRUE(fake.send(message(second_id, "0000", length8(3), "two")));
    EXPECT_EQ(second.collect(&closed), "two");
    EXPECT_TRUE(closed);
}

TEST_F(FrameworkTest, SecondClientReplacesTheFirst) {
    stop_simulator();
    FakeFramework first(phone);
    adopt(first, 1);
    FakeFramework second(phone);
    adopt(second, 2);
    EXPECT_TRUE(wait_for_eof(first.fd()));
    // The stand-in's connection ended the same way before.
    ASSERT_TRUE(phone.wait_for_logcat("get framework message id faild!", 2));
    // Commands reach the second client, and the first connection's reader,
    // which has ended meanwhile, left the channel ready.
    HostStream stream(phone, "send_to_framework:to second");
    std::string text;
    std::string id = second.next_command(&text);
    EXPECT_EQ(text, "to second");
    ASSERT_TRUE(second.send(message(id, "0000", length8(2), "ok")));
    bool closed = false;
    EXPECT_EQ(stream.collect(&closed), "ok");
    EXPECT_EQ(phone.getprop("zoro.framework_channel.ready"), "1");
}

TEST_F(FrameworkTest, StreamsWaitingOnAnEndedConnectionAreClosed) {
    stop_simulator();
    auto fake = std::make_unique<FakeFramework>(phone);
    adopt(*fake, 1);
    HostStream stream(phone, "send_to_framework:never answered");
    std::string text;
    ASSERT_NE(fake->next_command(&text), "");
    fake.reset();
    bool closed = false;
    EXPECT_EQ(stream.collect(&closed), "");
    EXPECT_TRUE(closed);
}

TEST_F(FrameworkTest, HostThatStopsReadingLosesOnlyItsOwnAnswer) {
    stop_simulator();
    FakeFramework fake(phone);
    adopt(fake, 1);
    wex_conn *c = usb_connect(phone);
    ASSERT_NE(c, nullptr);
    // Stream 1 never acknowledges what it gets; stream 2 does.
    std::string text;
    ASSERT_TRUE(send_text(c, A_OPEN, 1, 0, std::string("send_to_framework:stuck") + '\0'));
    std::string stuck_id = fake.next_command(&text);
    ASSERT_EQ(text, "stuck");
    ASSERT_TRUE(send_text(c, A_OPEN, 2, 0, std::string("send_to_framework:fine") + '\0'));
    std::string fine_id = fake.next_command(&text);
    ASSERT_EQ(text, "fine");
    // An answer far larger than the stream's buffers, then the other one.
    const std::string big(4 << 20, 'b');
    std::thread writer([&] {
        (void)fake.send(message(stuck_id, "0000", length8(big.size()), big));
        (void)fake.send(message(fine_id, "0000", length8(4), "fine"));
    });
    std::string fine;
    bool fine_closed = false;
    uint32_t fine_remote = 0;
    wex_packet p;
    for (int i = 0; i < 5000 && !fine_closed; i++) {
        if (wex_recv(c, &p, 30000) != 1) break;
        if (p.msg.arg1 != 2) continue;
        if (p.msg.command == A_OKAY) fine_remote = p.msg.arg0;
        if (p.msg.command == A_WRTE) {
            fine += payload(p);
            ASSERT_TRUE(send_text(c, A_OKAY, 2, fine_remote, ""));
        }
        fine_closed = p.msg.command == A_CLSE;
    }
    writer.join();
    EXPECT_EQ(fine, "fine");
    EXPECT_TRUE(fine_closed);
    EXPECT_TRUE(phone.wait_for_logcat("write data to pc failed"));
    wex_close(c);
}

TEST_F(FrameworkTest, ClientWithoutTagDoesNotStallTheDaemon) {
    int silent = connect_zoro(phone);
    ASSERT_GE(silent, 0);
    int short_tag = connect_zoro(phone);
    ASSERT_GE(short_tag, 0);
    ASSERT_EQ(write(short_tag, "ab", 2), 2);
    // The daemon serves the host meanwhile.
    CommandResult r = wex_usb(phone, {"--timeout", "5", "version"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "9\n");
    // Both clients are dropped once the tag wait is over; the stand-in
    // stays the framework.
    EXPECT_TRUE(wait_for_eof(silent));
    EXPECT_TRUE(wait_for_eof(short_tag));
    close(silent);
    close(short_tag);
    EXPECT_EQ(wex_usb(phone, {"framework", "still"}).out, "still");
}

TEST_F(FrameworkTest, ChildrenDoNotInheritTheListeningSocket) {
    CommandResult r = wex_usb(phone, {"shell", "ls -l /proc/$$/fd"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("/dev/pts/"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("socket:"), std::string::npos) << r.out;
}

} // namespace
