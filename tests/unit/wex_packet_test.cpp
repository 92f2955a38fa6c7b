// Tests of the packet checks and the protocol dispatcher (wex): header and
// payload checks, the peer's banner, and the connection sequence of
// handle_packet on a Transport whose writing side is a socket pair the test
// reads directly.
#include "wex.h"

#include "identity.h"
#include "fdevent.h"
#include "permission.h"
#include "sockets.h"
#include "transport.h"

#include <gtest/gtest.h>

#include "log_capture.h"

#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace {

apacket *make_packet(uint32_t command, uint32_t arg0, uint32_t arg1, const void *data,
                     uint32_t length) {
    apacket *p = get_apacket();
    p->msg.command = command;
    p->msg.arg0 = arg0;
    p->msg.arg1 = arg1;
    p->msg.data_length = length;
    if (length) memcpy(p->data, data, length);
    amessage_seal(&p->msg, p->data);
    return p;
}

TEST(CheckHeader, RejectsBadMagicAndOversizedPayloads) {
    struct Case {
        const char *name;
        uint32_t magic_xor; // applied to the correct magic
        uint32_t length;
        int result;
        const char *logged; // expected message, with the text before it
    };
    const Case cases[] = {
        {"bad magic", 0x00010000, 0, -1, "]:  invalid magic: "},
        {"bad magic wins over bad length", 1, 5000, -1, "]:  invalid magic: "},
        {"length 4097", 0, 4097, -1, "]: data length 4097 > MAX_PAYLOAD: "},
        {"length 4096", 0, 4096, 0, nullptr},
        {"length 0", 0, 0, 0, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        apacket *p = get_apacket();
        p->msg.command = A_WRTE;
        p->msg.data_length = c.length;
        p->msg.magic = (A_WRTE ^ 0xFFFFFFFFu) ^ c.magic_xor;
        std::string log;
        {
            LogCapture capture;
            EXPECT_EQ(check_header(p), c.result);
            log = capture.text();
        }
        if (c.logged) {
            EXPECT_NE(log.find(c.logged), std::string::npos) << log;
            EXPECT_EQ(log.find("E/wex_debug: wex:check_header[L-"), 0u) << log;
        } else {
            EXPECT_EQ(log, "");
        }
        release_apacket(p);
    }
}

TEST(CheckData, SumsUnsignedBytesOfThePayloadOnly) {
    struct Case {
        const char *name;
        std::string payload;
        uint32_t length;
        uint32_t checksum;
        int result;
    };
    const Case cases[] = {
        {"0xFF 0x01 is 256", std::string("\xff\x01", 2), 2, 256, 0},
        {"signed sum rejected", std::string("\xff\x01", 2), 2, 0, -1},
        {"bytes past the length ignored", std::string("\x01\x02\x7f", 3), 2, 3, 0},
        {"empty payload", "", 0, 0, 0},
        {"empty payload, non-zero checksum", "", 0, 1, -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        apacket *p = get_apacket();
        memcpy(p->data, c.payload.data(), c.payload.size());
        p->msg.data_length = c.length;
        p->msg.data_checksum = c.checksum;
        EXPECT_EQ(check_data(p), c.result);
        release_apacket(p);
    }
}

// A Transport that is not registered: what the dispatcher sends waits in
// its write queue.
struct FakeTransport {
    Transport *t = nullptr;
    int peer = -1;

    FakeTransport() {
        t = static_cast<Transport *>(calloc(1, sizeof(Transport)));
        transport_setup_for_test(t);
        int fds[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        t->pair_fd = fds[0];
        peer = fds[1];
        t->serial = strdup("fake");
        t->set_peer_data_port = [](Transport *tr, int supported) {
            tr->peer_data_port = supported;
        };
        t->disconnect_watches.next = &t->disconnect_watches;
        t->disconnect_watches.prev = &t->disconnect_watches;
        t->peer_data_port = -1;
    }
    ~FakeTransport() {
        close(t->pair_fd);
        close(peer);
        transport_forget_for_test(t);
        free(t->serial);
        free(t->product);
        free(t);
    }

    // The next packet the dispatcher sent, or null when none is queued.
    apacket *sent() { return transport_take_sent_for_test(t, 0); }
};

TEST(ParseConnectBanner, SetsStateProductAndDataPort) {
    struct Case {
        std::string banner;
        int state;
        const char *product;
        int data_port;
    };
    const Case cases[] = {
        {"host::9", CS_HOST, "", 1},
        {"host::", CS_HOST, "", 0},
        {"host:product:8", CS_HOST, "product", 0},
        {"nocolon", CS_HOST, "", 0},
        {"device:p:10:extra", CS_DEVICE, "p", 1},
        {"recovery::9", CS_RECOVERY, "", 1},
        {"bootloader::", CS_BOOTLOADER, "", 0},
        {"sideload::", CS_SIDELOAD, "", 0},
        {"Device::9", CS_HOST, "", 1},
        {std::string("host:a\0:b:9", 11), CS_HOST, "a", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.banner);
        FakeTransport fake;
        parse_connect_banner(c.banner.data(), c.banner.size(), fake.t);
        EXPECT_EQ(fake.t->connection_state, c.state);
        ASSERT_NE(fake.t->product, nullptr);
        EXPECT_STREQ(fake.t->product, c.product);
        EXPECT_EQ(fake.t->peer_data_port, c.data_port);
    }
}

TEST(ParseConnectBanner, ReplacesAChangedProductOnly) {
    FakeTransport fake;
    parse_connect_banner("host:one:9", 10, fake.t);
    const char *first = fake.t->product;
    parse_connect_banner("host:one:9", 10, fake.t);
    EXPECT_EQ(fake.t->product, first);
    parse_connect_banner("host:two:9", 10, fake.t);
    EXPECT_STREQ(fake.t->product, "two");
}

// The connection sequence on a USB Transport, with a real key pair.
class DispatchTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char pattern[] = "/tmp/wex_packet_test.XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        char err[256];
        ASSERT_EQ(identity_keygen(dir_.c_str(), err, sizeof(err)), 0) << err;
        // Data and system copies are the same files, so no refresh happens.
        permission_set_roots(dir_.c_str(), dir_.c_str());
    }
    void TearDown() override {
        permission_set_roots(nullptr, nullptr);
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }

    void receive(uint32_t command, uint32_t arg0 = 0, uint32_t arg1 = 0, const void *data = nullptr,
                 uint32_t length = 0) {
        handle_packet(make_packet(command, arg0, arg1, data, length), fake_.t);
    }

    // Sends "CNXN" on `f` and returns the identity decrypted from the "PERM"
    // answer.
    std::string connect() { return connect(fake_); }
    std::string connect(FakeTransport &f) {
        handle_packet(make_packet(A_CNXN, A_VERSION, MAX_PAYLOAD, "host::9", 8), f.t);
        apacket *perm = f.sent();
        if (perm == nullptr) {
            ADD_FAILURE() << "no PERM";
            return "";
        }
        EXPECT_EQ(perm->msg.command, A_PERM);
        EXPECT_EQ(perm->msg.arg0, A_VERSION);
        EXPECT_EQ(perm->msg.arg1, (uint32_t)MAX_PAYLOAD);
        EXPECT_EQ(perm->msg.data_length, 129u);
        EXPECT_EQ(perm->data[128], 0);
        uint8_t identity[IDENTITY_SIZE];
        char err[256];
        std::string key = dir_ + "/wex_identity.key";
        EXPECT_EQ(identity_answer(key.c_str(), perm->data, 128, identity, err, sizeof(err)), 0)
            << err;
        release_apacket(perm);
        return std::string(reinterpret_cast<char *>(identity), sizeof(identity));
    }

    std::string dir_;
    FakeTransport fake_;
};

TEST_F(DispatchTest, StreamsAreServedOnlyAfterTheIdentityCheck) {
    // Before "CNXN": stream packets are dropped.
    receive(A_OPEN, 1, 0, "shell:", 7);
    EXPECT_EQ(fake_.sent(), nullptr);

    std::string identity = connect();
    EXPECT_EQ(fake_.t->connection_state, CS_HOST);
    EXPECT_EQ(fake_.t->peer_data_port, 1);

    // Online, but the challenge is not answered: still nothing.
    receive(A_OPEN, 1, 0, "shell:", 7);
    EXPECT_EQ(fake_.sent(), nullptr);

    // 128 bytes are not an answer, nor is a wrong identity.
    receive(A_PERM, 0, 0, identity.data(), 128);
    EXPECT_EQ(fake_.sent(), nullptr);
    std::string wrong = identity + '\0';
    wrong[5] ^= 1;
    receive(A_PERM, 0, 0, wrong.data(), 129);
    EXPECT_EQ(fake_.sent(), nullptr);

    std::string answer = identity + '\0';
    receive(A_PERM, 0, 0, answer.data(), 129);
    apacket *banner = fake_.sent();
    ASSERT_NE(banner, nullptr);
    EXPECT_EQ(banner->msg.command, A_CNXN);
    EXPECT_EQ(banner->msg.arg0, A_VERSION);
    EXPECT_EQ(banner->msg.arg1, (uint32_t)MAX_PAYLOAD);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(banner->data), banner->msg.data_length),
              std::string("device::9", 10));
    EXPECT_EQ(banner->msg.magic, A_CNXN ^ 0xFFFFFFFFu);
    release_apacket(banner);

    // The identity is consumed: a second answer gets nothing.
    receive(A_PERM, 0, 0, answer.data(), 129);
    EXPECT_EQ(fake_.sent(), nullptr);

    // Now an "OPEN" is answered; this name is no service, so it is refused.
    receive(A_OPEN, 7, 0, "nosuch:", 8);
    apacket *refusal = fake_.sent();
    ASSERT_NE(refusal, nullptr);
    EXPECT_EQ(refusal->msg.command, A_CLSE);
    EXPECT_EQ(refusal->msg.arg0, 0u);
    EXPECT_EQ(refusal->msg.arg1, 7u);
    release_apacket(refusal);

    // A new "CNXN" withdraws the authorization until its own challenge is
    // answered.
    std::string second = connect();
    receive(A_OPEN, 8, 0, "shell:", 7);
    EXPECT_EQ(fake_.sent(), nullptr);
    // The first challenge was replaced.
    receive(A_PERM, 0, 0, answer.data(), 129);
    EXPECT_EQ(fake_.sent(), nullptr);
}

