// The extended commands on Transports whose packets the test hands to the
// extension directly; what the extension sends is taken back from the
// Transport's write queue, where the writing thread would take it.
#include "wexextend/wex_extend.h"

#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "fdevent.h"
#include "log_capture.h"
#include "transport.h"

namespace {

void ignore_events(int, unsigned, void *) {}

int watch_calls;
void count_watch(void *, Transport *) {
    watch_calls++;
}

// A Transport as registration leaves it, without threads: its main-thread end
// is watched by the loop, and the test reads what is sent from the other end.
struct FakeTransport {
    Transport *t = nullptr;
    int host_fd = -1;

    FakeTransport() {
        t = static_cast<Transport *>(calloc(1, sizeof(Transport)));
        transport_setup_for_test(t);
        t->serial = strdup("fake");
        t->connection_state = CS_HOST;
        t->disconnect_watches.next = t->disconnect_watches.prev = &t->disconnect_watches;
        int s[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, s), 0);
        t->pair_fd = s[0];
        host_fd = s[1];
        fdevent_register(&t->event, t->pair_fd, ignore_events, t);
        fdevent_add_interest(&t->event, EV_READ);
    }
    ~FakeTransport() {
        if (t->event.state != 0) fdevent_unregister(&t->event);
        close(host_fd);
        transport_forget_for_test(t);
        free(t->serial);
        free(t);
    }

    bool reads_packets() const { return (t->event.state & EV_READ) != 0; }

    // The next packet sent on the Transport, or null when none is queued.
    apacket *sent() const { return transport_take_sent_for_test(t, 0); }
};

apacket *packet(uint32_t command, uint32_t arg0, uint32_t arg1, const std::string &data = "") {
    apacket *p = get_apacket();
    p->msg.command = command;
    p->msg.arg0 = arg0;
    p->msg.arg1 = arg1;
    p->msg.data_length = (uint32_t)data.size();
    memcpy(p->data, data.data(), data.size());
    return p;
}

std::string payload(const apacket *p) {
    return std::string(reinterpret_cast<const char *>(p->data), p->msg.data_length);
}

// Takes the token packet the extension just sent; "" when there is none.
std::string take_token(const FakeTransport &f) {
    apacket *p = f.sent();
    if (p == nullptr) return "";
    EXPECT_EQ(p->msg.command, EXT_AUTH);
    EXPECT_EQ(p->msg.arg0, AUTH_TYPE_TOKEN);
    EXPECT_EQ(p->msg.arg1, 0u);
    std::string token = payload(p);
    EXPECT_EQ(token, std::string(reinterpret_cast<char *>(f.t->token), sizeof(f.t->token)));
    release_apacket(p);
    return token;
}

void send_bad_signature(Transport *t) {
    handle_extend_packet(packet(EXT_AUTH, AUTH_TYPE_SIGNATURE, 0, std::string(256, 'x')), t);
}

class WexExtend : public ::testing::Test {
  protected:
    void SetUp() override {
        fdevent_reset_for_test();
        watch_calls = 0;
    }
    void TearDown() override { fdevent_reset_for_test(); }
};

TEST_F(WexExtend, EchoesConnectionChecksAndGoesOfflineOnZero) {
    FakeTransport f;
    transport_watch w = {count_watch, nullptr, nullptr, nullptr};
    add_disconnect_watch(f.t, &w);
    LogCapture log;

    apacket *check = packet(EXT_SYNC, 1, 7, "abc");
    handle_extend_packet(check, f.t);
    apacket *echo = f.sent();
    ASSERT_EQ(echo, check); // the same packet, now the Transport's
    EXPECT_EQ(payload(echo), "abc");
    EXPECT_EQ(echo->msg.arg1, 7u);
    release_apacket(echo);
    EXPECT_EQ(f.t->connection_state, CS_HOST);
    EXPECT_EQ(watch_calls, 0);

    f.t->authorized = 1;
    handle_extend_packet(packet(EXT_SYNC, 0, 0), f.t);
    release_apacket(f.sent());
    EXPECT_EQ(f.t->connection_state, CS_OFFLINE);
    EXPECT_EQ(f.t->authorized, 0);
    EXPECT_EQ(watch_calls, 1);
    EXPECT_EQ(log.count("adb: offline"), 1u);
    EXPECT_EQ(log.count("handle_extend_packet() SYN\xF3"), 2u);
    remove_disconnect_watch(f.t, &w);
}

