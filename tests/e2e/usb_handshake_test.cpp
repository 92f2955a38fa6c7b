// The connection handshake over the emulated USB link: "CNXN", the identity
// challenge "PERM" and the daemon's own banner, driven by the wex tool and by
// the client library packet by packet.
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "identity.h"
#include "phone.h"
#include "usb_host.h"

namespace {

const std::string kHostBanner("host::9", 8); // with its NUL

CommandResult wex(const Phone &phone, const std::string &key, const std::string &command,
                  const std::vector<std::string> &options = {}) {
    std::vector<std::string> argv = {WEX_BIN, "-u", phone.info("usb"), "--identity", key};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.push_back(command);
    return run_command(argv);
}

// Decrypts the identity of a "PERM" challenge with the phone's key.
std::string identity_of(const Phone &phone, const wex_packet &perm) {
    uint8_t identity[IDENTITY_SIZE];
    char err[256] = "";
    if (identity_answer(phone.info("identity_key").c_str(), perm.data, perm.msg.data_length - 1,
                        identity, err, sizeof(err)) != 0) {
        ADD_FAILURE() << err;
        return "";
    }
    return std::string(reinterpret_cast<char *>(identity), sizeof(identity));
}

class GetState : public PhoneTest, public ::testing::WithParamInterface<bool> {};

TEST_P(GetState, PrintsTheBannerTypeOfTheDaemon) {
    const bool recovery = GetParam();
    ASSERT_TRUE(phone.start({.recovery = recovery}));
    CommandResult r = wex(phone, phone.info("identity_key"), "get-state");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, recovery ? "recovery\n" : "device\n");

    // The banner on the wire: version, payload size and the text with its NUL.
    wex_conn *c = usb_attach(phone);
    ASSERT_NE(c, nullptr);
    wex_packet p;
    ASSERT_TRUE(send_text(c, A_CNXN, A_VERSION, MAX_PAYLOAD, kHostBanner));
    ASSERT_TRUE(next_packet(c, &p));
    ASSERT_EQ(p.msg.command, A_PERM);
    ASSERT_TRUE(send_text(c, A_PERM, A_VERSION, MAX_PAYLOAD, identity_of(phone, p) + '\0'));
    ASSERT_TRUE(next_packet(c, &p));
    EXPECT_EQ(p.msg.command, A_CNXN);
    EXPECT_EQ(p.msg.arg0, A_VERSION);
    EXPECT_EQ(p.msg.arg1, (uint32_t)MAX_PAYLOAD);
    EXPECT_EQ(payload(p), recovery ? std::string("recovery::9", 12) : std::string("device::9", 10));
    wex_close(c);
}

INSTANTIATE_TEST_SUITE_P(Modes, GetState, ::testing::Bool(),
                         [](const auto &info) { return info.param ? "Recovery" : "Device"; });

