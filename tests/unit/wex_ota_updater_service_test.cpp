// Tests of system updates (wex_ota_updater_service): the current system from
// the kernel command line, the install through the update tool or the
// recovery command file with its progress answers, the switch, and the
// updater settings' line scanner with its limits. The phone's files live
// under a private directory; stand-in update tools come first on PATH.
#include "wex_ota_updater_service.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "device_programs.h"
#include "log_capture.h"
#include "wex_utils.h"
#include "zoro_framework.h"

namespace {

// Path of the updater settings as the phone sees it; tests join it to root_ before touching the
// file.
const char kPrefs[] = "/data/data/com.android.updater/shared_prefs/update_params.xml";

class OtaTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char dir[] = "/tmp/zoro_ota_test.XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        root_ = dir;
        for (const char *d : {"/proc", "/cache", "/data/data/com.android.updater/shared_prefs"})
            ASSERT_EQ(make_path((root_ + d).c_str()), 0);
        // Every phone path the service opens, such as /proc/cmdline and /cache, resolves under
        // root_ from here on. TearDown clears this before removing the tree.
        ota_set_root_for_test(root_.c_str());
        // The property store lives in the same scratch directory, so SetUp and TearDown clean it
        // up with everything else.
        setenv("ZORO_PROPERTY_DIR", root_.c_str(), 1);
        // With a zero umask the mode checks below see exactly the modes the service asks for.
        umask(0); // as the daemon runs
        set_cmdline("console=null syspart=system0\n");
    }
    void TearDown() override {
        ota_set_root_for_test(nullptr);
        (void)unlink_recursive(root_.c_str());
    }
    // Takes a phone path and prefixes root_, unlike read, which takes a full host path.
    void write(const std::string &phone_path, const std::string &text) {
        int fd = open((root_ + phone_path).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::write(fd, text.data(), text.size()), (ssize_t)text.size());
        close(fd);
    }
    // Returns "" for a missing file as well as an empty one, so an expected "" holds in both
    // cases.
    std::string read(const std::string &path) {
        std::string out;
        int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        char buffer[4096];
        for (ssize_t n; fd >= 0 && (n = ::read(fd, buffer, sizeof(buffer))) > 0;)
            out.append(buffer, (size_t)n);
        if (fd >= 0) close(fd);
        return out;
    }
    void set_cmdline(const std::string &text) { write("/proc/cmdline", text); }

    // Runs a thread service body on one end of a pair and returns everything
    // it answered before closing the stream.
    std::string run(void (*service)(int, void *), const char *argument) {
        int fds[2];
        EXPECT_EQ(make_socket_pair(fds), 0);
        service(fds[1], argument != nullptr ? strdup(argument) : nullptr);
        std::string answer;
        EXPECT_TRUE(read_to_end(fds[0], &answer));
        close(fds[0]);
        return answer;
    }
    std::string root_;
};

// A substring search decides the result. The first "syspart=system" counts, and only a following
// '1' gives 1. Any other text, or no match, gives 0.
TEST_F(OtaTest, CurrentSystemIdFromKernelCommandLine) {
    struct Case {
        const char *cmdline;
        int id;
    } cases[] = {
        {"console=null syspart=system1 quiet\n", 1},
        {"syspart=system0\n", 0},
        {"console=null quiet\n", 0},
        {"syspart=system10\n", 1}, // the text there begins with syspart=system1
        {"syspart=sys syspart=system1\n", 0}, // only the first occurrence counts
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.cmdline);
        set_cmdline(c.cmdline);
        EXPECT_EQ(current_system_id(), c.id);
    }
    // Without /proc/cmdline the id falls back to 0, and the open failure is logged once.
    unlink((root_ + "/proc/cmdline").c_str());
    LogCapture log;
    EXPECT_EQ(current_system_id(), 0);
    EXPECT_EQ(log.count("open file /proc/cmdline error"), 1u);
}

