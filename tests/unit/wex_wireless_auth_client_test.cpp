// Tests of the wireless key list and key file (wex_wireless_auth_client):
// loading with bad lines skipped, signature checks, key hand-over written
// once and only when it is a usable key, the bounds of the list and the
// file, and the token and acceptance packets, against a Transport whose
// packets are taken back from its write queue.
#include "wex_wireless_auth_client.h"

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "base64.h"
#include "ext_commands.h"
#include "hostkeys.h"
#include "log_capture.h"
#include "rsa_key.h"
#include "transport.h"

namespace {

std::string read_whole(const std::string &path) {
    std::string out;
    FILE *f = fopen(path.c_str(), "r");
    if (f == nullptr) return out;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof(buffer), f)) > 0)
        out.append(buffer, n);
    fclose(f);
    return out;
}

void write_whole(const std::string &path, const std::string &text) {
    FILE *f = fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(fwrite(text.data(), 1, text.size(), f), text.size());
    fclose(f);
}

size_t count_of(const std::string &text, const std::string &needle) {
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        n++;
    return n;
}

// A host key made for the test: the private key and its public key line.
struct HostKey {
    EVP_PKEY *key = nullptr;
    std::string line; // "BASE64 comment", no line end
    ~HostKey() { EVP_PKEY_free(key); }
};

// Base64 of a key record whose first word is `word_count`, cut to `size`
// bytes.
std::string record_text(uint32_t word_count, size_t size) {
    RSAKeyRecord record = {};
    record.word_count = word_count;
    record.exponent = 65537;
    uint8_t bytes[RSA_KEY_RECORD_SIZE];
    rsa_key_record_encode(&record, bytes);
    char text[800];
    EXPECT_GT(base64_encode(bytes, size, text, sizeof(text)), 0);
    return text;
}

// The line of a well-formed key record that differs from others by `n`;
// loading does not check the numbers themselves.
std::string numbered_key_line(uint32_t n) {
    RSAKeyRecord record = {};
    record.word_count = RSA_KEY_WORDS;
    record.modulus[0] = n;
    record.exponent = 65537;
    uint8_t bytes[RSA_KEY_RECORD_SIZE];
    rsa_key_record_encode(&record, bytes);
    char text[800];
    EXPECT_GT(base64_encode(bytes, sizeof(bytes), text, sizeof(text)), 0);
    return text + std::string(" key") + std::to_string(n);
}

