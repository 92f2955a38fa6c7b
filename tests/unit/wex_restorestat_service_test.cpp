// The restore services: "restorestat:", "create-directory:",
// "exit-restore:" and "enter-restore:" without a framework, and the data
// wipe "wipedata:" with its removal routine, on scratch trees. Restore mode
// is switched on where a test works outside the storage prefixes.
#include "wex_restorestat_service.h"

#include <sys/stat.h>

#include <string>
#include <vector>

#include "log_capture.h"
#include "service_fixture.h"
#include "wex_wipedata_service.h"

namespace {

class Restore : public ScratchTest {
  protected:
    bool exists(const std::string &name) {
        struct stat st;
        return lstat(at(name).c_str(), &st) == 0;
    }
    // "MODE UID:GID MTIME" of an entry, or "missing".
    std::string attributes_of(const std::string &name) {
        struct stat st;
        if (lstat(at(name).c_str(), &st) != 0) return "missing";
        char text[64];
        snprintf(text, sizeof(text), "%o %u:%u %lld", (unsigned)st.st_mode, (unsigned)st.st_uid,
                 (unsigned)st.st_gid, (long long)st.st_mtime);
        return text;
    }
};

const std::string FINISHED = std::string(WEX_FINISH) + WEX_BREAK;

TEST_F(Restore, RestoreStatSetsModeOwnerAndTime) {
    file("f", "data", 0600);
    file("x:y", "data", 0600);
    file("in-the-way", "");
    const struct {
        std::string argument;
        std::string answer;
        std::string entry;      // looked at afterwards
        std::string attributes; // what it has then
    } cases[] = {
        // A missing directory is made with its parents.
        {"16877:1023:1023:1400000000:" + at("a/b"), FINISHED, "a/b", "40755 1023:1023 1400000000"},
        {"16877:1023:1023:1400000000:" + at("c/"), FINISHED, "c", "40755 1023:1023 1400000000"},
        {"33261:1000:1001:1300000000:" + at("f"), FINISHED, "f", "100755 1000:1001 1300000000"},
        {"33188:7:7:100:" + at("x:y"), FINISHED, "x:y", "100644 7:7 100"},
        // Set-ID bits survive the change of owner.
        {"36333:1000:1000:1:" + at("f"), FINISHED, "f", "106755 1000:1000 1"},
        // Numbers are read as far as they go.
        {"33188x:8:9z::" + at("f"), FINISHED, "f", "100644 8:9 0"},
        // A missing file cannot be given a mode.
        {"33188:0:0:5:" + at("missing"), WEX_BREAK, "missing", "missing"},
        // A directory that cannot be made gets no answer at all.
        {"16877:0:0:0:" + at("in-the-way/sub"), "", "in-the-way/sub", "missing"},
        {"16877:0:0:0", WEX_BREAK, "", ""},
        {"16877:0:0:0:" + std::string(4095, 'x'), WEX_BREAK, "", ""},
    };
    set_restore_mode(1);
    for (const auto &c : cases) {
        EXPECT_EQ(run_service(restorestat_service, c.argument), c.answer)
            << c.argument.substr(0, 80);
        if (!c.entry.empty()) {
            EXPECT_EQ(attributes_of(c.entry), c.attributes) << c.entry;
        }
    }

    // Outside the storage prefixes and out of restore mode: refused.
    set_restore_mode(0);
    LogCapture log;
    EXPECT_EQ(run_service(restorestat_service, "16877:0:0:0:" + at("outside")), WEX_BREAK);
    EXPECT_FALSE(exists("outside"));
    EXPECT_EQ(log.count(" not enter restore mode"), 1u);
}

TEST_F(Restore, CreateDirectoryMakesParentsOrAll) {
    file("file", "");
    const struct {
        std::string path;
        std::string answer;
        std::string made, not_made;
    } cases[] = {
        {at("x/y/"), WEX_FINISH, "x/y", ""},
        {at("p/q"), WEX_FINISH, "p", "p/q"},
        {at("file/z/"), WEX_BREAK, "", "file/z"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(run_service(create_directory_service, c.path), c.answer) << c.path;
        if (!c.made.empty()) {
            EXPECT_TRUE(exists(c.made)) << c.made;
        }
        if (!c.not_made.empty()) {
            EXPECT_FALSE(exists(c.not_made)) << c.not_made;
        }
    }
}

TEST_F(Restore, ExitRestoreLeavesRestoreModeEvenWhenOff) {
    set_restore_mode(1);
    for (int i = 0; i < 2; i++) {
        EXPECT_EQ(run_service(exit_restore_service, nullptr), WEX_FINISH) << i;
        EXPECT_EQ(is_restore_mode(), 0);
    }
}

TEST_F(Restore, EnterRestoreWithoutFrameworkIsRefused) {
    LogCapture log;
    // No framework is connected: the stream is answered with the channel's
    // failure and closed, and restore mode stays off.
    std::string answer = run_service(enter_restore_service, nullptr);
    EXPECT_NE(answer.substr(0, 4), WEX_FINISH);
    EXPECT_EQ(is_restore_mode(), 0);
    // The line is logged after the stream has closed.
    for (int i = 0; i < 500 && log.count("send restore start msg failed!") == 0; i++)
        usleep(10000);
    EXPECT_EQ(log.count("send restore start msg failed!"), 1u);
}

TEST_F(Restore, WipeDataRemovesTargets) {
    for (const char *tree : {"t1", "t2", "t3", "t4"}) {
        dir(tree);
        dir(std::string(tree) + "/sub");
        file(std::string(tree) + "/sub/x", "x");
    }
    for (const char *name : {"f", "g", "h", "victim"})
        file(name, "");
    const struct {
        int restore_mode;
        std::string argument;
        std::string answer;
        std::vector<std::string> gone, kept;
    } cases[] = {
        {1, "-r:" + at("t1"), WEX_FINISH, {"t1"}, {}},
        {1, "-R:" + at("t2/sub"), WEX_FINISH, {"t2/sub"}, {"t2"}},
        // Any other option text is a first target of its own.
        {1, at("f") + ":" + at("g"), WEX_FINISH, {"f", "g"}, {}},
        // The empty one cannot be removed, and the rest stays.
        {1, ":" + at("h"), WEX_BREAK, {}, {"h"}},
        {1, "-r:" + at("missing"), WEX_BREAK, {}, {}},
        {1, "-r" + at("t3"), WEX_BREAK, {}, {"t3"}}, // no ':'
        // Out of restore mode only the storage prefixes may go, and that
        // holds for a target in the option text too.
        {0, "-r:" + at("t4"), WEX_BREAK, {}, {"t4"}},
        {0, at("victim") + ":/sdcard/none", WEX_BREAK, {}, {"victim"}},
    };
    for (const auto &c : cases) {
        set_restore_mode(c.restore_mode);
        EXPECT_EQ(run_service(wipedata_service, c.argument), c.answer) << c.argument;
        for (const std::string &name : c.gone)
            EXPECT_FALSE(exists(name)) << c.argument << ": " << name;
        for (const std::string &name : c.kept)
            EXPECT_TRUE(exists(name)) << c.argument << ": " << name;
    }
    char program[] = "rm";
    char *alone[] = {program};
    LogCapture log;
    EXPECT_EQ(rm_main(1, alone), -1);
    EXPECT_EQ(log.count("rm [-rR] <target>\n"), 1u);
}

TEST_F(Restore, WipeDataOnReadOnlyFileSystemAnswersFinish) {
    if (!private_tmpfs("ro", 1 << 20)) GTEST_SKIP() << "no private mounts here";
    file("ro/kept", "x");
    ASSERT_TRUE(remount_read_only());
    set_restore_mode(1);
    EXPECT_EQ(run_service(wipedata_service, "-r:" + at("ro/kept")), WEX_FINISH);
    EXPECT_TRUE(exists("ro/kept"));
}

} // namespace
