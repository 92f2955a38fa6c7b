// A hostile or careless host on the link, on an emulated phone, over the USB
// link and TCP: a host that stops reading while hundreds of streams send,
// stream commands aimed at another host's stream, a host that ignores the
// window, a flood of "CNXN" from another connection during a handshake, a
// second "CNXN" on a connection that is online, "SYNC" sent by a host, and
// USB transfers shorter than announced.
#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "hostkeys.h"
#include "phone.h"
#include "usb_host.h"
#include "usb_link.h"

namespace {

enum class Link { usb, tcp };

const char *link_name(Link link) {
    return link == Link::usb ? "usb" : "tcp";
}

// Runs `body` with the calling thread in the PC's network namespace, so that
// sockets it creates belong there (and stay there afterwards).
template <typename F> bool in_pc_namespace(const Phone &phone, F body) {
    int pc = open(("/run/netns/" + phone.info("pc_netns")).c_str(), O_RDONLY | O_CLOEXEC);
    int self = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    bool ok = pc >= 0 && self >= 0 && setns(pc, CLONE_NEWNET) == 0;
    if (ok) {
        body();
        ok = setns(self, CLONE_NEWNET) == 0;
    }
    if (pc >= 0) close(pc);
    if (self >= 0) close(self);
    return ok;
}

// Number of pseudo-terminal masters the daemon holds open (one per shell
// stream); -1 when it does not run.
int daemon_terminals(const Phone &phone) {
    int pid = phone.daemon_pid();
    if (pid < 0) return -1;
    std::error_code ec;
    int count = 0;
    for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
        std::error_code ignored;
        std::string target = std::filesystem::read_symlink(it->path(), ignored).string();
        if (target.find("ptmx") != std::string::npos) count++;
    }
    return ec ? -1 : count;
}

// Opens `service` on `c` as stream `id` and returns the phone's local id
// from its "OKAY", or 0 (a failure is recorded).
uint32_t open_stream(wex_conn *c, uint32_t id, const std::string &service) {
    if (!send_text(c, A_OPEN, id, 0, service + '\0')) {
        ADD_FAILURE() << "cannot send OPEN " << service;
        return 0;
    }
    wex_packet p;
    for (int i = 0; i < 100; i++) { // bounded: the answer comes first
        if (!next_packet(c, &p)) break;
        if (p.msg.arg1 != id) continue;
        if (p.msg.command == A_OKAY) return p.msg.arg0;
        break;
    }
    ADD_FAILURE() << service << " was not opened";
    return 0;
}

class HostileLinkTest : public PhoneTest {
  protected:
    // A host connected over `link` that has passed every check; null on
    // failure. Over TCP the listener is switched on first, from a USB host,
    // and the host hands over a wireless key of its own.
    wex_conn *connect(Link link) {
        if (link == Link::usb) return usb_connect(phone);
        if (!wireless_on_ && !enable_wireless()) return nullptr;
        std::string usb = phone.info("usb"), key = phone.info("identity_key");
        std::string address = phone.info("tcp"), wireless = phone.state() + "/wireless.key";
        wex_target target = {usb.c_str(),     key.c_str(), kPacketWaitMs,
                             address.c_str(), nullptr,     wireless.c_str()};
        char err[512] = "";
        if (access(wireless.c_str(), F_OK) != 0 &&
            hostkeys_generate(wireless.c_str(), err, sizeof(err)) != 0) {
            ADD_FAILURE() << err;
            return nullptr;
        }
        wex_conn *c = nullptr;
        for (int i = 0; i < 40 && c == nullptr; i++) { // bounded: the listener binds at once
            EXPECT_TRUE(
                in_pc_namespace(phone, [&] { c = wex_connect(&target, err, sizeof(err)); }));
            if (c == nullptr) usleep(250000);
        }
        EXPECT_NE(c, nullptr) << err;
        return c;
    }

    // A TCP connection to the phone without any packet exchange.
    wex_conn *tcp_open() {
        if (!wireless_on_ && !enable_wireless()) return nullptr;
        wex_conn *c = nullptr;
        char err[256] = "";
        for (int i = 0; i < 40 && c == nullptr; i++) { // bounded: the listener binds at once
            EXPECT_TRUE(in_pc_namespace(phone, [&] {
                c = wex_open_tcp(phone.info("tcp").c_str(), kPacketWaitMs, err, sizeof(err));
            }));
            if (c == nullptr) usleep(250000);
        }
        EXPECT_NE(c, nullptr) << err;
        return c;
    }