TEST_F(DispatchTest, OfflineSyncWithdrawsTheAuthorizationAndIsEchoed) {
    std::string answer = connect() + '\0';
    receive(A_PERM, 0, 0, answer.data(), 129);
    release_apacket(fake_.sent());
    ASSERT_EQ(fake_.t->authorized, 1);

    std::string log;
    {
        LogCapture capture;
        receive(A_SYNC, 0, 0);
        log = capture.text();
    }
    EXPECT_NE(log.find("]: wex: offline\n"), std::string::npos) << log;
    EXPECT_EQ(fake_.t->connection_state, CS_OFFLINE);
    apacket *echo = fake_.sent();
    ASSERT_NE(echo, nullptr);
    EXPECT_EQ(echo->msg.command, A_SYNC);
    EXPECT_EQ(echo->msg.arg0, 0u);
    release_apacket(echo);

    receive(A_OPEN, 1, 0, "shell:", 7);
    EXPECT_EQ(fake_.sent(), nullptr);
}

// Every Transport has a challenge of its own: hosts that connect on other
// Transports meanwhile, however often, do not replace it.
TEST_F(DispatchTest, EachTransportKeepsItsOwnChallenge) {
    FakeTransport other;
    std::string mine = connect() + '\0';
    std::string theirs;
    for (int i = 0; i < 3; i++)
        theirs = connect(other) + '\0';

    // One host's answer does not pass on the other's Transport.
    handle_packet(make_packet(A_PERM, 0, 0, mine.data(), 129), other.t);
    EXPECT_EQ(other.sent(), nullptr);

    for (FakeTransport *f : {&fake_, &other}) {
        const std::string &answer = f == &fake_ ? mine : theirs;
        handle_packet(make_packet(A_PERM, 0, 0, answer.data(), 129), f->t);
        apacket *banner = f->sent();
        ASSERT_NE(banner, nullptr);
        EXPECT_EQ(banner->msg.command, A_CNXN);
        release_apacket(banner);
        EXPECT_EQ(f->t->authorized, 1);
        EXPECT_EQ(f->t->identified, 1);
    }
}

