// The TCP transport on an emulated phone. The listener is switched on as a
// host does it: over USB, the property service sets "wex.wireless.enable" to
// "true". Hosts then connect from the PC's network namespace to the phone's
// address, with raw sockets and with the wex client library.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "ext_commands.h"
#include "identity.h"
#include "phone.h"
#include "tcp_link.h"
#include "usb_host.h"

namespace {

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

// A TCP connection from the PC to the phone's `address`, or -1.
int pc_connect(const Phone &phone, const std::string &address) {
    int fd = -1;
    char err[256] = "";
    EXPECT_TRUE(in_pc_namespace(
        phone, [&] { fd = tcp_link_connect(address.c_str(), kPacketWaitMs, err, sizeof(err)); }));
    EXPECT_GE(fd, 0) << err;
    return fd;
}

// The same as a client-library connection, without any packet exchange.
wex_conn *pc_open(const Phone &phone, const std::string &address) {
    wex_conn *c = nullptr;
    char err[256] = "";
    EXPECT_TRUE(in_pc_namespace(
        phone, [&] { c = wex_open_tcp(address.c_str(), kPacketWaitMs, err, sizeof(err)); }));
    EXPECT_NE(c, nullptr) << err;
    return c;
}

// Sets a property through the daemon's property service over USB, which is
// how a host switches wireless mode on. True once the service has closed the
// stream.
bool set_property_over_usb(const Phone &phone, const std::string &name, const std::string &value) {
    wex_conn *c = usb_connect(phone);
    if (c == nullptr) return false;
    bool closed = false;
    const uint32_t local_id = 1;
    std::string service = "setproperty:" + name + ":" + value;
    if (wex_send(c, A_OPEN, local_id, 0, service.c_str(), service.size() + 1) == 0) {
        wex_packet p;
        for (int i = 0; i < 100 && !closed; i++) { // bounded: the answer is a few packets
            if (!next_packet(c, &p)) break;
            if (p.msg.arg1 != local_id) continue;
            if (p.msg.command == A_WRTE)
                (void)wex_send(c, A_OKAY, local_id, p.msg.arg0, nullptr, 0);
            closed = p.msg.command == A_CLSE;
        }
    }
    wex_close(c);
    return closed;
}

class TcpTest : public PhoneTest {
  protected:
    // Switches the listener on and waits until it has started for `port`.
    void enable_wireless(int port) {
        int before = count("begin server_socket_thread, port = " + std::to_string(port));
        ASSERT_TRUE(set_property_over_usb(phone, "wex.wireless.enable", "true"));
        ASSERT_TRUE(phone.wait_for_logcat(
            "begin server_socket_thread, port = " + std::to_string(port), before + 1));
    }

    int count(const std::string &text) const {
        std::string log = phone.logcat();
        int n = 0;
        for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1))
            n++;
        return n;
    }
};

// A header with a wrong magic ends the connection: the header check's
// message, then the link's.
TEST_F(TcpTest, BadMagicDisconnects) {
    ASSERT_TRUE(phone.start());
    enable_wireless(6666);
    std::string address = phone.info("tcp");
    EXPECT_EQ(address, phone.info("phone_addr") + ":6666");

    int fd = pc_connect(phone, address);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(phone.wait_for_logcat("]:  Success: fd = "));
    amessage msg = {A_CNXN, A_VERSION, MAX_PAYLOAD, 0, 0, A_CNXN};
    uint8_t header[PACKET_HEADER_SIZE];
    amessage_encode(&msg, header);
    ASSERT_EQ(tcp_link_send(fd, header, sizeof(header)), 0);

    char byte;
    EXPECT_EQ(tcp_link_recv(fd, &byte, 1, kPacketWaitMs), 0) << strerror(errno);
    close(fd);

    ASSERT_TRUE(phone.wait_for_logcat("host: remote read failed for transport"));
    std::string log = phone.logcat();
    size_t magic = log.find("wex:check_header[L-");
    size_t data = log.find("transport_local:remote_read[L-");
    size_t failed = log.find("host: remote read failed for transport");
    ASSERT_NE(magic, std::string::npos) << log;
    ASSERT_NE(data, std::string::npos) << log;
    EXPECT_EQ(log.find("]:  invalid magic: "), log.find("]: ", magic)) << log;
    EXPECT_EQ(log.find("]:  terminated (data): "), log.find("]: ", data)) << log;
    EXPECT_LT(magic, data) << log;
    EXPECT_LT(data, failed) << log;
}