    // Switches the TCP listener on as a host does: "wex.wireless.enable" set
    // to "true" through the property service over USB.
    bool enable_wireless() {
        wex_conn *c = usb_connect(phone);
        if (c == nullptr) return false;
        uint32_t local = open_stream(c, 1, "setproperty:wex.wireless.enable:true");
        wex_packet p;
        bool closed = false;
        for (int i = 0; i < 100 && local != 0 && !closed; i++) { // bounded: a packet or two
            if (!next_packet(c, &p)) break;
            if (p.msg.command == A_WRTE) (void)send_text(c, A_OKAY, 1, local, "");
            closed = p.msg.command == A_CLSE && p.msg.arg1 == 1;
        }
        wex_close(c);
        wireless_on_ = closed && phone.wait_for_logcat("begin server_socket_thread, port = ");
        return wireless_on_;
    }

    bool wireless_on_ = false;
};

// Hundreds of streams send their first data, and hundreds of refused
// "OPEN"s follow, while the host reads nothing: once it reads, every answer
// is there, over either link. Nothing the daemon sends is lost while the
// link is up. (Each packet here has exactly one cause, so the count does not
// depend on timing; the total stays below the point where the daemon stops
// reading a host that reads nothing.)
TEST_F(HostileLinkTest, NothingIsLostWhileTheHostDoesNotRead) {
    const uint32_t kStreams = 300, kRefused = 350;
    ASSERT_TRUE(phone.start());
    for (Link link : {Link::usb, Link::tcp}) {
        SCOPED_TRACE(link_name(link));
        wex_conn *c = connect(link);
        ASSERT_NE(c, nullptr);
        for (uint32_t id = 1; id <= kStreams + kRefused; id++) {
            std::string name = id <= kStreams ? "dev:/dev/zero" : "nosuch:";
            ASSERT_TRUE(send_text(c, A_OPEN, id, 0, name + '\0'));
        }

        // Per stream: "OKAY" and one packet of data; per refused name: "CLSE".
        std::vector<int> okays(kStreams + 1), data(kStreams + 1), refusals(kRefused + 1);
        const uint32_t expected = 2 * kStreams + kRefused;
        wex_packet p;
        for (uint32_t i = 0; i < expected; i++) {
            ASSERT_TRUE(next_packet(c, &p)) << i << " packets of " << expected;
            uint32_t id = p.msg.arg1;
            ASSERT_TRUE(id >= 1 && id <= kStreams + kRefused) << id;
            if (id > kStreams) {
                EXPECT_EQ(p.msg.command, A_CLSE);
                refusals[id - kStreams]++;
            } else if (p.msg.command == A_OKAY) {
                okays[id]++;
            } else {
                EXPECT_EQ(p.msg.command, A_WRTE);
                EXPECT_EQ(p.msg.data_length, (uint32_t)MAX_PAYLOAD);
                data[id]++;
            }
        }
        for (uint32_t id = 1; id <= kStreams; id++) {
            EXPECT_EQ(okays[id], 1) << "stream " << id;
            EXPECT_EQ(data[id], 1) << "stream " << id;
        }
        for (uint32_t n = 1; n <= kRefused; n++)
            EXPECT_EQ(refusals[n], 1) << "refused " << n;
        wex_close(c);
    }
    EXPECT_EQ(phone.logcat().find("cannot enqueue"), std::string::npos);
}