class WirelessAuth : public ::testing::Test {
  protected:
    void SetUp() override {
        char dir[] = "/tmp/wex_wireless_test.XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        dir_ = dir;
        keys_ = dir_ + "/wex_wireless_keys";
        wex_wireless_auth_set_key_file_for_test(keys_.c_str());

        transport_setup_for_test(&transport_);
        int fds[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        transport_.pair_fd = fds[0];
        main_end_ = fds[1];
        transport_.serial = const_cast<char *>("test");
        transport_.is_network = 1;
        transport_.disconnect_watches.next = &transport_.disconnect_watches;
        transport_.disconnect_watches.prev = &transport_.disconnect_watches;
    }

    void TearDown() override {
        // The Transport goes away: its watches run, as on removal.
        run_disconnect_watches(&transport_);
        transport_forget_for_test(&transport_);
        close(transport_.pair_fd);
        close(main_end_);
        wex_wireless_auth_set_key_file_for_test(nullptr);
        unlink(keys_.c_str());
        rmdir(dir_.c_str());
    }

    void make_key(const char *name, HostKey *k) {
        std::string path = dir_ + "/" + name;
        char err[256] = "";
        ASSERT_EQ(hostkeys_generate(path.c_str(), err, sizeof(err)), 0) << err;
        k->key = hostkeys_load(path.c_str(), err, sizeof(err));
        ASSERT_NE(k->key, nullptr) << err;
        char line[HOSTKEY_PUBLIC_LINE_MAX];
        ASSERT_GT(hostkeys_public_line(k->key, line, sizeof(line), err, sizeof(err)), 0) << err;
        k->line = line;
        unlink(path.c_str());
        unlink((path + ".pub").c_str());
    }

    // 1 when the key list accepts `k`'s signature over `token`.
    int verify(const HostKey &k, const uint8_t *token) {
        uint8_t signature[RSA_SIGNATURE_SIZE];
        char err[256] = "";
        EXPECT_EQ(hostkeys_sign_token(k.key, token, AUTH_TOKEN_SIZE, signature, err, sizeof(err)),
                  0)
            << err;
        return wex_wireless_auth_verify(token, signature, sizeof(signature));
    }

    // The next packet the module sent on the Transport, or null when none is
    // waiting. The caller releases it.
    apacket *sent_packet() { return transport_take_sent_for_test(&transport_, 0); }

    std::string dir_;
    std::string keys_;
    Transport transport_ = {};
    int main_end_ = -1;
};

TEST_F(WirelessAuth, LoadsGoodLinesAndSkipsBadOnes) {
    HostKey first, second, stranger;
    ASSERT_NO_FATAL_FAILURE(make_key("first", &first));
    ASSERT_NO_FATAL_FAILURE(make_key("second", &second));
    ASSERT_NO_FATAL_FAILURE(make_key("stranger", &stranger));
    std::string bare = second.line.substr(0, second.line.find(' '));
    write_whole(keys_, first.line + "\n" +                         // comment after a space
                           "not*base64\n" +                        // not base64
                           record_text(64, 523) + "\n" +           // one byte short
                           record_text(32, 524) + "\t1024-bit\n" + // 32 words
                           bare + "\n");                           // no comment

    LogCapture log;
    wex_wireless_auth_reload_keys();
    EXPECT_EQ(wex_wireless_auth_key_count_for_test(), 2u);
    std::string text = log.text();
    EXPECT_EQ(count_of(text, "Loading wex wireless keys from '" + keys_ + "'\n"), 1u);
    EXPECT_EQ(count_of(text, "Invalid base64 data ret=-1\n"), 1u);
    EXPECT_EQ(count_of(text, "Invalid base64 data ret=523\n"), 1u);
    EXPECT_EQ(count_of(text, "Invalid key len 32\n"), 1u);

    uint8_t token[AUTH_TOKEN_SIZE];
    ASSERT_EQ(RAND_bytes(token, sizeof(token)), 1);
    EXPECT_EQ(verify(first, token), 1);
    EXPECT_EQ(verify(second, token), 1);
    EXPECT_EQ(verify(stranger, token), 0);

    // Only a 256-byte signature is tried.
    uint8_t signature[RSA_SIGNATURE_SIZE + 1] = {};
    char err[256] = "";
    ASSERT_EQ(hostkeys_sign_token(first.key, token, sizeof(token), signature, err, sizeof(err)), 0);
    EXPECT_EQ(wex_wireless_auth_verify(token, signature, RSA_SIGNATURE_SIZE - 1), 0);
    EXPECT_EQ(wex_wireless_auth_verify(token, signature, RSA_SIGNATURE_SIZE + 1), 0);

    // A reload starts the list afresh; a missing file leaves it empty.
    wex_wireless_auth_reload_keys();
    EXPECT_EQ(wex_wireless_auth_key_count_for_test(), 2u);
    unlink(keys_.c_str());
    wex_wireless_auth_reload_keys();
    EXPECT_EQ(wex_wireless_auth_key_count_for_test(), 0u);
    EXPECT_EQ(verify(first, token), 0);
}

TEST_F(WirelessAuth, HandedOverKeyIsStoredOnceAndTrusted) {
    HostKey host;
    ASSERT_NO_FATAL_FAILURE(make_key("host", &host));
    wex_wireless_auth_reload_keys();

    // The host passed the identity check: it gets a token.
    LogCapture log;
    wex_wireless_auth_start(&transport_);
    apacket *p = sent_packet();
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->msg.command, (uint32_t)EXT_WAUTH);
    EXPECT_EQ(p->msg.arg0, (uint32_t)AUTH_TYPE_TOKEN);
    EXPECT_EQ(p->msg.arg1, 0u);
    ASSERT_EQ(p->msg.data_length, (uint32_t)AUTH_TOKEN_SIZE);
    EXPECT_EQ(memcmp(p->data, transport_.token, AUTH_TOKEN_SIZE), 0);
    release_apacket(p);
    EXPECT_EQ(count_of(log.text(), "Calling send_wireless_auth_request\n"), 1u);
    EXPECT_EQ(verify(host, transport_.token), 0);

    // The key line arrives with its NUL and bytes after it; only the text up
    // to the NUL counts, however often it comes.
    std::string payload = host.line + std::string(1, '\0') + "junk";
    for (int i = 0; i < 2; i++)
        write_public_key(payload.data(), payload.size(), &transport_);
    EXPECT_EQ(read_whole(keys_), host.line + "\n");
    EXPECT_EQ(wex_wireless_auth_key_count_for_test(), 1u);
    EXPECT_EQ(sent_packet(), nullptr); // nothing goes to the host
    EXPECT_EQ(verify(host, transport_.token), 1);

    // A text cut by the payload length is no usable key: it is refused and
    // stored nowhere.
    write_public_key(host.line.data(), 100, &transport_);
    EXPECT_EQ(read_whole(keys_), host.line + "\n");
    EXPECT_EQ(wex_wireless_auth_key_count_for_test(), 1u);
    EXPECT_EQ(count_of(log.text(), "Invalid base64 data ret="), 1u);