// The port: "service.wex.tcp.port" over "persist.wex.tcp.port" over 6666,
// as the daemon reads it and as `zoro-emu info` shows it. Switching on again
// for a port that is already served starts nothing, and the first listener
// goes on serving.
TEST_F(TcpTest, PortComesFromThePropertiesAndOneListenerServesAPort) {
    ASSERT_TRUE(phone.start());
    EXPECT_EQ(phone.info("tcp"), phone.info("phone_addr") + ":6666");

    ASSERT_TRUE(phone.setprop("persist.wex.tcp.port", "5555"));
    EXPECT_EQ(phone.info("tcp"), phone.info("phone_addr") + ":5555");
    enable_wireless(5555);
    int fd = pc_connect(phone, phone.info("tcp"));
    ASSERT_GE(fd, 0);
    close(fd);

    ASSERT_TRUE(phone.setprop("service.wex.tcp.port", "7777"));
    EXPECT_EQ(phone.info("tcp"), phone.info("phone_addr") + ":7777");
    enable_wireless(7777);
    fd = pc_connect(phone, phone.info("tcp"));
    ASSERT_GE(fd, 0);
    close(fd);

    int refusals = count(" cannot bind socket yet");
    ASSERT_TRUE(set_property_over_usb(phone, "wex.wireless.enable", "true"));
    ASSERT_TRUE(phone.wait_for_logcat("listener for port 7777 already running"));
    int accepted = count("]:  Success: fd = ");
    fd = pc_connect(phone, phone.info("tcp"));
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(phone.wait_for_logcat("]:  Success: fd = ", accepted + 1));
    close(fd);
    EXPECT_EQ(count(" cannot bind socket yet"), refusals);
}

// Over TCP the correct identity answer leads to the wireless key
// authentication, which opens with a fresh token, instead of the banner; the
// answer cannot be replayed.
TEST_F(TcpTest, IdentityAnswerLeadsToTheWirelessAuthentication) {
    ASSERT_TRUE(phone.start());
    enable_wireless(6666);
    wex_conn *c = pc_open(phone, phone.info("tcp"));
    ASSERT_NE(c, nullptr);

    wex_packet p;
    ASSERT_TRUE(send_text(c, A_CNXN, A_VERSION, MAX_PAYLOAD, std::string("host::9", 8)));
    ASSERT_TRUE(next_packet(c, &p));
    ASSERT_EQ(p.msg.command, A_PERM);
    EXPECT_EQ(p.msg.data_length, (uint32_t)IDENTITY_SIZE + 1);
    uint8_t identity[IDENTITY_SIZE + 1];
    char err[256] = "";
    ASSERT_EQ(identity_answer(phone.info("identity_key").c_str(), p.data, p.msg.data_length - 1,
                              identity, err, sizeof(err)),
              0)
        << err;
    identity[IDENTITY_SIZE] = 0;
    ASSERT_EQ(wex_send(c, A_PERM, A_VERSION, MAX_PAYLOAD, identity, sizeof(identity)), 0);

    ASSERT_TRUE(next_packet(c, &p));
    EXPECT_EQ(p.msg.command, EXT_WAUTH);
    EXPECT_EQ(p.msg.arg0, AUTH_TYPE_TOKEN);
    EXPECT_EQ(p.msg.data_length, (uint32_t)AUTH_TOKEN_SIZE);

    // The answer is good once: replayed on another connection it is ignored.
    // The "CNXN" after it shows that: its challenge is the first answer.
    wex_conn *replay = pc_open(phone, phone.info("tcp"));
    ASSERT_NE(replay, nullptr);
    ASSERT_EQ(wex_send(replay, A_PERM, A_VERSION, MAX_PAYLOAD, identity, sizeof(identity)), 0);
    ASSERT_TRUE(send_text(replay, A_CNXN, A_VERSION, MAX_PAYLOAD, std::string("host::9", 8)));
    ASSERT_TRUE(next_packet(replay, &p));
    EXPECT_EQ(p.msg.command, A_PERM);
    wex_close(replay);
    wex_close(c);
}

} // namespace
