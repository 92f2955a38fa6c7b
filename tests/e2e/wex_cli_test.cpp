// wex's command line on its own: options, usage errors, --version and key
// generation. No phone is needed: each case fails or finishes before wex
// would connect.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "phone.h"

namespace {

class WexCli : public ::testing::Test {
  protected:
    void SetUp() override {
        char dir[] = "/tmp/wex_cli.XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        dir_ = dir;
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    std::string dir_;
};

// Usage errors exit 2 and say what was wrong; --version needs no phone.
TEST_F(WexCli, UsageErrorsAndVersion) {
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string err; // a part of standard error, or of standard output for status 0
    };
    const Case cases[] = {
        {{"tcpip", "abc"}, 2, "usage: wex tcpip PORT"},
        {{"tcpip", "99999"}, 2, "usage: wex tcpip PORT"},
        {{"tcpip"}, 2, "usage: wex tcpip PORT"},
        {{"--bogus", "get-state"}, 2, "unknown option or missing value: --bogus"},
        {{"--timeout=abc", "get-state"}, 1, "invalid timeout abc"},
        {{"keygen", "bogus", "x"}, 2, "usage: wex keygen"},
        {{"--version"}, 0, "wex "},
        {{"keygen"}, 0, "wireless PATH"},
    };
    for (const Case &c : cases) {
        std::vector<std::string> argv = {WEX_BIN};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        CommandResult r = run_command(argv);
        EXPECT_EQ(r.status, c.status) << c.args[0];
        const std::string &text = c.status == 0 ? r.out : r.err;
        EXPECT_NE(text.find(c.err), std::string::npos) << c.args[0] << ": " << text;
    }
}

// An existing key is never replaced without --force, whatever its kind.
TEST_F(WexCli, KeygenRefusesToOverwrite) {
    struct Case {
        const char *kind;
        std::string path;
        std::string file; // the private key file
    };
    const Case cases[] = {
        {"debug", dir_ + "/debug", dir_ + "/debug"},
        {"wireless", dir_ + "/wireless", dir_ + "/wireless"},
        {"identity", dir_ + "/id", dir_ + "/id/wex_identity.key"},
    };
    for (const Case &c : cases) {
        CommandResult made = run_command({WEX_BIN, "keygen", c.kind, c.path});
        ASSERT_EQ(made.status, 0) << made.err;
        std::string first = read_file(c.file);
        ASSERT_FALSE(first.empty());
        CommandResult again = run_command({WEX_BIN, "keygen", c.kind, c.path});
        EXPECT_EQ(again.status, 1) << c.kind;
        EXPECT_NE(again.err.find("exists on the PC; wex keygen --force replaces it"),
                  std::string::npos)
            << again.err;
        EXPECT_EQ(read_file(c.file), first) << c.kind;
        CommandResult forced = run_command({WEX_BIN, "keygen", "--force", c.kind, c.path});
        EXPECT_EQ(forced.status, 0) << forced.err;
        EXPECT_NE(read_file(c.file), first) << c.kind;
    }
}

} // namespace