// Stream commands from a TCP host aimed at a USB host's stream are treated as
// those for an unknown id: the TCP host gets no answer, and the USB host's
// shell sees none of it and stays open.
TEST_F(HostileLinkTest, AnotherHostCannotReachAStream) {
    ASSERT_TRUE(phone.start());
    wex_conn *tcp = connect(Link::tcp);
    ASSERT_NE(tcp, nullptr);
    wex_conn *usb = connect(Link::usb);
    ASSERT_NE(usb, nullptr);
    uint32_t local = open_stream(usb, 1, "shell:cat");
    ASSERT_NE(local, 0u);

    ASSERT_TRUE(send_text(tcp, A_WRTE, 5, local, "INJECTED\n"));
    ASSERT_TRUE(send_text(tcp, A_OKAY, 5, local, ""));
    ASSERT_TRUE(send_text(tcp, A_CLSE, 5, local, ""));
    // Packets of one connection are handled in order: the refusal of this
    // "OPEN" comes after the three above have been dealt with.
    ASSERT_TRUE(send_text(tcp, A_OPEN, 9, 0, std::string("nosuch:") + '\0'));
    wex_packet p;
    ASSERT_TRUE(next_packet(tcp, &p));
    EXPECT_EQ(p.msg.command, A_CLSE);
    EXPECT_EQ(p.msg.arg0, 0u);
    EXPECT_EQ(p.msg.arg1, 9u);

    ASSERT_TRUE(send_text(usb, A_WRTE, 1, local, "mine\n"));
    std::string output;
    for (int i = 0; i < 50 && output.find("mine\r\nmine") == std::string::npos; i++) {
        ASSERT_TRUE(next_packet(usb, &p)) << output;
        ASSERT_EQ(p.msg.arg1, 1u);
        ASSERT_NE(p.msg.command, A_CLSE) << output;
        if (p.msg.command == A_WRTE) {
            output += payload(p);
            ASSERT_TRUE(send_text(usb, A_OKAY, 1, local, ""));
        }
    }
    EXPECT_NE(output.find("mine\r\nmine"), std::string::npos) << output;
    EXPECT_EQ(output.find("INJECTED"), std::string::npos) << output;
    wex_close(usb);
    wex_close(tcp);
}

// A host that keeps writing to a shell that reads nothing, without waiting
// for "OKAY", loses the stream; after it has left, nothing of the stream is
// left in the daemon (its terminal is closed).
TEST_F(HostileLinkTest, IgnoringTheWindowEndsTheStreamAndNothingOutlivesTheHost) {
    ASSERT_TRUE(phone.start());
    wex_conn *c = connect(Link::usb);
    ASSERT_NE(c, nullptr);
    ASSERT_EQ(daemon_terminals(phone), 0);
    uint32_t local = open_stream(c, 1, "shell:sleep 1000");
    ASSERT_NE(local, 0u);
    EXPECT_EQ(daemon_terminals(phone), 1);

    const std::string chunk(MAX_PAYLOAD, 'w');
    for (int i = 0; i < 100; i++)
        ASSERT_TRUE(send_text(c, A_WRTE, 1, local, chunk));
    ASSERT_TRUE(send_text(c, A_CLSE, 1, local, ""));
    wex_packet p;
    bool closed = false;
    for (int i = 0; i < 300 && !closed; i++) { // bounded: an echo packet, then "CLSE"
        ASSERT_TRUE(next_packet(c, &p));
        closed = p.msg.command == A_CLSE && p.msg.arg1 == 1;
    }
    EXPECT_TRUE(closed);
    EXPECT_TRUE(phone.wait_for_logcat("packets ahead of the window, closing it"));
    wex_close(c);

    EXPECT_TRUE(wait_until([&] { return daemon_terminals(phone) == 0; }))
        << daemon_terminals(phone) << " terminals left";
}

// Another connection that sends "CNXN" over and over does not disturb a USB
// host's identity answer: each connection has a challenge of its own.
TEST_F(HostileLinkTest, ConnectFloodElsewhereLeavesHandshakesAlone) {
    ASSERT_TRUE(phone.start());
    wex_conn *flood = tcp_open();
    ASSERT_NE(flood, nullptr);
    std::atomic<bool> stop{false};
    std::thread flooder([&] {
        for (int i = 0; i < 100000 && !stop; i++) { // bounded; ends with the handshakes
            if (!send_text(flood, A_CNXN, A_VERSION, MAX_PAYLOAD, std::string("host::9", 8))) break;
            usleep(2000);
        }
    });
    for (int i = 0; i < 3; i++) {
        SCOPED_TRACE(i);
        wex_conn *c = usb_connect(phone);
        EXPECT_NE(c, nullptr);
        if (c != nullptr) {
            EXPECT_STREQ(wex_state(c), "device");
        }
        wex_close(c);
    }
    stop = true;
    flooder.join();
    wex_close(flood);
}