TEST_F(PhoneTest, WexReportsARefusedIdentityAndAMissingPhone) {
    ASSERT_TRUE(phone.start());
    char dir[] = "/tmp/usb_handshake_key.XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    char err[256] = "";
    ASSERT_EQ(identity_keygen(dir, err, sizeof(err)), 0) << err;

    CommandResult r =
        wex(phone, std::string(dir) + "/wex_identity.key", "get-state", {"--timeout", "2"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    // Depending on the two keys, the wrong one either cannot decrypt the
    // challenge at all or yields an identity the phone ignores.
    EXPECT_NE(r.err.find("identity"), std::string::npos) << r.err;

    r = run_command({WEX_BIN, "-u", std::string(dir) + "/no-link", "--identity",
                     std::string(dir) + "/wex_identity.key", "get-state"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("no USB link at " + std::string(dir) +
                         "/no-link on the PC: the phone is not running (an emulated phone: "
                         "zoro-emu start STATE)"),
              std::string::npos)
        << r.err;
    (void)run_command({"rm", "-rf", dir});
}

// The daemon serves streams only after the host has answered the identity
// challenge: an "OPEN" before that gets no answer at all, one afterwards is
// answered (with "CLSE", as the name is no service). The daemon handles the
// packets of one link in order, so the first answer after a sequence shows
// which of its packets were served.
TEST_F(PhoneTest, IdentityAnswerGatesStreams) {
    ASSERT_TRUE(phone.start());
    wex_conn *c = usb_attach(phone);
    ASSERT_NE(c, nullptr);
    wex_packet p;

    ASSERT_TRUE(send_text(c, A_CNXN, A_VERSION, MAX_PAYLOAD, kHostBanner));
    ASSERT_TRUE(next_packet(c, &p));
    ASSERT_EQ(p.msg.command, A_PERM);
    EXPECT_EQ(p.msg.arg0, A_VERSION);
    EXPECT_EQ(p.msg.arg1, (uint32_t)MAX_PAYLOAD);
    ASSERT_EQ(p.msg.data_length, 129u);
    EXPECT_EQ(p.data[128], 0);
    const std::string identity = identity_of(phone, p);
    ASSERT_EQ(identity.size(), 128u);

    // Not yet authorised: these "OPEN"s are dropped, and 128 bytes are not
    // an answer; 129 are.
    ASSERT_TRUE(send_text(c, A_OPEN, 4, 0, std::string("shell:", 7)));
    ASSERT_TRUE(send_text(c, A_PERM, A_VERSION, MAX_PAYLOAD, identity));
    ASSERT_TRUE(send_text(c, A_OPEN, 5, 0, std::string("shell:", 7)));
    ASSERT_TRUE(send_text(c, A_PERM, A_VERSION, MAX_PAYLOAD, identity + '\0'));
    ASSERT_TRUE(next_packet(c, &p));
    EXPECT_EQ(p.msg.command, A_CNXN) << command_name(p.msg.command);
    EXPECT_EQ(payload(p), std::string("device::9", 10));

    // The identity is used up: a second answer gets no second banner.
    ASSERT_TRUE(send_text(c, A_PERM, A_VERSION, MAX_PAYLOAD, identity + '\0'));
    ASSERT_TRUE(send_text(c, A_OPEN, 6, 0, std::string("nosuch:", 8)));
    ASSERT_TRUE(next_packet(c, &p));
    EXPECT_EQ(p.msg.command, A_CLSE) << command_name(p.msg.command);
    EXPECT_EQ(p.msg.arg0, 0u);
    EXPECT_EQ(p.msg.arg1, 6u);
    wex_close(c);
}

TEST_F(PhoneTest, StreamPacketsBeforeCnxnAreDropped) {
    ASSERT_TRUE(phone.start());
    wex_conn *c = usb_attach(phone);
    ASSERT_NE(c, nullptr);
    ASSERT_TRUE(send_text(c, A_OPEN, 1, 0, std::string("shell:", 7)));
    ASSERT_TRUE(send_text(c, A_OKAY, 1, 1, ""));
    ASSERT_TRUE(send_text(c, A_WRTE, 1, 1, "data"));
    ASSERT_TRUE(send_text(c, A_CLSE, 1, 1, ""));
    ASSERT_TRUE(send_text(c, A_CNXN, A_VERSION, MAX_PAYLOAD, kHostBanner));
    wex_packet p;
    ASSERT_TRUE(next_packet(c, &p));
    EXPECT_EQ(p.msg.command, A_PERM) << command_name(p.msg.command);
    wex_close(c);
}

// With a 2048-bit key the raw encryption of the 128-byte identity fails at
// each of the five attempts, and no challenge is sent. Putting a usable key
// back shows that nothing was sent before: the first packet that arrives is
// the challenge made with that key.
TEST_F(PhoneTest, OversizedKeyFailsEveryAttempt) {
    ASSERT_TRUE(phone.create());
    const std::string data_key = phone.path("/data/system/wex_pub.key");
    const std::string good_key = read_file(data_key);
    ASSERT_NE(good_key, "");
    CommandResult gen = run_command(
        {"sh", "-c", "openssl genrsa 2048 2>/dev/null | openssl rsa -pubout 2>/dev/null"});
    ASSERT_EQ(gen.status, 0);
    ASSERT_NE(gen.out.find("BEGIN PUBLIC KEY"), std::string::npos);
    // A version above the system's keeps the data copy from being refreshed.
    ASSERT_EQ(run_command({"sh", "-c", "printf '%s' \"$1\" > \"$2\" && echo 99 > \"$3\"", "-",
                           gen.out, data_key, phone.path("/data/system/wexversion")})
                  .status,
              0);
    ASSERT_TRUE(phone.start());

    wex_conn *c = usb_attach(phone);
    ASSERT_NE(c, nullptr);
    ASSERT_TRUE(send_text(c, A_CNXN, A_VERSION, MAX_PAYLOAD, kHostBanner));
    ASSERT_TRUE(phone.wait_for_logcat_line(
        "E/wex_debug: permission:encrypt_identity\\[L-[0-9]+\\]:  Encrypt error! [^ ]+:[0-9]+: ",
        5));

    ASSERT_EQ(
        run_command({"sh", "-c", "printf '%s' \"$1\" > \"$2\"", "-", good_key, data_key}).status,
        0);
    ASSERT_TRUE(send_text(c, A_CNXN, A_VERSION, MAX_PAYLOAD, kHostBanner));
    wex_packet p;
    ASSERT_TRUE(next_packet(c, &p));
    EXPECT_EQ(p.msg.command, A_PERM);
    EXPECT_EQ(p.msg.data_length, 129u);
    std::string logcat = phone.logcat();
    size_t encrypt_errors = 0;
    for (size_t at = logcat.find(" Encrypt error! "); at != std::string::npos;
         at = logcat.find(" Encrypt error! ", at + 1))
        encrypt_errors++;
    EXPECT_EQ(encrypt_errors, 5u);
    wex_close(c);
}

} // namespace