TEST_F(OtaTest, InstallWithoutToolWritesRecoveryCommand) {
    ProgramDir programs;
    // The program directory is empty, so the service takes the recovery path. Its answer is
    // "0.6:10", "0.100000:7" and "0.05:5" written back to back.
    setenv("PATH", programs.dir().c_str(), 1); // no update tool anywhere
    EXPECT_EQ(run(ota_updater_service, "/sdcard/update.zip"), "0.6:100.100000:70.05:5");
    EXPECT_EQ(read(root_ + "/cache/recovery/command"),
              "--update_package=/sdcard/update.zip\n--locale=en_US");
    struct stat st;
    ASSERT_EQ(stat((root_ + "/cache/recovery").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0770u);
    ASSERT_EQ(stat((root_ + "/cache/recovery/command").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0666u);

    // An existing command file is replaced, not appended to.
    EXPECT_EQ(run(ota_updater_service, "/sdcard/b.zip"), "0.6:100.100000:70.05:5");
    EXPECT_EQ(read(root_ + "/cache/recovery/command"),
              "--update_package=/sdcard/b.zip\n--locale=en_US");
}

TEST_F(OtaTest, InstallFailuresEndWithBreak) {
    ProgramDir programs;
    setenv("PATH", programs.dir().c_str(), 1);
    // A package path the command file cannot hold whole.
    std::string long_path = "/sdcard/" + std::string(600, 'p');
    // The failing answer keeps only the opening "0.6:10" and closing "0.05:5" pieces, followed by
    // the break. An empty or absent command file both read as "" here.
    EXPECT_EQ(run(ota_updater_service, long_path.c_str()), std::string("0.6:100.05:5") + WEX_BREAK);
    EXPECT_EQ(read(root_ + "/cache/recovery/command"), "");
    // A recovery directory that cannot be made.
    ASSERT_EQ(unlink_recursive((root_ + "/cache").c_str()), 0);
    EXPECT_EQ(run(ota_updater_service, "/sdcard/u.zip"), std::string("0.6:100.05:5") + WEX_BREAK);
}

TEST_F(OtaTest, ToolProgressIsRelayed) {
    ProgramDir programs;
    std::string args = programs.dir() + "/args";
    programs.add("ota", "echo \"$*\" > '" + args +
                            "'\n"
                            "out=/proc/self/fd/$5\n"
                            "echo 'progress 0.25 30' > $out\n"
                            "echo 'progressbar 1 2' > $out\n"
                            "echo 'set_progress 0.5' > $out\n"
                            "echo 'progress 0.5' > $out\n"
                            "echo '' > $out\n"
                            "echo '  progress   0.125   4  ' > $out\n"
                            "exit ${OTA_STATUS:-0}");
    // Running system 1, the tool is told to install to system 0, the "0" in the arguments.
    set_cmdline("syspart=system1\n");
    // The tool's "progress 0.25 30", "progressbar 1 2" and padded "progress 0.125 4" become
    // "0.25:30", "1:2" and "0.125:4" between the fixed pieces. The set_progress line, the
    // one-field progress line and the empty line add nothing.
    EXPECT_EQ(run(ota_updater_service, "/sdcard/update.zip"), "0.6:100.25:301:20.125:40.05:5");
    std::string recorded = read(args);
    // The last argument is the descriptor the tool writes its progress to.
    EXPECT_EQ(recorded.substr(0, 46), "-i /sdcard/update.zip /cache/ota_update.log 0 ")
        << recorded;
    // The progress descriptor is above the three standard ones.
    EXPECT_GT(atoi(recorded.substr(46).c_str()), 2);
    EXPECT_EQ(access((root_ + "/cache/recovery").c_str(), F_OK), -1) << "no recovery fallback";

    set_cmdline("syspart=system0\n");
    setenv("OTA_STATUS", "3", 1);
    LogCapture log;
    EXPECT_EQ(run(ota_updater_service, "/sdcard/update.zip"),
              std::string("0.6:100.25:301:20.125:40.05:5") + WEX_BREAK);
    unsetenv("OTA_STATUS");
    EXPECT_EQ(read(args).substr(0, 46), "-i /sdcard/update.zip /cache/ota_update.log 1 ");
    // 768 is exit status 3 shifted left by 8, the raw wait status the service logs.
    EXPECT_EQ(log.count("ota_updater_service: child process exit abnormal, status: 768"), 1u);
}

TEST_F(OtaTest, SwitchRunsToolThenAsksFrameworkToReboot) {
    ProgramDir programs;
    std::string args = programs.dir() + "/args";
    // The tool appends rather than truncates, so both switch runs leave a line.
    programs.add("ota", "echo \"$*\" >> '" + args + "'\nexit ${OTA_STATUS:-0}");
    int fds[2];
    ASSERT_EQ(make_socket_pair(fds), 0);
    // fds[0] becomes the framework connection, and the test reads the framework's side from
    // fds[1].
    zoro_framework_adopt_for_test(fds[0]);
    int framework = fds[1];

    // The tool fails: no reboot is asked for.
    setenv("OTA_STATUS", "1", 1);
    EXPECT_EQ(run(switch_system_service, nullptr), WEX_BREAK);
    unsetenv("OTA_STATUS");
    pollfd p = {framework, POLLIN, 0};
    // A zero timeout checks that nothing was sent to the framework.
    EXPECT_EQ(poll(&p, 1, 0), 0);

    // The tool switches to system 1; the stream then waits for the framework.
    int host[2];
    ASSERT_EQ(make_socket_pair(host), 0);
    switch_system_service(host[1], nullptr);
    std::string command(18, 0);
    ASSERT_EQ(::read(framework, command.data(), command.size()), 18);
    // The first four bytes are not checked. "000a" equals the length of "ota:REBOOT", 10, in hex.
    EXPECT_EQ(command.substr(4), "000aota:REBOOT");
    EXPECT_EQ(zoro_framework_waiting_count(), 1);
    // Both runs start on system 0 from SetUp, so each one asks the tool to switch to system 1.
    EXPECT_EQ(read(args), "-s 1\n-s 1\n");
    close(host[0]);
    close(framework);
}

TEST_F(OtaTest, SwitchWithoutFrameworkFailsTheStream) {
    ProgramDir programs;
    // With no tool on PATH the switch still reaches the framework request. That request fails
    // because no framework was adopted.
    setenv("PATH", programs.dir().c_str(), 1);
    LogCapture log;
    EXPECT_EQ(run(switch_system_service, nullptr), "FAIL, send msg to framework failed");
    EXPECT_EQ(log.count("send 'ota:REBOOT' command to framework failed!"), 1u);
}

TEST_F(OtaTest, SettingsLookup) {
    // 1500 characters is more than the key buffer holds. The stored name is cut to 1023
    // characters, so a 1023-character lookup matches it.
    const std::string key1500(1500, 'k');
    const std::string long_line = "<string name=\"split\">" + std::string(4100, 'v') + "</string>";
    write(kPrefs, "<?xml version='1.0' encoding='utf-8' standalone='yes' ?>\n"
                  "<map>\n"
                  "    <int name=\"n\" value=\"3\" />\n"
                  "    <string name=\"e\"></string>\n"
                  "    <string name=\"ver\">7.1</string>\n"
                  "    <string name=\"spaced\">   a b </string>\n"
                  "    <string name=\"" +
                      key1500 + "\">long key</string>\n" + long_line + "\n" +
                      "    <string name=\"tail\">" + std::string(4200, 't') +
                      "</string>\n"
                      "</map>\n");
    struct Case {
        std::string name;
        std::string answer;
    } cases[] = {
        {"ver", "7.1"},
        {"version", "7.1"}, // the key begins the name
        {"ve", WEX_EMPTY},
        {"n", WEX_EMPTY},   // an empty element never completes
        {"e", WEX_EMPTY},   // nor one with empty text
        {"spaced", "a b "}, // leading blanks are skipped
        {key1500.substr(0, 1023), "long key"},
        {"split", WEX_EMPTY}, // spread over two pieces of a long line
        {"nothing", WEX_EMPTY},
    };
    LogCapture log;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name.substr(0, 20));
        EXPECT_EQ(run(parse_params, c.name.c_str()), c.answer);
    }
    EXPECT_GE(log.count("out bound in key, pos "), 1u);
    // Each overflow log line carries "key_len 1024", however many lookups scan the long key.
    EXPECT_EQ(log.count("key_len 1024"), log.count("out bound in key, pos "));

    unlink((root_ + kPrefs).c_str());
    // A missing settings file answers with a break instead of an empty answer.
    EXPECT_EQ(run(parse_params, "ver"), WEX_BREAK);
}

TEST(OtaLineScanner, ValueLimitKeepsTheFirstCharacters) {
    // Both buffers are pre-filled with 'x' at their full size, so the string lengths checked below
    // come from the terminators the scanner writes.
    std::string key(OTA_KEY_MAX, 'x'), value(OTA_VALUE_MAX, 'x');
    // The closing '<' ends the value and completes the line, even though the 5000 characters
    // overflow the value buffer.
    std::string line = "<a name=\"k\">" + std::string(5000, 'v') + "<";
    LogCapture log;
    EXPECT_EQ(parse_line(line.c_str(), key.data(), value.data()), OTA_LINE_COMPLETE);
    EXPECT_STREQ(key.c_str(), "k");
    EXPECT_EQ(strlen(value.c_str()), (size_t)OTA_VALUE_MAX - 1);
    EXPECT_EQ(log.count("out bound in value, pos "), 1u);
    EXPECT_EQ(log.count("key_len 4096"), 1u);
}

} // namespace