// A second "CNXN" on a connection that is online takes it offline first:
// its streams close (nothing is sent for them) before the new challenge.
TEST_F(HostileLinkTest, SecondConnectClosesTheStreams) {
    ASSERT_TRUE(phone.start());
    wex_conn *c = connect(Link::usb);
    ASSERT_NE(c, nullptr);
    ASSERT_NE(open_stream(c, 1, "shell:sleep 1000"), 0u);
    ASSERT_NE(open_stream(c, 2, "shell:sleep 1000"), 0u);
    EXPECT_EQ(daemon_terminals(phone), 2);

    ASSERT_TRUE(send_text(c, A_CNXN, A_VERSION, MAX_PAYLOAD, std::string("host::9", 8)));
    wex_packet p;
    ASSERT_TRUE(next_packet(c, &p));
    EXPECT_EQ(p.msg.command, A_PERM);
    EXPECT_TRUE(wait_until([&] { return daemon_terminals(phone) == 0; }))
        << daemon_terminals(phone) << " terminals left";
    EXPECT_TRUE(phone.wait_for_logcat("]: wex: offline"));
    wex_close(c);
}

// "SYNC" from a host is handled as the reading thread's own: with a token
// that is not the current one it changes nothing (and is never sent back);
// with 0 it takes the connection offline and ends it, and the next host is
// served.
TEST_F(HostileLinkTest, SyncFromTheHost) {
    ASSERT_TRUE(phone.start());
    wex_conn *c = connect(Link::usb);
    ASSERT_NE(c, nullptr);
    ASSERT_TRUE(send_text(c, A_SYNC, 1, 0, ""));
    uint32_t local = open_stream(c, 1, "shell:echo still here");
    ASSERT_NE(local, 0u);
    wex_packet p;
    std::string output;
    for (int i = 0; i < 20; i++) { // bounded: a line, then "CLSE"
        ASSERT_TRUE(next_packet(c, &p));
        ASSERT_NE(p.msg.command, A_SYNC);
        if (p.msg.command == A_CLSE) break;
        output += payload(p);
        ASSERT_TRUE(send_text(c, A_OKAY, 1, local, ""));
    }
    EXPECT_NE(output.find("still here"), std::string::npos) << output;
    EXPECT_TRUE(phone.wait_for_logcat(": transport ignoring SYNC 0 != "));

    ASSERT_TRUE(send_text(c, A_SYNC, 0, 0, ""));
    EXPECT_EQ(wex_recv(c, &p, kPacketWaitMs), 0);
    wex_close(c);
    EXPECT_TRUE(phone.wait_for_logcat("]: wex: offline"));
    c = usb_connect(phone);
    ASSERT_NE(c, nullptr);
    EXPECT_STREQ(wex_state(c), "device");
    wex_close(c);
}

// A transfer shorter than the header or than the payload the header
// announced ends the connection, with the length read and the step logged.
TEST_F(HostileLinkTest, ShortUsbTransfersEndTheConnection) {
    struct Case {
        const char *name;
        uint32_t data_length; // announced in a header sent first, when not 0
        size_t sent;          // bytes of the short transfer
        const char *step;     // what the reading side logs after the length
    };
    const Case cases[] = {
        {"header", 0, 10, "]: remote usb: read terminated (message): "},
        {"payload", 100, 50, "]: remote usb: terminated (data): "},
    };
    ASSERT_TRUE(phone.start());
    int connections = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        wex_conn *conn = usb_attach(phone);
        ASSERT_NE(conn, nullptr);
        connections++;
        uint8_t bytes[MAX_PAYLOAD] = {};
        if (c.data_length != 0) {
            amessage msg = {A_WRTE, 1, 1, c.data_length, 0, A_WRTE ^ 0xFFFFFFFFu};
            amessage_encode(&msg, bytes);
            ASSERT_EQ(usb_link_send(wex_usb_link(conn), bytes, PACKET_HEADER_SIZE), 0);
        }
        ASSERT_EQ(usb_link_send(wex_usb_link(conn), bytes, c.sent), 0);
        wex_packet p;
        EXPECT_EQ(wex_recv(conn, &p, kPacketWaitMs), 0);
        wex_close(conn);

        std::string length = ": ERROR: fd = [0-9]+, n = " + std::to_string(c.sent) + ": ";
        ASSERT_TRUE(phone.wait_for_logcat_line(length));
        ASSERT_TRUE(phone.wait_for_logcat(c.step));
        ASSERT_TRUE(phone.wait_for_logcat(": remote read failed for transport", connections));
        std::string log = phone.logcat();
        size_t at = log.find(", n = " + std::to_string(c.sent) + ": ");
        EXPECT_NE(log.find(c.step, at), std::string::npos) << log;
    }
}

} // namespace
