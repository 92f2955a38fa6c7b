// End-to-end tests of Wi-Fi mode and the property services on an emulated
// phone: switching Wi-Fi on over USB with `wex setprop`, connecting from the
// PC's namespace over TCP with the identity check and the wireless key
// authentication (a new host hands over its key once), the exact answers of
// the property services and "remote_ctrl:", and the wex property commands.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <stdlib.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <string>
#include <vector>

#include "ext_commands.h"
#include "hostkeys.h"
#include "phone.h"
#include "usb_host.h"
#include "wex_utils.h"

namespace {

// Runs wex over the phone's USB link.
CommandResult wex_usb(const Phone &phone, const std::vector<std::string> &args) {
    std::vector<std::string> argv = {WEX_BIN, "-u", phone.info("usb"), "--identity",
                                     phone.info("identity_key")};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_command(argv);
}

// Runs wex in the PC's network namespace over TCP, with `home` as its home
// directory (where its default wireless key lives).
CommandResult wex_tcp(const Phone &phone, const std::string &home,
                      const std::vector<std::string> &args) {
    std::vector<std::string> argv = {"env",
                                     "-u",
                                     "WEX_WIRELESS_KEY",
                                     "HOME=" + home,
                                     WEX_BIN,
                                     "-t",
                                     phone.info("tcp"),
                                     "--identity",
                                     phone.info("identity_key")};
    argv.insert(argv.end(), args.begin(), args.end());
    return phone.exec(argv);
}

// Opens `service` over USB and returns everything the phone writes on the
// stream; `*closed` tells whether the phone then closed it.
std::string service_answer(const Phone &phone, const std::string &service, bool *closed) {
    *closed = false;
    std::string out;
    wex_conn *c = usb_connect(phone);
    if (c == nullptr) return out;
    const uint32_t id = 1;
    uint32_t remote = 0;
    EXPECT_TRUE(send_text(c, A_OPEN, id, 0, service + '\0'));
    wex_packet p;
    for (int i = 0; i < 100; i++) { // bounded: the answers are a packet or two
        if (!next_packet(c, &p)) break;
        if (p.msg.arg1 != id) continue;
        if (p.msg.command == A_OKAY) remote = p.msg.arg0;
        if (p.msg.command == A_WRTE) {
            out += payload(p);
            EXPECT_TRUE(send_text(c, A_OKAY, id, remote, ""));
        }
        if (p.msg.command == A_CLSE) {
            *closed = true;
            break;
        }
    }
    wex_close(c);
    return out;
}

// A client-library connection from the PC's network namespace to the phone's
// TCP listener, without any packet exchange; null on failure.
wex_conn *pc_open(const Phone &phone) {
    int pc = open(("/run/netns/" + phone.info("pc_netns")).c_str(), O_RDONLY | O_CLOEXEC);
    int self = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    wex_conn *c = nullptr;
    char err[256] = "";
    if (pc >= 0 && self >= 0 && setns(pc, CLONE_NEWNET) == 0) {
        c = wex_open_tcp(phone.info("tcp").c_str(), kPacketWaitMs, err, sizeof(err));
        EXPECT_EQ(setns(self, CLONE_NEWNET), 0);
    }
    if (pc >= 0) close(pc);
    if (self >= 0) close(self);
    EXPECT_NE(c, nullptr) << err;
    return c;
}

size_t count_of(const std::string &text, const std::string &needle) {
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        n++;
    return n;
}

class WirelessTest : public PhoneTest {
  protected:
    void SetUp() override {
        PhoneTest::SetUp();
        home_ = phone.state() + "/pc-home";
        ASSERT_EQ(run_command({"mkdir", "-p", home_}).status, 0);
    }
    std::string home_;
};

// Wi-Fi on over USB; then a new host connects over TCP twice: the first time
// it hands over its wireless key (made on first use), the second time its
// signature alone is accepted. Services work over TCP as over USB.
TEST_F(WirelessTest, NewHostHandsOverItsKeyOnceAndIsTrustedThen) {
    ASSERT_TRUE(phone.start());
    // Without the framework stand-in, which the phone starts at boot.
    ASSERT_EQ(phone.emu({"framework", phone.state(), "stop"}).status, 0);
    ASSERT_TRUE(wait_until([&] { return phone.info("framework_connected") == "0"; }));
    CommandResult on = wex_usb(phone, {"setprop", "wex.wireless.enable", "true"});
    ASSERT_EQ(on.status, 0) << on.err;
    // No framework is connected: the discovery request fails, the listener
    // runs all the same, and the property itself is left to the daemon.
    EXPECT_TRUE(phone.wait_for_logcat("send wireless_discovery msg failed!"));
    ASSERT_TRUE(phone.wait_for_logcat("begin server_socket_thread, port = 6666"));
    EXPECT_EQ(phone.getprop("wex.wireless.enable"), "");

    const std::string phone_keys = phone.path("/data/system/wex_wireless_keys");
    const std::string host_key = home_ + "/.wex/wex_wireless.key";
    CommandResult first = wex_tcp(phone, home_, {"get-state"});
    ASSERT_EQ(first.status, 0) << first.err;
    EXPECT_EQ(first.out, "device\n");
    EXPECT_NE(first.err.find("made a new wireless key " + host_key), std::string::npos)
        << first.err;
    std::string public_line = read_file(host_key + ".pub");
    ASSERT_FALSE(public_line.empty());
    EXPECT_EQ(read_file(phone_keys), public_line);
    // Refused once (a second token), then accepted.
    EXPECT_EQ(count_of(phone.logcat(), "Calling send_wireless_auth_request"), 2u);

    CommandResult second = wex_tcp(phone, home_, {"getprop", "ro.serialno"});
    ASSERT_EQ(second.status, 0) << second.err;
    EXPECT_EQ(second.out, phone.info("serial") + "\n");
    EXPECT_EQ(second.err, "");
    EXPECT_EQ(read_file(phone_keys), public_line);
    EXPECT_EQ(count_of(phone.logcat(), "Calling send_wireless_auth_request"), 3u);

    // A key named on the command line that the phone does not know yet is
    // handed over too; a named key that does not exist is an error.
    std::string other = home_ + "/other.key";
    ASSERT_EQ(run_command({WEX_BIN, "keygen", "wireless", other}).status, 0);
    CommandResult third = wex_tcp(phone, home_, {"--wireless-key", other, "get-state"});
    ASSERT_EQ(third.status, 0) << third.err;
    EXPECT_EQ(read_file(phone_keys), public_line + read_file(other + ".pub"));
    CommandResult missing = wex_tcp(phone, home_, {"--wireless-key", other + ".x", "get-state"});
    EXPECT_EQ(missing.status, 1);
    EXPECT_NE(missing.err.find(other + ".x"), std::string::npos) << missing.err;

    // After a restart the stored keys are loaded and trusted.
    ASSERT_TRUE(phone.stop());
    ASSERT_TRUE(phone.start());
    ASSERT_EQ(wex_usb(phone, {"setprop", "wex.wireless.enable", "true"}).status, 0);
    ASSERT_TRUE(phone.wait_for_logcat("begin server_socket_thread, port = 6666", 2));
    CommandResult again = wex_tcp(phone, home_, {"get-state"});
    ASSERT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(read_file(phone_keys), public_line + read_file(other + ".pub"));
}

// A TCP host that skips the identity answer can neither hand over a key nor
// be accepted with it: its signatures are not even looked at (no new token
// comes back), so it has no token to sign.
TEST_F(WirelessTest, KeysOnlyFromHostsThatPassedTheIdentityCheck) {
    ASSERT_TRUE(phone.start());
    ASSERT_EQ(wex_usb(phone, {"setprop", "wex.wireless.enable", "true"}).status, 0);
    ASSERT_TRUE(phone.wait_for_logcat("begin server_socket_thread, port = 6666"));
    std::string key_path = home_ + "/intruder.key";
    char err[256] = "";
    ASSERT_EQ(hostkeys_generate(key_path.c_str(), err, sizeof(err)), 0) << err;
    EVP_PKEY *key = hostkeys_load(key_path.c_str(), err, sizeof(err));
    ASSERT_NE(key, nullptr) << err;
    char line[HOSTKEY_PUBLIC_LINE_MAX];
    int line_length = hostkeys_public_line(key, line, sizeof(line), err, sizeof(err));
    ASSERT_GT(line_length, 0) << err;

    wex_conn *c = pc_open(phone);
    ASSERT_NE(c, nullptr);
    wex_packet p;
    ASSERT_TRUE(send_text(c, A_CNXN, A_VERSION, MAX_PAYLOAD, std::string("host::9", 8)));
    ASSERT_TRUE(next_packet(c, &p));
    EXPECT_EQ(p.msg.command, A_PERM);

    // A signature over the only bytes the host has, the challenge.
    uint8_t signature[RSA_SIGNATURE_SIZE];
    ASSERT_EQ(hostkeys_sign_token(key, p.data, AUTH_TOKEN_SIZE, signature, err, sizeof(err)), 0);
    EVP_PKEY_free(key);
    ASSERT_TRUE(send_text(c, EXT_WAUTH, AUTH_TYPE_SIGNATURE, 0, std::string(256, 'x')));
    ASSERT_EQ(wex_send(c, EXT_WAUTH, AUTH_TYPE_PUBLIC_KEY, 0, line, (size_t)line_length + 1), 0);
    ASSERT_EQ(wex_send(c, EXT_WAUTH, AUTH_TYPE_SIGNATURE, 0, signature, sizeof(signature)), 0);
    // Neither a token nor the banner comes back. The phone handles a
    // connection's packets in order: once the echo of a connection check is
    // back, everything before it has been dealt with.
    ASSERT_TRUE(send_text(c, EXT_SYNC, 1, 0, ""));
    ASSERT_TRUE(next_packet(c, &p));
    EXPECT_EQ(p.msg.command, EXT_SYNC);
    wex_close(c);
    EXPECT_EQ(read_file(phone.path("/data/system/wex_wireless_keys")), "");
}

// The exact answers of the property services and "remote_ctrl:", each
// followed by the end of the stream.
TEST_F(WirelessTest, ServiceAnswers) {
    ASSERT_TRUE(phone.start());
    const std::string longest(91, 'x');
    ASSERT_TRUE(phone.setprop("sys.zoro.new_version", "1"));
    ASSERT_TRUE(phone.setprop("test.longest", longest));
    ASSERT_TRUE(phone.setprop("test.empty", ""));

    const struct {
        std::string service;
        std::string answer;
    } cases[] = {
        {"getproperty:sys.zoro.new_version", "14091601"},
        {"getproperty:wex.remote_ctrl.support", "false"},
        {"getproperty:test.longest", longest},
        {"getproperty:test.empty", WEX_EMPTY},
        {"getproperty:test.unset", WEX_EMPTY},
        {"setproperty:test.colons:a:b::c", WEX_FINISH},
        {"setproperty:test.cleared:", WEX_FINISH},
        {"setproperty:test.toolong:" + longest + "x", WEX_BREAK},
        {"setproperty:test.nocolon", WEX_BREAK},
        {"setproperty:wex.wireless.enable:maybe", WEX_FINISH},
        {"getversion:", "9"},
        {"remote_ctrl:", "FAIL"},
        {"remote_ctrl:anything", "FAIL"},
    };
    for (const auto &c : cases) {
        bool closed = false;
        EXPECT_EQ(service_answer(phone, c.service, &closed), c.answer) << c.service;
        EXPECT_TRUE(closed) << c.service;
    }
    EXPECT_EQ(phone.getprop("test.colons"), "a:b::c");
    EXPECT_EQ(phone.getprop("test.toolong"), "");
    // "maybe" neither starts the listener nor is stored.
    EXPECT_EQ(phone.getprop("wex.wireless.enable"), "");
    EXPECT_EQ(phone.logcat().find("local_init"), std::string::npos);
    EXPECT_TRUE(phone.wait_for_logcat(
        "this device does not support remote ctrl, call wex_remote_ctrl_proc stub", 2));
    EXPECT_TRUE(phone.wait_for_logcat(
        "this device does not support remote ctrl, call wex_remote_ctrl_init stub"));
}

// The wex commands turn the answers into output and exit status.
TEST_F(WirelessTest, WexPropertyCommands) {
    ASSERT_TRUE(phone.start());
    const struct {
        std::vector<std::string> args;
        int status;
        std::string out;
    } cases[] = {
        {{"setprop", "test.value", "with: colons"}, 0, ""},
        {{"getprop", "test.value"}, 0, "with: colons\n"},
        {{"getprop", "test.unset"}, 0, "\n"},
        {{"getprop", "sys.zoro.new_version"}, 0, "14091601\n"},
        {{"setprop", "ro.serialno", "other"}, 1, ""}, // set once, at boot
        {{"setprop", "a:b", "c"}, 1, ""},
        {{"version"}, 0, "9\n"},
    };
    for (const auto &c : cases) {
        CommandResult r = wex_usb(phone, c.args);
        EXPECT_EQ(r.status, c.status) << c.args[0] << " " << c.args[1] << ": " << r.err;
        EXPECT_EQ(r.out, c.out) << c.args[0];
    }
}

} // namespace
