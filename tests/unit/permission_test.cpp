// Tests of the device identity challenge: the daemon's identity, key-file
// refresh and encryption (permission), and the host's answer and key
// generation (identity).
#include "permission.h"

#include "identity.h"
#include "zoro_logger.h"

#include <gtest/gtest.h>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace {

// Returns the whole file as bytes; a file that cannot be opened reads as an empty string.
std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Truncates before writing. The ASSERT fails the current test but only returns from this helper,
// so the caller keeps running.
void write_file(const std::string &path, const std::string &text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    ASSERT_TRUE(out.good()) << path;
}

bool exists(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// Writes only the public half of `key`, in the PEM form that PEM_read_PUBKEY reads back.
void write_public_key(const std::string &path, EVP_PKEY *key) {
    FILE *file = fopen(path.c_str(), "w");
    ASSERT_NE(file, nullptr) << path;
    EXPECT_EQ(PEM_write_PUBKEY(file, key), 1);
    fclose(file);
}

// Holds the data and system key directories and the log file of one test.
class PermissionTest : public ::testing::Test {
  protected:
    // Each test gets fresh data and system directories under a unique temporary root. keys_ is
    // only a path here and is left for identity_keygen to create.
    void SetUp() override {
        char pattern[] = "/tmp/permission_test.XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root_ = pattern;
        data_ = root_ + "/data";
        system_ = root_ + "/system";
        keys_ = root_ + "/keys";
        log_ = root_ + "/zoro.log";
        ASSERT_EQ(mkdir(data_.c_str(), 0755), 0);
        ASSERT_EQ(mkdir(system_.c_str(), 0755), 0);
        // Logging goes to a file under the same root, so log_text sees only what this test logged.
        ASSERT_EQ(logger_init_at(log_.c_str(), (root_ + "/zoro_last.log").c_str()), 0);
        // From here on, the permission code reads and writes its key files under these two
        // directories.
        permission_set_roots(data_.c_str(), system_.c_str());
    }

    void TearDown() override {
        // The roots and the logger are reset before the tree is deleted. remove_all errors are
        // ignored so teardown never fails a test.
        permission_set_roots(nullptr, nullptr);
        logger_reset_for_test();
        std::error_code ignored;
        std::filesystem::remove_all(root_, ignored);
    }

    // Empties the data directory and installs `key_text` as the system key
    // with version 1, so that the next check copies it into use.
    void install_system_key(const std::string &key_text) {
        std::error_code ignored;
        // Removing both data files makes the data side count as missing, which forces a copy from
        // the system side.
        std::filesystem::remove(data_ + "/wex_pub.key", ignored);
        std::filesystem::remove(data_ + "/wexversion", ignored);
        write_file(system_ + "/wex_pub.key", key_text);
        write_file(system_ + "/wexversion", "1\n");
    }

    // The log file as it is on disk; `flush` writes the ring out first.
    std::string log_text(bool flush = true) {
        if (flush) logger_flush();
        return read_file(log_);
    }

    std::string root_, data_, system_, keys_, log_;
};

TEST(PermissionIdentity, HasMarkerBytesAndIsFreshEachTime) {
    uint8_t *first = nullptr;
    uint8_t *second = nullptr;
    // The caller frees each buffer. Only the first and last bytes are fixed at 0x01; the bytes
    // between them must differ from one call to the next.
    ASSERT_GT(generate_permission_identity(&first), 0);
    ASSERT_GT(generate_permission_identity(&second), 0);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    for (const uint8_t *identity : {first, second}) {
        EXPECT_EQ(identity[0], 0x01);
        EXPECT_EQ(identity[PERMISSION_IDENTITY_SIZE - 1], 0x01);
    }
    EXPECT_NE(memcmp(first + 1, second + 1, PERMISSION_IDENTITY_SIZE - 2), 0);
    free(first);
    free(second);
}

// A pair made by the host tool, installed on the device, answers the
// device's challenge with the original identity.
TEST_F(PermissionTest, GeneratedPairAnswersChallenge) {
    char err[256] = "";
    // keygen writes three files into keys_: the PEM public key, a version file holding 1, and the
    // private key with mode 0600.
    ASSERT_EQ(identity_keygen(keys_.c_str(), err, sizeof(err)), 0) << err;

    std::string public_text = read_file(keys_ + "/wex_pub.key");
    EXPECT_EQ(public_text.rfind("-----BEGIN PUBLIC KEY-----\n", 0), 0u) << public_text;
    EXPECT_EQ(read_file(keys_ + "/wexversion"), "1\n");
    struct stat st;
    ASSERT_EQ(stat((keys_ + "/wex_identity.key").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    FILE *file = fopen((keys_ + "/wex_pub.key").c_str(), "r");
    ASSERT_NE(file, nullptr);
    EVP_PKEY *key = PEM_read_PUBKEY(file, nullptr, nullptr, nullptr);
    fclose(file);
    ASSERT_NE(key, nullptr);
    // The key must be 1024-bit RSA with exponent 65537, so one raw-encrypted block is 1024 / 8 =
    // 128 bytes, the size checked below.
    EXPECT_EQ(EVP_PKEY_get_bits(key), 1024);
    BIGNUM *exponent = nullptr;
    ASSERT_EQ(EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_E, &exponent), 1);
    EXPECT_EQ(BN_get_word(exponent), 65537u);
    BN_free(exponent);
    EVP_PKEY_free(key);

    // Installing the public key on the system side with version 1 lets encrypt_identity's own key
    // check copy it into the data directory. The read-back after encryption confirms that copy.
    write_file(system_ + "/wex_pub.key", public_text);
    write_file(system_ + "/wexversion", "1\n");

    uint8_t *identity = nullptr;
    uint8_t *cipher = nullptr;
    ASSERT_GT(generate_permission_identity(&identity), 0);
    ASSERT_EQ(encrypt_identity(identity, &cipher), 128);
    ASSERT_NE(cipher, nullptr);
    EXPECT_EQ(read_file(data_ + "/wex_pub.key"), public_text);
    EXPECT_NE(memcmp(cipher, identity, 128), 0);

    uint8_t answer[IDENTITY_SIZE] = {};
    std::string private_path = keys_ + "/wex_identity.key";
    // identity_answer decrypts with the private key file; the 128 bytes it recovers must equal the
    // identity the device encrypted.
    ASSERT_EQ(identity_answer(private_path.c_str(), cipher, 128, answer, err, sizeof(err)), 0)
        << err;
    EXPECT_EQ(memcmp(answer, identity, 128), 0);

    // err is cleared so that the message checked next can only come from the rejected 129-byte
    // call.
    err[0] = 0;
    EXPECT_EQ(identity_answer(private_path.c_str(), cipher, 129, answer, err, sizeof(err)), -1);
    EXPECT_NE(err[0], 0);
    free(identity);
    free(cipher);
}

struct RefreshCase {
    const char *name;
    const char *data_version;   // null: the file is missing
    const char *data_key;       // null: the file is missing
    const char *system_version; // null: the file is missing
    bool refreshed;
};

TEST_F(PermissionTest, KeyFilesRefreshOnlyWhenOutdatedOrMissing) {
    // A refresh happens when the system version is higher or either data file is missing, even
    // against system version 1. The data files are kept when the data version is equal or newer,
    // or when either version cannot be read. check_key_files returns 0 in every case.
    const RefreshCase cases[] = {
        {"older data version", "3\n", "DATA KEY\n", "4\n", true},
        {"same version", "4\n", "DATA KEY\n", "4\n", false},
        {"newer data version", "5\n", "DATA KEY\n", "4\n", false},
        {"unreadable system version", "3\n", "DATA KEY\n", "x\n", false},
        {"missing system version", "3\n", "DATA KEY\n", nullptr, false},
        {"unreadable data version", "junk\n", "DATA KEY\n", "4\n", false},
        {"data key missing", "4\n", nullptr, "4\n", true},
        {"data version missing", nullptr, "DATA KEY\n", "1\n", true},
    };
    const std::string system_key = "SYSTEM KEY\n";
    for (const RefreshCase &c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code ignored;
        // Both directories are cleared each round so that no file from an earlier case decides
        // this one.
        for (const std::string &dir : {data_, system_}) {
            std::filesystem::remove(dir + "/wex_pub.key", ignored);
            std::filesystem::remove(dir + "/wexversion", ignored);
        }
        if (c.data_version) write_file(data_ + "/wexversion", c.data_version);
        if (c.data_key) write_file(data_ + "/wex_pub.key", c.data_key);
        if (c.system_version) write_file(system_ + "/wexversion", c.system_version);
        write_file(system_ + "/wex_pub.key", system_key);

        ASSERT_EQ(check_key_files(), 0);

        if (!c.refreshed) {
            EXPECT_EQ(read_file(data_ + "/wexversion"), c.data_version);
            EXPECT_EQ(read_file(data_ + "/wex_pub.key"), c.data_key);
            continue;
        }
        // A refresh copies both system files byte for byte and sets mode 0660 on each.
        EXPECT_EQ(read_file(data_ + "/wexversion"), c.system_version);
        EXPECT_EQ(read_file(data_ + "/wex_pub.key"), system_key);
        for (const char *name : {"/wexversion", "/wex_pub.key"}) {
            struct stat st;
            ASSERT_EQ(stat((data_ + name).c_str(), &st), 0) << name;
            EXPECT_EQ(st.st_mode & 07777, 0660u) << name;
            // Only root may give files away; elsewhere the owner stays ours.
            if (geteuid() == 0) {
                EXPECT_EQ(st.st_uid, 1000u) << name;
                EXPECT_EQ(st.st_gid, 1000u) << name;
            }
        }
    }
}

TEST_F(PermissionTest, RefreshWithoutSystemKeyFails) {
    write_file(system_ + "/wexversion", "2\n");
    // A version file with no system key makes the check fail, and nothing is copied into the data
    // directory.
    EXPECT_EQ(check_key_files(), -1);
    EXPECT_FALSE(exists(data_ + "/wex_pub.key"));

    uint8_t identity[PERMISSION_IDENTITY_SIZE] = {0x01};
    uint8_t *cipher = nullptr;
    // encrypt_identity runs the same key check first, so it also fails, leaves cipher null and
    // logs the check's message.
    EXPECT_EQ(encrypt_identity(identity, &cipher), -1);
    EXPECT_EQ(cipher, nullptr);
    EXPECT_NE(log_text().find(" Check key file error!"), std::string::npos);
}

TEST_F(PermissionTest, UnusableKeysAreRejectedWithTheirMessage) {
    // Both cases fail while reading the key, so encryption is never attempted, and no OpenSSL
    // error is left queued afterwards.
    EVP_PKEY *ec_key = EVP_EC_gen("P-256");
    ASSERT_NE(ec_key, nullptr);
    write_public_key(root_ + "/ec.pem", ec_key);
    EVP_PKEY_free(ec_key);

    struct Case {
        const char *name;
        std::string key_text;
    } cases[] = {
        {"not a PEM file", "not a key\n"},
        {"not an RSA key", read_file(root_ + "/ec.pem")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        install_system_key(c.key_text);
        uint8_t identity[PERMISSION_IDENTITY_SIZE] = {0x01};
        uint8_t *cipher = nullptr;
        EXPECT_EQ(encrypt_identity(identity, &cipher), -1);
        EXPECT_EQ(cipher, nullptr);
        std::string log = log_text();
        EXPECT_NE(log.find(" Read public key from bio error!"), std::string::npos) << log;
        EXPECT_EQ(log.find(" Encrypt error!"), std::string::npos) << log;
        EXPECT_EQ(ERR_peek_error(), 0u);
    }
}

// Raw encryption needs a 128-byte key: a 2048-bit one fails in OpenSSL, and
// the message names where, from this call's own errors only.
TEST_F(PermissionTest, LongKeyFailsAtEncryptionWithSourceLocation) {
    EVP_PKEY *key = EVP_RSA_gen(2048);
    ASSERT_NE(key, nullptr);
    write_public_key(system_ + "/wex_pub.key", key);
    EVP_PKEY_free(key);
    write_file(system_ + "/wexversion", "1\n");

    // An error left over from earlier work must not be reported as this one.
    ERR_new();
    // These calls push a fake entry, with its own file and line, onto this thread's OpenSSL error
    // queue.
    ERR_set_debug("stale_error_source.c", 4242, "stale");
    ERR_set_error(ERR_LIB_USER, 1, nullptr);

    uint8_t *identity = nullptr;
    uint8_t *cipher = nullptr;
    ASSERT_GT(generate_permission_identity(&identity), 0);
    // A 2048-bit key gives a 256-byte block, so raw encryption of the identity fails. The queue is
    // empty afterwards, including the stale entry.
    EXPECT_EQ(encrypt_identity(identity, &cipher), -1);
    EXPECT_EQ(cipher, nullptr);
    EXPECT_EQ(ERR_peek_error(), 0u);
    free(identity);

    // The failure writes the log out by itself: read without flushing.
    std::string log = log_text(false);
    // " Encrypt error! FILE:LINE" with a source file name and a positive line.
    const std::string prefix = " Encrypt error! ";
    size_t start = log.find(prefix);
    ASSERT_NE(start, std::string::npos) << log;
    start += prefix.size();
    // The source name runs from the end of the prefix to the first colon, and the line number is
    // parsed from just past that colon.
    size_t colon = log.find(':', start);
    ASSERT_NE(colon, std::string::npos) << log;
    std::string source = log.substr(start, colon - start);
    EXPECT_NE(source.find(".c"), std::string::npos) << source;
    EXPECT_GT(atoi(log.c_str() + colon + 1), 0) << log.substr(start);
    // The stale entry's file name must be absent, which shows the reported location came from this
    // call's own errors.
    EXPECT_EQ(log.find("stale_error_source.c"), std::string::npos) << log;
}

} // namespace