TEST_F(WexExtend, EveryConnectRequestGetsAFreshTokenAndOthersNothing) {
    FakeTransport f;
    LogCapture log;
    handle_extend_packet(packet(EXT_CNXN, 0x01000000, 4096, "host::"), f.t);
    EXPECT_EQ(f.t->connection_state, CS_OFFLINE);
    std::string first = take_token(f);
    handle_extend_packet(packet(EXT_CNXN, 0x01000000, 4096, "host::"), f.t);
    std::string second = take_token(f);
    ASSERT_EQ(first.size(), 20u);
    ASSERT_EQ(second.size(), 20u);
    EXPECT_NE(first, second);
    EXPECT_EQ(log.count("Calling send_auth_request"), 2u);

    // A token sent back, an authentication type that does not exist, an
    // unknown command: nothing is answered.
    handle_extend_packet(packet(EXT_AUTH, AUTH_TYPE_TOKEN, 0, second), f.t);
    handle_extend_packet(packet(EXT_AUTH, 9, 0, second), f.t);
    handle_extend_packet(packet(0x1234ABCD, 0, 0), f.t);
    EXPECT_EQ(f.sent(), nullptr);
    EXPECT_EQ(log.count("handle_extend_packet: what is 1234abcd?!"), 1u);
    EXPECT_EQ(f.t->failed_auth_count, 0u);
}

TEST_F(WexExtend, FromTheTwelfthFailureTheTokenWaitsWhileOthersAreServed) {
    FakeTransport failing, other;
    LogCapture log;
    handle_extend_packet(packet(EXT_CNXN, 0, 0), failing.t);
    std::string token = take_token(failing);

    for (int i = 1; i <= 11; i++) {
        send_bad_signature(failing.t);
        std::string next = take_token(failing);
        ASSERT_EQ(next.size(), 20u) << "failure " << i << " was not answered at once";
        EXPECT_NE(next, token);
        token = next;
    }
    EXPECT_EQ(failing.t->failed_auth_count, 11u);

    send_bad_signature(failing.t);
    EXPECT_EQ(failing.sent(), nullptr);
    EXPECT_FALSE(failing.reads_packets());
    EXPECT_EQ(extend_pauses_for_test(), 1);
    EXPECT_EQ(log.count("fake: 12 consecutive failed signatures"), 1u);

    // The other Transport is served meanwhile.
    handle_extend_packet(packet(EXT_SYNC, 1, 0), other.t);
    apacket *echo = other.sent();
    ASSERT_NE(echo, nullptr);
    release_apacket(echo);

    // The loop sends the token once the pause is over; the alarm bounds the
    // wait should the timer never fire.
    alarm(20);
    for (int pass = 0; pass < 10 && extend_pauses_for_test() != 0; pass++)
        fdevent_run_once();
    alarm(0);
    EXPECT_EQ(take_token(failing).size(), 20u);
    EXPECT_TRUE(failing.reads_packets());
    EXPECT_EQ(failing.t->failed_auth_count, 12u);
}

// A wireless signature from a host that has not answered the identity
// challenge is dropped before any stored key is tried: it counts as no
// failure and brings no new token.
TEST_F(WexExtend, WirelessSignatureBeforeTheIdentityCheckIsDropped) {
    FakeTransport f;
    f.t->is_network = 1;
    for (int i = 0; i < 3; i++)
        handle_extend_packet(packet(EXT_WAUTH, AUTH_TYPE_SIGNATURE, 0, std::string(256, 's')), f.t);
    EXPECT_EQ(f.t->failed_auth_count, 0u);
    EXPECT_EQ(f.sent(), nullptr);
}

TEST_F(WexExtend, ATransportRemovedDuringItsPauseLeavesNothingBehind) {
    FakeTransport f;
    f.t->failed_auth_count = 40;
    send_bad_signature(f.t);
    ASSERT_EQ(extend_pauses_for_test(), 1);
    // Removal takes the Transport out of the loop, then runs its watches.
    fdevent_unregister(&f.t->event);
    f.t->pair_fd = -1;
    run_disconnect_watches(f.t);
    EXPECT_EQ(extend_pauses_for_test(), 0);
    EXPECT_EQ(f.t->disconnect_watches.next, &f.t->disconnect_watches);
}

} // namespace
