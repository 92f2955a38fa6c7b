// The USB Transport's life on the emulated link: malformed packets end it,
// unplugging takes it offline, and the phone reopens its gadget node for the
// next host.
#include <string.h>

#include <string>

#include "phone.h"
#include "usb_host.h"

namespace {

const char kRegisteredLine[] =
    "D/wex_debug: usb_linux_client:usb_open_thread\\[L-[0-9]+\\]: register_transport usb_fd[0-9]+$";

// Position of the `n`-th (1-based) occurrence of `needle` in `text`, or npos.
size_t nth(const std::string &text, const std::string &needle, int n) {
    size_t at = std::string::npos;
    for (int i = 0; i < n; i++) {
        at = text.find(needle, at == std::string::npos ? 0 : at + 1);
        if (at == std::string::npos) break;
    }
    return at;
}

struct MalformedCase {
    const char *name;
    amessage header;
    const char *payload; // sent as a second transfer when not null
    const char *reason;  // what the reading side logs
};

class MalformedPacket : public PhoneTest, public ::testing::WithParamInterface<MalformedCase> {};

TEST_P(MalformedPacket, EndsTheTransportAndTheNodeIsReopened) {
    const MalformedCase &c = GetParam();
    ASSERT_TRUE(phone.start());
    ASSERT_TRUE(phone.wait_for_logcat_line(kRegisteredLine));
    wex_conn *conn = usb_attach(phone);
    ASSERT_NE(conn, nullptr);
    ASSERT_EQ(wex_send_raw(conn, &c.header, c.payload, c.payload ? strlen(c.payload) : 0), 0);

    // The phone ends the connection: the host is unplugged.
    wex_packet p;
    EXPECT_EQ(wex_recv(conn, &p, kPacketWaitMs), 0);
    wex_close(conn);

    ASSERT_TRUE(phone.wait_for_logcat(c.reason));
    ASSERT_TRUE(phone.wait_for_logcat_line(kRegisteredLine, 2));
    const std::string log = phone.logcat();
    size_t reason = log.find(c.reason);
    size_t failed = log.find(": remote read failed for transport", reason);
    size_t offline = log.find("wex: offline", failed);
    EXPECT_NE(offline, std::string::npos) << log;
    EXPECT_LT(offline, nth(log, "register_transport usb_fd", 2));
}

constexpr uint32_t kWrteMagic = A_WRTE ^ 0xFFFFFFFFu;

INSTANTIATE_TEST_SUITE_P(Cases, MalformedPacket,
                         ::testing::Values(MalformedCase{"BadMagic",
                                                         {A_CNXN, A_VERSION, MAX_PAYLOAD, 0, 0,
                                                          A_CNXN},
                                                         nullptr,
                                                         "]:  invalid magic: "},
                                           // "ab" sums to 195, not 196.
                                           MalformedCase{"BadChecksum",
                                                         {A_WRTE, 1, 1, 2, 196, kWrteMagic},
                                                         "ab",
                                                         "]: remote usb: check_data failed: "},
                                           MalformedCase{"OversizedPayload",
                                                         {A_WRTE, 1, 1, 4097, 0, kWrteMagic},
                                                         nullptr,
                                                         "]: data length 4097 > MAX_PAYLOAD: "}),
                         [](const auto &info) { return std::string(info.param.name); });

// Unplugging takes the Transport offline; once both of its threads have
// ended it is freed and the node is reopened as a new Transport, which serves
// the next host.
TEST_F(PhoneTest, UnplugTakesTheTransportOfflineAndTheNextHostIsServed) {
    ASSERT_TRUE(phone.start());
    wex_conn *c = usb_connect(phone);
    ASSERT_NE(c, nullptr);
    EXPECT_STREQ(wex_state(c), "device");
    wex_close(c);

    ASSERT_TRUE(phone.wait_for_logcat_line(kRegisteredLine, 2));
    const std::string log = phone.logcat();
    const size_t second = nth(log, "register_transport usb_fd", 2);
    size_t offline = log.find("]: wex: offline\n");
    EXPECT_LT(offline, second) << log;
    // Both threads end before the record goes and the node is reopened.
    for (const char *line : {": transport output thread is exiting: ",
                             ": transport input thread is exiting, fd ", " unref (count=1)"}) {
        size_t at = log.find(line);
        EXPECT_LT(at, second) << line << "\n" << log;
        EXPECT_EQ(log.find(line, at + 1), std::string::npos) << line << "\n" << log;
    }

    c = usb_connect(phone);
    ASSERT_NE(c, nullptr);
    EXPECT_STREQ(wex_state(c), "device");
    wex_close(c);
}

} // namespace
