// The emulated phone itself: its init (restarts, control properties, reboot
// requests), its display devices, its networks, and what zoro-emu stop leaves
// behind.
#include <errno.h>
#include <png.h>
#include <signal.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "phone.h"

namespace {

bool process_exists(int pid) {
    return pid > 0 && (kill(pid, 0) == 0 || errno != ESRCH);
}

bool path_exists(const std::string &path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

std::string cmdline(int pid) {
    return read_file("/proc/" + std::to_string(pid) + "/cmdline");
}

TEST_F(PhoneTest, KilledDaemonIsRestartedAndItsExitRecorded) {
    ASSERT_TRUE(phone.start({.usb = false}));
    const int pid = phone.wait_for_daemon_idle();
    ASSERT_GT(pid, 0);
    const std::string inner = phone.getprop("init.svc_debug_pid.zoro");
    ASSERT_FALSE(inner.empty());

    ASSERT_EQ(kill(pid, SIGKILL), 0);
    ASSERT_TRUE(phone.wait_for_logcat("zoro (pid " + inner + ") killed by signal 9"));
    const int restarted = phone.wait_for_daemon_idle();
    ASSERT_GT(restarted, 0);
    EXPECT_NE(restarted, pid);
    EXPECT_EQ(read_file(phone.state() + "/run/exits"), "zoro " + inner + " signal 9\n");
    EXPECT_EQ(phone.getprop("init.svc.zoro"), "running");
}

// On a loaded machine the sandbox may start late; start waits for it rather
// than ending (silently) and taking the phone down.
TEST_F(PhoneTest, StartWaitsForALateSandbox) {
    setenv("ZORO_EMU_SANDBOX_DELAY", "0.3", 1);
    CommandResult started = phone.emu({"start", phone.state(), "--no-usb"});
    unsetenv("ZORO_EMU_SANDBOX_DELAY");
    EXPECT_EQ(started.status, 0) << started.err;
    EXPECT_GT(phone.wait_for_daemon_idle(), 0);
}

TEST_F(PhoneTest, InitServesControlProperties) {
    ASSERT_TRUE(phone.start({.usb = false}));
    const int first = phone.wait_for_daemon_idle();
    ASSERT_GT(first, 0);

    // From the machine side: stop the daemon.
    ASSERT_TRUE(phone.setprop("ctl.stop", "zoro"));
    ASSERT_TRUE(wait_until([&] { return phone.getprop("init.svc.zoro") == "stopped"; }));
    EXPECT_FALSE(process_exists(first));
    EXPECT_EQ(phone.daemon_pid(), -1);

    // From inside the phone: start it again, then reboot into recovery.
    ASSERT_EQ(phone.device({"setprop", "ctl.start", "zoro"}).status, 0);
    const int second = phone.wait_for_daemon_idle();
    ASSERT_GT(second, 0);
    EXPECT_EQ(cmdline(second), std::string("/sbin/zoro\0", 11));

    ASSERT_EQ(phone.device({"setprop", "sys.powerctl", "reboot,recovery"}).status, 0);
    ASSERT_TRUE(wait_until([&] { return read_file(phone.state() + "/run/reboots") != ""; }));
    EXPECT_EQ(read_file(phone.state() + "/run/reboots"), "recovery\n");
    int third = -1;
    ASSERT_TRUE(wait_until([&] {
        third = phone.wait_for_daemon_idle();
        return third > 0 && third != second;
    }));
    EXPECT_EQ(cmdline(third), std::string("/sbin/zoro\0recovery\0", 20));
    EXPECT_EQ(phone.getprop("sys.powerctl"), "");

    // Services without a process of their own still change state.
    ASSERT_TRUE(phone.setprop("ctl.stop", "surfaceflinger"));
    EXPECT_TRUE(wait_until([&] { return phone.getprop("init.svc.surfaceflinger") == "stopped"; }));
}

// A screen of the size chosen at creation, blank at boot, with the display's
// device files at the phone's paths and `zoro-emu screen` picturing it.
TEST_F(PhoneTest, DisplayOfTheChosenSize) {
    ASSERT_EQ(phone.emu({"create", phone.state(), "--screen", "48x30"}).status, 0);
    ASSERT_TRUE(phone.start({.usb = false}));
    EXPECT_EQ(phone.info("screen"), "48x30");
    for (const char *path : {"/dev/graphics/fb0", "/dev/tty0", "/sbin/res/restore.png",
                             "/sbin/res/font2_us.png", "/sys/class/leds/lcd-backlight/brightness"})
        EXPECT_EQ(phone.device({"test", "-f", path}).status, 0) << path;

    const std::string shot = phone.state() + "/shot.png";
    ASSERT_EQ(phone.emu({"screen", phone.state(), shot}).status, 0);
    png_image image = {};
    image.version = PNG_IMAGE_VERSION;
    ASSERT_TRUE(png_image_begin_read_from_file(&image, shot.c_str()));
    image.format = PNG_FORMAT_RGB;
    std::vector<uint8_t> pixels(PNG_IMAGE_SIZE(image));
    ASSERT_TRUE(png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr));
    EXPECT_EQ(image.width, 48u);
    EXPECT_EQ(image.height, 30u);
    EXPECT_EQ(pixels, std::vector<uint8_t>(48 * 30 * 3, 0)) << "a blank screen";
}

// The phone and the PC reach each other, the phone reaches nothing else, and
// stop removes every namespace and process, also after the phone died.
TEST_F(PhoneTest, NetworkIsPrivateAndStopLeavesNothingBehind) {
    ASSERT_TRUE(phone.start());
    const std::string pc_ns = "/run/netns/" + phone.info("pc_netns");
    const std::string phone_ns = "/run/netns/" + phone.info("phone_netns");
    const int init_pid = atoi(phone.info("init_pid").c_str());
    const int daemon_pid = phone.daemon_pid();
    ASSERT_TRUE(path_exists(pc_ns));
    ASSERT_TRUE(path_exists(phone_ns));
    ASSERT_GT(daemon_pid, 0);

    EXPECT_EQ(phone.device({"test", "-e", "/dev/android_wex"}).status, 0);
    CommandResult route = phone.exec({"ip", "route", "get", phone.info("phone_addr")});
    EXPECT_EQ(route.status, 0) << route.err;
    EXPECT_NE(route.out.find("dev " + phone.info("pc_if")), std::string::npos) << route.out;
    EXPECT_NE(phone.device({"ip", "route", "get", "192.0.2.1"}).status, 0);
    EXPECT_NE(phone.exec({"ip", "route", "get", "192.0.2.1"}).status, 0);

    ASSERT_TRUE(phone.stop());
    EXPECT_FALSE(path_exists(pc_ns));
    EXPECT_FALSE(path_exists(phone_ns));
    EXPECT_FALSE(process_exists(init_pid));
    EXPECT_FALSE(process_exists(daemon_pid));
    EXPECT_EQ(phone.info("state"), "stopped");
    EXPECT_TRUE(phone.stop()); // again: nothing to do

    // A phone whose init died is cleaned up the same way.
    ASSERT_TRUE(phone.start({.usb = false}));
    const int second_init = atoi(phone.info("init_pid").c_str());
    ASSERT_EQ(kill(second_init, SIGKILL), 0);
    ASSERT_TRUE(wait_until([&] { return phone.info("state") == "dead"; }));
    ASSERT_TRUE(phone.stop());
    EXPECT_FALSE(path_exists(pc_ns));
    EXPECT_FALSE(path_exists(phone_ns));
    EXPECT_EQ(phone.info("state"), "stopped");
}

TEST(Phones, TwoRunAtOnceWithTheSameAddresses) {
    if (geteuid() != 0) GTEST_SKIP() << "emulated phones need root";
    Phone a;
    Phone b;
    ASSERT_TRUE(a.start({.usb = false}));
    ASSERT_TRUE(b.start({.usb = false}));
    EXPECT_NE(a.info("phone_netns"), b.info("phone_netns"));
    EXPECT_EQ(a.info("phone_addr"), b.info("phone_addr"));
    EXPECT_NE(a.getprop("ro.serialno"), b.getprop("ro.serialno"));
    const int b_pid = b.wait_for_daemon_idle();
    ASSERT_GT(b_pid, 0);
    ASSERT_GT(a.wait_for_daemon_idle(), 0);

    // Each phone's files are its own.
    ASSERT_EQ(a.device({"sh", "-c", "echo a > /data/local/tmp/who"}).status, 0);
    EXPECT_EQ(read_file(a.path("/data/local/tmp/who")), "a\n");
    EXPECT_FALSE(path_exists(b.path("/data/local/tmp/who")));

    ASSERT_TRUE(a.stop());
    EXPECT_EQ(b.info("state"), "running");
    EXPECT_EQ(b.daemon_pid(), b_pid);
    EXPECT_TRUE(b.stop());
}

} // namespace

// zoro-emu refuses options and arguments an operation does not take, with
// its usage and exit status 2, and does nothing else.
TEST(ZoroEmu, RefusesUnknownOptionsAndArguments) {
    Phone phone;
    const std::string other = phone.state() + "-other";
    const std::vector<std::vector<std::string>> cases = {
        {"create", other, "--bogus"}, {"create", other, "extra"}, {"create", "--bogus", other},
        {"start", other, "--bogus"},  {"stop", other, "extra"},   {"info", other, "usb", "extra"},
        {"logcat", other, "-x"},
    };
    for (const auto &args : cases) {
        CommandResult r = phone.emu(args);
        EXPECT_EQ(r.status, 2) << args[0] << " " << args[2];
        EXPECT_NE(r.err.find("usage: zoro-emu"), std::string::npos) << r.err;
        EXPECT_FALSE(path_exists(other)) << args[0] << " " << args[2];
    }
}
