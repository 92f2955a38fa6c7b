// The daemon's start-up on an emulated phone: the missing gadget node, the
// one-time CD-ROM ejection, the "recovery" argument and the log files.
#include <signal.h>
#include <sys/stat.h>

#include <string>

#include "phone.h"

namespace {

// Anchored at both ends, so the whole logcat line must match; the escaped brackets match the
// literal "[L-" and "]" around the number, which may vary.
const char MISSING_GADGET_LINE[] =
    "^.* E/wex_debug: wex:wex_main\\[L-[0-9]+\\]: the /dev/android_wex not exist, exit: 2, "
    "No such file or directory$";
// A phone-side path, turned into a PC path by phone.path(); an empty file means the medium was
// left alone, while a single NUL byte means it was ejected.
const char LUN_FILE[] = "/sys/class/android_usb/android0/f_mass_storage/lun/file";
const char CDROM_ENABLE[] = "persist.service.cdrom.enable";

// Starting with usb off leaves the gadget node absent, which produces MISSING_GADGET_LINE.
TEST_F(PhoneTest, MissingGadgetIsLoggedAndTheDaemonKeepsRunning) {
    ASSERT_TRUE(phone.start({.usb = false}));
    ASSERT_TRUE(phone.wait_for_logcat_line(MISSING_GADGET_LINE));
    // It goes on into its event loop instead of exiting.
    const int pid = phone.wait_for_daemon_idle();
    ASSERT_GT(pid, 0);
    EXPECT_EQ(kill(pid, 0), 0);
    EXPECT_EQ(phone.info("state"), "running");
    // An empty exits record means the daemon has not exited since it started.
    EXPECT_EQ(read_file(phone.state() + "/run/exits"), "");
}

// name becomes the test's suffix through the instantiation's name lambda; ejects is the expected
// outcome for that pair of property values.
struct CdromCase {
    const char *name;
    const char *enable; // null: unset
    const char *region; // null: unset
    bool ejects;
};

class CdromEjection : public PhoneTest, public ::testing::WithParamInterface<CdromCase> {};

TEST_P(CdromEjection, HappensOnceOutsideCnAndTw) {
    const CdromCase &c = GetParam();
    ASSERT_TRUE(phone.create());
    if (c.enable) {
        ASSERT_TRUE(phone.setprop(CDROM_ENABLE, c.enable));
    }
    if (c.region) {
        ASSERT_TRUE(phone.setprop("ro.product.locale.region", c.region));
    }
    ASSERT_TRUE(phone.start({.usb = false}));
    // The ejection step comes before the gadget check.
    ASSERT_TRUE(phone.wait_for_logcat_line(MISSING_GADGET_LINE));

    const std::string lun = phone.path(LUN_FILE);
    // Without ejection, both the LUN file and the property stay as set: an unset property reads
    // back as "".
    if (!c.ejects) {
        EXPECT_EQ(read_file(lun), "");
        EXPECT_EQ(phone.getprop(CDROM_ENABLE), c.enable ? c.enable : "");
        return;
    }
    // Ejection writes one NUL byte to the LUN file and sets the property to "0", which is why a
    // later start skips it.
    EXPECT_EQ(read_file(lun), std::string(1, '\0'));
    EXPECT_EQ(phone.getprop(CDROM_ENABLE), "0");

    // The next start leaves the medium alone.
    ASSERT_EQ(truncate(lun.c_str(), 0), 0);
    ASSERT_TRUE(phone.stop());
    ASSERT_TRUE(phone.start({.usb = false}));
    ASSERT_TRUE(phone.wait_for_logcat_line(MISSING_GADGET_LINE, 2));
    EXPECT_EQ(read_file(lun), "");
    EXPECT_EQ(phone.getprop(CDROM_ENABLE), "0");
}

// Only RegionUS ejects: the property must be "1" and the region set, and CN, TW and TWN all block
// ejection.
INSTANTIATE_TEST_SUITE_P(Cases, CdromEjection,
                         ::testing::Values(CdromCase{"EnableUnset", nullptr, "US", false},
                                           CdromCase{"Enable0", "0", "US", false},
                                           CdromCase{"RegionUnset", "1", nullptr, false},
                                           CdromCase{"RegionCN", "1", "CN", false},
                                           CdromCase{"RegionTW", "1", "TW", false},
                                           CdromCase{"RegionTWN", "1", "TWN", false},
                                           CdromCase{"RegionUS", "1", "US", true}),
                         [](const auto &info) { return std::string(info.param.name); });

class RecoveryArgument : public PhoneTest, public ::testing::WithParamInterface<bool> {};

TEST_P(RecoveryArgument, IsPassedOnlyInRecovery) {
    const bool recovery = GetParam();
    ASSERT_TRUE(phone.start({.recovery = recovery, .usb = false}));
    const int pid = phone.wait_for_daemon_idle();
    ASSERT_GT(pid, 0);
    // The lengths are given explicitly because /proc cmdline ends each argument with a NUL, and a
    // plain literal would stop at the first one: "/sbin/zoro" is 10 bytes plus its NUL, giving 11,
    // and adding "recovery" and its NUL gives 20.
    const std::string expected =
        recovery ? std::string("/sbin/zoro\0recovery\0", 20) : std::string("/sbin/zoro\0", 11);
    EXPECT_EQ(read_file("/proc/" + std::to_string(pid) + "/cmdline"), expected);
    EXPECT_EQ(phone.info("mode"), recovery ? "recovery" : "normal");
}

INSTANTIATE_TEST_SUITE_P(Modes, RecoveryArgument, ::testing::Bool(),
                         [](const auto &info) { return info.param ? "Recovery" : "Normal"; });

// The log file is created with mode 0664 whatever the umask, and each start
// moves the previous file to zoro_last.log.
TEST_F(PhoneTest, LogFileModeAndRotationOnRestart) {
    ASSERT_TRUE(phone.start({.usb = false}));
    const int pid = phone.wait_for_daemon_idle();
    ASSERT_GT(pid, 0);
    struct stat first;
    ASSERT_EQ(stat(phone.path("/cache/zoro.log").c_str(), &first), 0);
    // Masking with 07777 keeps the permission, setuid, setgid and sticky bits and drops the
    // file-type bits.
    EXPECT_EQ(first.st_mode & 07777, 0664u);

    // Killing the daemon makes it start again, and its gadget line marks the point where the
    // restart has rotated the log.
    ASSERT_EQ(kill(pid, SIGKILL), 0);
    ASSERT_TRUE(phone.wait_for_logcat_line(MISSING_GADGET_LINE, 2));
    struct stat last;
    struct stat current;
    ASSERT_EQ(stat(phone.path("/cache/zoro_last.log").c_str(), &last), 0);
    ASSERT_EQ(stat(phone.path("/cache/zoro.log").c_str(), &current), 0);
    // Renaming keeps the inode, so zoro_last.log must carry the first file's inode, while zoro.log
    // must be a newly created file.
    EXPECT_EQ(last.st_ino, first.st_ino);
    EXPECT_NE(current.st_ino, first.st_ino);
    EXPECT_EQ(current.st_mode & 07777, 0664u);
}

} // namespace