    // After a restart the file's line (which keeps its line end) is trusted,
    // and the same key handed over again, under its text or another comment,
    // is not stored twice.
    wex_wireless_auth_reload_keys();
    EXPECT_EQ(wex_wireless_auth_key_count_for_test(), 1u);
    EXPECT_EQ(verify(host, transport_.token), 1);
    std::string renamed = host.line.substr(0, host.line.find(' ')) + " another@pc";
    for (const std::string &text : {host.line, renamed})
        write_public_key(text.data(), text.size(), &transport_);
    EXPECT_EQ(read_whole(keys_), host.line + "\n");
    EXPECT_EQ(wex_wireless_auth_key_count_for_test(), 1u);

    // Acceptance: online, and the daemon's banner opens the Transport.
    wex_wireless_auth_accept(&transport_);
    p = sent_packet();
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->msg.command, (uint32_t)A_CNXN);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(p->data)), "device::9");
    release_apacket(p);
    EXPECT_EQ(transport_.authorized, 1);
    EXPECT_EQ(count_of(log.text(), "wex: online"), 1u);
}

TEST_F(WirelessAuth, HostWithoutIdentityCheckIsIgnored) {
    HostKey host;
    ASSERT_NO_FATAL_FAILURE(make_key("host", &host));
    wex_wireless_auth_reload_keys();
    std::string payload = host.line + std::string(1, '\0');

    // No identity check on this Transport: no key stored, no banner, even
    // after a token sent for a refused signature.
    wex_wireless_send_auth_request(&transport_);
    apacket *token = sent_packet();
    ASSERT_NE(token, nullptr);
    release_apacket(token);
    write_public_key(payload.data(), payload.size(), &transport_);
    wex_wireless_auth_accept(&transport_);
    EXPECT_EQ(read_whole(keys_), "");
    EXPECT_EQ(wex_wireless_auth_key_count_for_test(), 0u);
    EXPECT_EQ(sent_packet(), nullptr);
    EXPECT_EQ(transport_.authorized, 0);

    // A passed check lasts until the Transport goes offline.
    wex_wireless_auth_start(&transport_);
    release_apacket(sent_packet());
    run_disconnect_watches(&transport_);
    wex_wireless_auth_accept(&transport_);
    EXPECT_EQ(sent_packet(), nullptr);

    // And one acceptance uses it up.
    wex_wireless_auth_start(&transport_);
    release_apacket(sent_packet());
    wex_wireless_auth_accept(&transport_);
    release_apacket(sent_packet());
    transport_.authorized = 0;
    wex_wireless_auth_accept(&transport_);
    EXPECT_EQ(sent_packet(), nullptr);
    EXPECT_EQ(transport_.authorized, 0);
}

} // namespace

namespace {

// The list holds at most WIRELESS_KEYS_MAX keys, from the file as from
// hosts; what does not fit is refused with one log line and the file is not
// touched.
TEST_F(WirelessAuth, KeyListAndFileAreBounded) {
    std::string lines;
    for (uint32_t i = 0; i <= WIRELESS_KEYS_MAX; i++)
        lines += numbered_key_line(i) + "\n";
    write_whole(keys_, lines);

    LogCapture log;
    wex_wireless_auth_reload_keys();
    EXPECT_EQ(wex_wireless_auth_key_count_for_test(), (size_t)WIRELESS_KEYS_MAX);
    EXPECT_EQ(count_of(log.text(), "wireless key list full (1000 keys), key refused"), 1u);

    HostKey host;
    ASSERT_NO_FATAL_FAILURE(make_key("host", &host));
    wex_wireless_auth_start(&transport_);
    release_apacket(sent_packet());
    write_public_key(host.line.data(), host.line.size(), &transport_);
    EXPECT_EQ(read_whole(keys_), lines);
    EXPECT_EQ(wex_wireless_auth_key_count_for_test(), (size_t)WIRELESS_KEYS_MAX);
    EXPECT_EQ(count_of(log.text(), "wireless key list full (1000 keys), key refused"), 2u);
}

// A key file that has reached its size bound takes no more keys, even with
// room in the list (a file full of lines that are no keys).
TEST_F(WirelessAuth, FullKeyFileRefusesNewKeys) {
    std::string junk(4095, 'x');
    std::string lines;
    for (int i = 0; i < WIRELESS_KEYS_MAX; i++)
        lines += junk + "\n";
    write_whole(keys_, lines);
    {
        LogCapture quiet;
        wex_wireless_auth_reload_keys();
    }
    EXPECT_EQ(wex_wireless_auth_key_count_for_test(), 0u);

    HostKey host;
    ASSERT_NO_FATAL_FAILURE(make_key("host", &host));
    wex_wireless_auth_start(&transport_);
    release_apacket(sent_packet());
    LogCapture log;
    write_public_key(host.line.data(), host.line.size(), &transport_);
    EXPECT_EQ(read_whole(keys_).size(), lines.size());
    EXPECT_EQ(wex_wireless_auth_key_count_for_test(), 0u);
    EXPECT_EQ(count_of(log.text(), "wireless key file '" + keys_ + "' full, key refused"), 1u);
}

} // namespace
