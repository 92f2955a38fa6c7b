// The extended commands over the USB link: a host holding a debug key whose
// public half is in the phone's "/adb_keys" connects through EXT_CNXN and
// EXT_AUTH, with keys made by Debian's `adb keygen` and by `wex keygen`.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include <openssl/evp.h>

#include "base64.h"
#include "ext_commands.h"
#include "hostkeys.h"
#include "phone.h"
#include "usb_host.h"

namespace {

const std::string kUsbConfig = "persist.sys.usb.config";

// A temporary directory removed with the object.
struct TempDir {
    std::string path;
    TempDir() {
        char name[] = "/tmp/extension_test.XXXXXX";
        if (mkdtemp(name) != nullptr) path = name;
    }
    ~TempDir() {
        if (!path.empty()) std::filesystem::remove_all(path);
    }
};

// A private key and its public key line, made by `adb keygen`.
struct AdbKey {
    std::string path;
    std::string public_line;
    EVP_PKEY *key = nullptr;
    ~AdbKey() { EVP_PKEY_free(key); }
};

void adb_keygen(const std::string &path, AdbKey *out) {
    CommandResult r = run_command({"adb", "keygen", path});
    ASSERT_EQ(r.status, 0) << r.err;
    out->path = path;
    out->public_line = read_file(path + ".pub");
    ASSERT_FALSE(out->public_line.empty());
    char err[256] = "";
    out->key = hostkeys_load(path.c_str(), err, sizeof(err));
    ASSERT_NE(out->key, nullptr) << err;
}

std::string sign(EVP_PKEY *key, const std::string &token) {
    uint8_t signature[RSA_SIGNATURE_SIZE];
    char err[256] = "";
    EXPECT_EQ(hostkeys_sign_token(key, reinterpret_cast<const uint8_t *>(token.data()),
                                  token.size(), signature, err, sizeof(err)),
              0)
        << err;
    return std::string(reinterpret_cast<char *>(signature), sizeof(signature));
}

// Key file lines that are not keys: 523 bytes of base64, and a whole record
// whose word count is 32 (a 1024-bit key's).
std::string broken_key_lines(const std::string &good_line) {
    std::string b64 = good_line.substr(0, good_line.find(' '));
    uint8_t record[RSA_KEY_RECORD_SIZE + 1];
    EXPECT_EQ(base64_decode(b64.data(), b64.size(), record, sizeof(record)), RSA_KEY_RECORD_SIZE);
    char text[1024];
    EXPECT_GT(base64_encode(record, 523, text, sizeof(text)), 0);
    std::string lines = std::string(text) + " short\n";
    record[0] = 32;
    EXPECT_GT(base64_encode(record, RSA_KEY_RECORD_SIZE, text, sizeof(text)), 0);
    return lines + text + "\tsmall@key\n";
}

bool write_key_file(const Phone &phone, const std::string &text) {
    FILE *f = fopen(phone.path("/adb_keys").c_str(), "w");
    if (f == nullptr) return false;
    bool ok = fwrite(text.data(), 1, text.size(), f) == text.size();
    return fclose(f) == 0 && ok;
}

// The next packet, which must be a token; returns its 20 bytes.
std::string next_token(wex_conn *c) {
    wex_packet p;
    if (!next_packet(c, &p)) return "<none>";
    EXPECT_EQ(p.msg.command, EXT_AUTH);
    EXPECT_EQ(p.msg.arg0, AUTH_TYPE_TOKEN);
    EXPECT_EQ(p.msg.data_length, 20u);
    return payload(p);
}

bool send_signature(wex_conn *c, const std::string &signature) {
    return send_text(c, EXT_AUTH, AUTH_TYPE_SIGNATURE, 0, signature);
}

bool send_connect_request(wex_conn *c) {
    return send_text(c, EXT_CNXN, 0x01000000, 4096, std::string("host::", 7));
}

std::string expected_banner(const Phone &phone) {
    std::string banner = "device::";
    for (const char *name : {"ro.product.name", "ro.product.model", "ro.product.device"})
        banner += std::string(name) + "=" + phone.getprop(name) + ";";
    return banner + '\0';
}

// Sends a connection check and waits for its echo: everything the phone did
// for earlier packets is done by then.
void sync_with_phone(wex_conn *c) {
    ASSERT_TRUE(send_text(c, EXT_SYNC, 1, 2, "sync"));
    wex_packet p;
    ASSERT_TRUE(next_packet(c, &p));
    EXPECT_EQ(p.msg.command, EXT_SYNC);
    EXPECT_EQ(payload(p), "sync");
}

// Position of the first `needle` in `text` at or after `from`.
size_t find_from(const std::string &text, const std::string &needle, size_t from) {
    return from == std::string::npos ? std::string::npos : text.find(needle, from);
}

struct UsbConfigCase {
    const char *name;
    const char *before; // null: unset
    const char *after;  // null: still unset
};

class DebugKey : public PhoneTest, public ::testing::WithParamInterface<UsbConfigCase> {};

TEST_P(DebugKey, AnAdbKeyIsAcceptedAndSwitchesTheAdbFunctionOn) {
    const UsbConfigCase &param = GetParam();
    TempDir dir;
    AdbKey adb;
    ASSERT_NO_FATAL_FAILURE(adb_keygen(dir.path + "/adbkey", &adb));
    ASSERT_TRUE(phone.create());
    ASSERT_TRUE(write_key_file(phone, broken_key_lines(adb.public_line) + adb.public_line));
    if (param.before != nullptr) {
        ASSERT_TRUE(phone.setprop(kUsbConfig, param.before));
    }
    ASSERT_TRUE(phone.start());
    EXPECT_TRUE(phone.wait_for_logcat("Loading keys from '/adb_keys'"));
    EXPECT_TRUE(phone.wait_for_logcat("/adb_keys: Invalid base64 data ret=523"));
    EXPECT_TRUE(phone.wait_for_logcat("/adb_keys: Invalid key len 32"));

    wex_conn *c = usb_attach(phone);
    ASSERT_NE(c, nullptr);
    ASSERT_TRUE(send_connect_request(c));
    std::string token = next_token(c);
    ASSERT_TRUE(send_signature(c, sign(adb.key, token)));
    wex_packet p;
    ASSERT_TRUE(next_packet(c, &p));
    EXPECT_EQ(p.msg.command, EXT_CNXN);
    EXPECT_EQ(p.msg.arg0, 0x01000000u);
    EXPECT_EQ(p.msg.arg1, 4096u);
    EXPECT_EQ(payload(p), expected_banner(phone));
    ASSERT_NO_FATAL_FAILURE(sync_with_phone(c));
    wex_close(c);

    if (param.after != nullptr)
        EXPECT_EQ(phone.getprop(kUsbConfig), param.after);
    else
        EXPECT_FALSE(std::filesystem::exists(phone.info("props") + "/" + kUsbConfig));
    EXPECT_TRUE(phone.wait_for_logcat("adb: online"));
}

INSTANTIATE_TEST_SUITE_P(UsbConfig, DebugKey,
                         ::testing::Values(UsbConfigCase{"Mtp", "mtp", "mtp,adb"},
                                           UsbConfigCase{"MtpAdb", "mtp,adb", "mtp,adb"},
                                           UsbConfigCase{"Unset", nullptr, nullptr}),
                         [](const auto &info) { return info.param.name; });

// A phone whose key file holds one `adb keygen` key.
class ExtensionTest : public PhoneTest {
  protected:
    void SetUp() override {
        PhoneTest::SetUp();
        if (IsSkipped()) return;
        ASSERT_NO_FATAL_FAILURE(adb_keygen(dir.path + "/adbkey", &adb));
        ASSERT_TRUE(phone.create());
        ASSERT_TRUE(write_key_file(phone, adb.public_line));
        ASSERT_TRUE(phone.start());
    }
    TempDir dir;
    AdbKey adb;
};

TEST_F(ExtensionTest, EachConnectRequestReplacesTheToken) {
    wex_conn *c = usb_attach(phone);
    ASSERT_NE(c, nullptr);
    ASSERT_TRUE(send_connect_request(c));
    std::string first = next_token(c);
    ASSERT_TRUE(send_connect_request(c));
    std::string second = next_token(c);
    EXPECT_NE(first, second);

    // The first token is no longer the one checked: a new token follows.
    ASSERT_TRUE(send_signature(c, sign(adb.key, first)));
    std::string third = next_token(c);
    EXPECT_NE(third, second);
    ASSERT_TRUE(send_signature(c, sign(adb.key, third)));
    wex_packet p;
    ASSERT_TRUE(next_packet(c, &p));
    EXPECT_EQ(p.msg.command, EXT_CNXN);
    wex_close(c);
}

TEST_F(ExtensionTest, RepeatedFailuresHoldTheNextTokenBack) {
    char err[256] = "";
    ASSERT_EQ(hostkeys_generate((dir.path + "/stranger").c_str(), err, sizeof(err)), 0) << err;
    EVP_PKEY *stranger = hostkeys_load((dir.path + "/stranger").c_str(), err, sizeof(err));
    ASSERT_NE(stranger, nullptr) << err;

    wex_conn *c = usb_attach(phone);
    ASSERT_NE(c, nullptr);
    ASSERT_TRUE(send_connect_request(c));
    std::string token = next_token(c);
    // Wrong lengths count as failures too.
    ASSERT_TRUE(send_signature(c, sign(stranger, token).substr(1)));
    token = next_token(c);
    ASSERT_TRUE(send_signature(c, sign(stranger, token) + 'x'));
    token = next_token(c);
    for (int i = 3; i <= 11; i++) {
        ASSERT_TRUE(send_signature(c, sign(stranger, token)));
        token = next_token(c);
    }
    ASSERT_NO_FATAL_FAILURE(sync_with_phone(c));
    EXPECT_EQ(phone.logcat().find("consecutive failed signatures"), std::string::npos);

    // The twelfth: a connection check sent right after it is answered only
    // after the new token, as if the phone had slept.
    ASSERT_TRUE(send_signature(c, sign(stranger, token)));
    ASSERT_TRUE(send_text(c, EXT_SYNC, 1, 0, ""));
    token = next_token(c);
    wex_packet p;
    ASSERT_TRUE(next_packet(c, &p));
    EXPECT_EQ(p.msg.command, EXT_SYNC);
    ASSERT_TRUE(phone.wait_for_logcat("handle_extend_packet() SYN", 2));
    std::string log = phone.logcat();
    size_t paused = log.find("12 consecutive failed signatures, next token in 1 s");
    size_t sent = find_from(log, "Calling send_auth_request", paused);
    size_t check = find_from(log, "handle_extend_packet() SYN", sent);
    EXPECT_NE(check, std::string::npos) << "pause " << paused << ", token " << sent;

    // The thirteenth waits as well; a good signature then resets the count.
    ASSERT_TRUE(send_signature(c, sign(stranger, token)));
    token = next_token(c);
    ASSERT_TRUE(send_signature(c, sign(adb.key, token)));
    ASSERT_TRUE(next_packet(c, &p));
    EXPECT_EQ(p.msg.command, EXT_CNXN);
    ASSERT_TRUE(send_connect_request(c));
    token = next_token(c);
    ASSERT_TRUE(send_signature(c, sign(stranger, token)));
    next_token(c);
    ASSERT_NO_FATAL_FAILURE(sync_with_phone(c));
    log = phone.logcat();
    EXPECT_NE(log.find("13 consecutive failed signatures"), std::string::npos);
    EXPECT_EQ(log.find(": 1 consecutive failed signatures"), std::string::npos);
    wex_close(c);
    EVP_PKEY_free(stranger);
}

TEST_F(ExtensionTest, ConnectionChecksAreEchoedAndOtherCommandsOnlyLogged) {
    wex_conn *c = usb_attach(phone);
    ASSERT_NE(c, nullptr);
    // A command that is none of the four is dropped: the next packet is the
    // echo of the check after it.
    ASSERT_TRUE(send_text(c, 0xF3505541, 5, 6, "??"));
    ASSERT_TRUE(send_text(c, EXT_SYNC, 0, 9, "off"));
    wex_packet p;
    ASSERT_TRUE(next_packet(c, &p));
    EXPECT_EQ(p.msg.command, EXT_SYNC);
    EXPECT_EQ(p.msg.arg0, 0u);
    EXPECT_EQ(p.msg.arg1, 9u);
    EXPECT_EQ(payload(p), "off");
    EXPECT_TRUE(phone.wait_for_logcat("handle_extend_packet: what is f3505541?!"));
    EXPECT_TRUE(phone.wait_for_logcat("adb: offline"));
    wex_close(c);
}

TEST_F(ExtensionTest, WexConnectsWithADebugKeyOfEitherTool) {
    std::string debug = dir.path + "/debug", other = dir.path + "/other";
    CommandResult r = run_command({WEX_BIN, "keygen", "debug", debug});
    ASSERT_EQ(r.status, 0) << r.err;
    struct stat st;
    ASSERT_EQ(stat(debug.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::string line = read_file(debug + ".pub");
    // The record's 700 base64 characters, a space, user@host and a line end.
    ASSERT_GT(line.size(), 702u);
    EXPECT_EQ(line[700], ' ');
    EXPECT_NE(line.find('@', 701), std::string::npos);
    EXPECT_EQ(line.back(), '\n');
    r = run_command({WEX_BIN, "keygen", "wireless", other});
    ASSERT_EQ(r.status, 0) << r.err;

    // The key file is read at start-up: add the new key and restart.
    ASSERT_TRUE(phone.stop());
    ASSERT_TRUE(write_key_file(phone, line + adb.public_line));
    ASSERT_TRUE(phone.start());
    std::string usb = phone.info("usb");
    for (const std::string &key : {debug, adb.path}) {
        r = run_command({WEX_BIN, "-u", usb, "--debug-key", key, "get-state"});
        EXPECT_EQ(r.status, 0) << key << ": " << r.err;
        EXPECT_EQ(r.out, "device\n");
    }
    r = run_command({WEX_BIN, "-u", usb, "--debug-key", other, "get-state"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("refused the debug key"), std::string::npos) << r.err;
}

} // namespace