// A stream belongs to the Transport whose host opened it: stream commands
// from any other Transport with its local id are treated exactly as those
// for an unknown id, however the other host is authorized.
TEST_F(DispatchTest, StreamsOfAnotherTransportAreOutOfReach) {
    FakeTransport other;
    for (FakeTransport *f : {&fake_, &other}) {
        std::string answer = connect(*f) + '\0';
        handle_packet(make_packet(A_PERM, 0, 0, answer.data(), 129), f->t);
        release_apacket(f->sent());
        ASSERT_EQ(f->t->authorized, 1);
    }

    // A stream of fake_'s host, its service end on a socket pair the test
    // holds, as handle_open leaves one.
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    Socket *local = create_local_socket(fds[0]);
    ASSERT_NE(local, nullptr);
    local->owner = fake_.t;
    Socket *remote = create_remote_socket(77, fake_.t);
    ASSERT_NE(remote, nullptr);
    local->peer = remote;
    remote->peer = local;
    uint32_t id = local->id;

    // The other host writes to, acknowledges and closes that id: nothing
    // reaches the stream, and nothing is answered on either Transport.
    handle_packet(make_packet(A_WRTE, 5, id, "intrude", 7), other.t);
    handle_packet(make_packet(A_OKAY, 5, id, nullptr, 0), other.t);
    handle_packet(make_packet(A_CLSE, 5, id, nullptr, 0), other.t);
    EXPECT_EQ(other.sent(), nullptr);
    EXPECT_EQ(fake_.sent(), nullptr);
    ASSERT_EQ(find_socket(id), local);
    EXPECT_EQ(local->peer, remote);
    char buffer[16];
    EXPECT_EQ(recv(fds[1], buffer, sizeof(buffer), MSG_DONTWAIT), -1);

    // Its own host is served as before.
    handle_packet(make_packet(A_WRTE, 77, id, "mine", 4), fake_.t);
    apacket *okay = fake_.sent();
    ASSERT_NE(okay, nullptr);
    EXPECT_EQ(okay->msg.command, A_OKAY);
    EXPECT_EQ(okay->msg.arg0, id);
    EXPECT_EQ(okay->msg.arg1, 77u);
    release_apacket(okay);
    EXPECT_EQ(recv(fds[1], buffer, sizeof(buffer), MSG_DONTWAIT), 4);
    handle_packet(make_packet(A_CLSE, 77, id, nullptr, 0), fake_.t);
    EXPECT_EQ(find_socket(id), nullptr);
    close(fds[1]);
    fdevent_reset_for_test();
}

TEST(SendPacket, WithoutATransportIsLoggedAndDropped) {
    LogCapture capture;
    send_packet(make_packet(A_OKAY, 1, 2, nullptr, 0), nullptr);
    EXPECT_NE(capture.text().find("]: send_packet: Transport is null: 0, Success\n"),
              std::string::npos);
}

} // namespace
