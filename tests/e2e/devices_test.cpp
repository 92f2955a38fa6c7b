// End-to-end tests of the device services on an emulated phone: screenshots
// of the framebuffer through `screencap -p`, and control programs.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <openssl/evp.h>
#include <signal.h>
#include <spawn.h>
#include <png.h>
#include <stdint.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "display_device.h"
#include "phone.h"
#include "usb_host.h"

namespace {

// Prefixes every command with the phone's USB link and identity key, so a test only passes the
// subcommand and its arguments.
CommandResult wex_usb(const Phone &phone, const std::vector<std::string> &args,
                      int timeout_ms = 60000) {
    std::vector<std::string> argv = {WEX_BIN, "-u", phone.info("usb"), "--identity",
                                     phone.info("identity_key")};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_command(argv, "", timeout_ms);
}

bool write_file(const std::string &path, const std::string &text, mode_t mode = 0644) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) return false;
    // A single write must take the whole text; a short write counts as failure.
    bool ok = write(fd, text.data(), text.size()) == (ssize_t)text.size();
    // The descriptor is closed even when the write failed, and the result is true only if both the
    // write and the close succeeded.
    return close(fd) == 0 && ok;
}

// Opens `name` on stream `local`; true with the phone's id in `*remote` when
// the phone accepts it.
bool open_stream(wex_conn *c, uint32_t local, const std::string &name, uint32_t *remote) {
    // The service name goes out with a terminating NUL byte.
    if (!send_text(c, A_OPEN, local, 0, name + '\0')) return false;
    wex_packet p;
    // Packets for other streams (arg1 not our local id) are skipped; after 100 of them, or on a
    // read failure, the open counts as failed.
    for (int i = 0; i < 100; i++) {
        if (!next_packet(c, &p)) return false;
        if (p.msg.arg1 != local) continue;
        *remote = p.msg.arg0;
        // `*remote` is set even when the phone refuses, so callers must look at the return value
        // first.
        return p.msg.command == A_OKAY;
    }
    return false;
}

// One colour component of an RGB 565 pixel scaled to 8 bits, as a screenshot
// shows it.
uint8_t scale(uint32_t value, uint32_t max) {
    // Rounds to nearest: for value 16 of max 31, (4080 + 15) / 31 gives 132; 31 of 31 gives 255, 0
    // gives 0.
    return (uint8_t)((value * 255 + max / 2) / max);
}

// Fills both pages of the phone's framebuffer with noise (a picture that
// compresses badly, so its PNG is large), shows page 1, and returns the RGB
// pixels that page should give.
std::vector<uint8_t> show_noise(const Phone &phone, uint32_t *width, uint32_t *height) {
    std::vector<uint8_t> expected;
    int fd = display_device_open(phone.info("framebuffer").c_str(), O_RDWR);
    EXPECT_GE(fd, 0);
    if (fd < 0) return expected;
    fb_var_screeninfo vi = {};
    fb_fix_screeninfo fi = {};
    EXPECT_EQ(display_device_ioctl(fd, FBIOGET_VSCREENINFO, &vi), 0);
    EXPECT_EQ(display_device_ioctl(fd, FBIOGET_FSCREENINFO, &fi), 0);
    // A fixed seed makes the noise, and so the expected pixels, the same on every run.
    std::mt19937 random(1234);
    // Two pages of `line_length * yres` bytes each, written in one pwrite from offset 0.
    std::vector<uint8_t> pages((size_t)fi.line_length * vi.yres * 2);
    for (uint8_t &b : pages)
        b = (uint8_t)random();
    EXPECT_EQ(pwrite(fd, pages.data(), pages.size(), 0), (ssize_t)pages.size());
    // Setting `yoffset` to one page height shows the second page, so a screenshot must read the
    // panned page, not the start of memory.
    vi.yoffset = vi.yres;
    EXPECT_EQ(display_device_ioctl(fd, FBIOPUT_VSCREENINFO, &vi), 0);
    display_device_close(fd);
    for (uint32_t y = 0; y < vi.yres; y++) {
        // Rows are read from the second page, `yres` rows in.
        const uint8_t *row = &pages[(size_t)(vi.yres + y) * fi.line_length];
        for (uint32_t x = 0; x < vi.xres; x++) {
            uint16_t p;
            // Each pixel is two bytes in host order; red is the top 5 bits, green the middle 6,
            // blue the low 5, so 0xF800 gives (255, 0, 0).
            memcpy(&p, row + 2 * x, 2);
            expected.push_back(scale(p >> 11, 31));
            expected.push_back(scale((p >> 5) & 63, 63));
            expected.push_back(scale(p & 31, 31));
        }
    }
    *width = vi.xres;
    *height = vi.yres;
    return expected;
}

TEST_F(PhoneTest, ScreenshotIsTheShownPageWhole) {
    ASSERT_TRUE(phone.start());
    uint32_t width = 0, height = 0;
    std::vector<uint8_t> expected = show_noise(phone, &width, &height);
    ASSERT_FALSE(expected.empty());

    const std::string shot = phone.state() + "/shot.png";
    CommandResult r = wex_usb(phone, {"screenshot", shot});
    ASSERT_EQ(r.status, 0) << r.err;
    // The PNG must be bigger than 32768 bytes so that the transfer spans more than one relay
    // buffer.
    EXPECT_GT(read_file(shot).size(), 32768u) << "more than one relay buffer";
    png_image image = {};
    image.version = PNG_IMAGE_VERSION;
    ASSERT_TRUE(png_image_begin_read_from_file(&image, shot.c_str()));
    image.format = PNG_FORMAT_RGB;
    // libpng decodes into packed 3-byte RGB, the same layout `show_noise` builds, so the two
    // vectors compare byte for byte.
    std::vector<uint8_t> pixels(PNG_IMAGE_SIZE(image));
    ASSERT_TRUE(png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr));
    EXPECT_EQ(image.width, width);
    EXPECT_EQ(image.height, height);
    EXPECT_TRUE(pixels == expected) << "the picture differs from the shown page";
}

TEST_F(PhoneTest, HostClosingMidScreenshotEndsTheProgram) {
    ASSERT_TRUE(phone.start());
    uint32_t width = 0, height = 0;
    ASSERT_FALSE(show_noise(phone, &width, &height).empty());
    wex_conn *c = usb_connect(phone);
    ASSERT_NE(c, nullptr);
    uint32_t remote = 0;
    // Opens the screenshot stream by hand as local stream 1, so that the host can close it
    // partway.
    ASSERT_TRUE(open_stream(c, 1, "screenshot:", &remote));
    wex_packet p;
    // The first packet must be data; closing right after it leaves the phone still writing the
    // picture.
    ASSERT_TRUE(next_packet(c, &p));
    EXPECT_EQ(p.msg.command, (uint32_t)A_WRTE);
    ASSERT_TRUE(send_text(c, A_CLSE, 1, remote, ""));
    EXPECT_TRUE(phone.wait_for_logcat("failed write screen shot data"));
    // The program, whose reader has gone, ends and is reaped.
    EXPECT_TRUE(phone.wait_for_logcat("screenshot_service child process exit abnormal"));
    // The connection still serves.
    EXPECT_TRUE(open_stream(c, 2, "controlservice:true", &remote));
    wex_close(c);
}

TEST_F(PhoneTest, ControlProgramRunsUntilItEnds) {
    ASSERT_TRUE(phone.start());
    ASSERT_TRUE(write_file(phone.path("/system/bin/ctl-test"),
                           "#!/bin/sh\nsleep 1\necho done > /data/local/tmp/ctl-done\n", 0755));
    CommandResult r = wex_usb(phone, {"control", "ctl-test"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(phone.path("/data/local/tmp/ctl-done")), "done\n")
        << "wex returned before the program ended";

    // A program that does not exist still gets its stream, which ends at once.
    r = wex_usb(phone, {"control", "no-such-program"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(phone.wait_for_logcat("Unable to exec 'no-such-program', bailing"));
}

TEST_F(PhoneTest, OtaInstallWithTheUpdateTool) {
    ASSERT_EQ(phone.emu({"create", phone.state(), "--ota"}).status, 0);
    ASSERT_TRUE(phone.start());
    CommandResult r = wex_usb(phone, {"ota", "/sdcard/update.zip"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "installed /sdcard/update.zip\n");
    EXPECT_NE(r.err.find("] 100%"), std::string::npos) << r.err;
    // The phone runs system 0, so the tool installs into system 1.
    std::string record = read_file(phone.state() + "/run/ota");
    // `rfind(prefix, 0) == 0` is a starts-with check; whatever follows the last space is not
    // compared.
    EXPECT_EQ(record.rfind("-i /sdcard/update.zip /cache/ota_update.log 1 ", 0), 0u) << record;

    // With this property set, the test expects the install to fail and wex to exit with status 1.
    ASSERT_TRUE(phone.setprop("emu.ota.status", "1"));
    r = wex_usb(phone, {"ota", "/sdcard/update.zip"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("wex: the phone could not install the update"), std::string::npos)
        << r.err;
}

TEST_F(PhoneTest, OtaInstallWithoutToolPreparesRecovery) {
    ASSERT_TRUE(phone.start());
    CommandResult r = wex_usb(phone, {"ota", "/sdcard/update.zip"});
    EXPECT_EQ(r.status, 0) << r.err;
    // The command file ends without a newline after the locale line.
    EXPECT_EQ(read_file(phone.path("/cache/recovery/command")),
              "--update_package=/sdcard/update.zip\n--locale=en_US");
    struct stat st;
    ASSERT_EQ(stat(phone.path("/cache/recovery").c_str(), &st), 0);
    // Masking with 07777 keeps only the permission and special bits, dropping the file-type bits
    // from `st_mode`.
    EXPECT_EQ(st.st_mode & 07777, 0770u);
}

TEST_F(PhoneTest, SwitchSystemRunsToolAndReboots) {
    // The kernel command line puts the phone on system 1, so switching is expected to pass `-s 0`
    // to the tool.
    ASSERT_EQ(
        phone.emu({"create", phone.state(), "--ota", "--cmdline", "quiet syspart=system1"}).status,
        0);
    ASSERT_TRUE(phone.start());
    CommandResult r = wex_usb(phone, {"switch-system"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(phone.state() + "/run/ota"), "-s 0\n");
    EXPECT_TRUE(wait_until([&] { return read_file(phone.state() + "/run/reboots") == "ota\n"; }));
}

TEST_F(PhoneTest, OtaPropReadsTheUpdaterSettings) {
    ASSERT_TRUE(phone.start());
    struct Case {
        const char *name;
        int status;
        const char *out;
    } cases[] = {
        {"version", 0, "7.1.2\n"},
        {"channel_name", 0, "stable\n"}, // a setting's key begins the name
        {"check_interval", 0, "\n"},     // written as an empty element
        {"missing", 0, "\n"},
    };
    for (const Case &c : cases) {
        CommandResult r = wex_usb(phone, {"ota-prop", c.name});
        EXPECT_EQ(r.status, c.status) << c.name << ": " << r.err;
        EXPECT_EQ(r.out, c.out) << c.name;
    }
    ASSERT_EQ(
        unlink(phone.path("/data/data/com.android.updater/shared_prefs/update_params.xml").c_str()),
        0);
    CommandResult r = wex_usb(phone, {"ota-prop", "version"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("no updater settings"), std::string::npos) << r.err;
}

// A program left running in the background, its output in a file; ended
// (by its pid) when the object goes.
class Background {
  public:
    Background(const std::vector<std::string> &argv, const std::string &output) {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // Standard output goes to the log file, and the dup2 below points standard error at the
        // same file, so one log holds both.
        posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0644);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        std::vector<char *> args;
        for (const std::string &a : argv)
            args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        // posix_spawn does no PATH search, so `args[0]` must be a path; on failure `pid_` stays -1
        // and `stop` does nothing.
        if (posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
    }
    ~Background() { stop(); }
    // Copying is deleted so that no two objects signal and wait on the same child.
    Background(const Background &) = delete;
    Background &operator=(const Background &) = delete;
    void stop() {
        if (pid_ <= 0) return;
        kill(pid_, SIGTERM);
        int status;
        // The blocking wait reaps the child after SIGTERM, so no zombie is left.
        waitpid(pid_, &status, 0);
        pid_ = -1;
    }
    // WNOHANG returns 0 while the child is still alive.
    bool running() const { return pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == 0; }

  private:
    pid_t pid_ = -1;
};

std::string sha256_hex(const std::string &data) {
    // SHA-256 gives 32 bytes, which become 64 hex digits plus the terminating NUL in `hex`.
    unsigned char digest[32];
    unsigned int length = 0;
    EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr);
    char hex[65];
    for (int i = 0; i < 32; i++)
        snprintf(hex + 2 * i, 3, "%02x", digest[i]);
    return hex;
}

// Starts `wex share-net` on the PC side and waits until the phone reaches
// the PC across it; false when it never does.
bool start_bridge(const Phone &phone, std::unique_ptr<Background> *bridge) {
    // The phone side is switched on first; the PC-side bridge then runs inside the emulator's PC
    // environment through `exec`.
    if (wex_usb(phone, {"share-net", "on"}).status != 0) return false;
    *bridge = std::make_unique<Background>(
        std::vector<std::string>{ZORO_EMU, "exec", phone.state(), "--", WEX_BIN, "-u",
                                 phone.info("usb"), "--identity", phone.info("identity_key"),
                                 "share-net"},
        phone.state() + "/bridge.log");
    // Up to 20 pings with a one-second wait each; polling stops early once the bridge process has
    // exited.
    for (int i = 0; i < 20; i++) {
        if (phone.device({"ping", "-c", "1", "-W", "1", "10.0.2.2"}).status == 0) return true;
        if (!(*bridge)->running()) return false;
    }
    return false;
}

TEST_F(PhoneTest, ShareNetCarriesPingAndTcpAcrossTheLink) {
    ASSERT_TRUE(phone.start());
    std::unique_ptr<Background> bridge;
    ASSERT_TRUE(start_bridge(phone, &bridge)) << read_file(phone.state() + "/bridge.log");
    EXPECT_EQ(read_file(phone.state() + "/run/am"),
              "startservice -a nelo.intent.action.USB_SHARE_NET_ENABLE --ez enable true\n");
    CommandResult ping = phone.device({"ping", "-c", "3", "-i", "0.2", "-W", "2", "10.0.2.2"});
    EXPECT_EQ(ping.status, 0) << ping.out << ping.err;
    EXPECT_NE(ping.out.find("3 received"), std::string::npos) << ping.out;
    // A share-net message of the framework (target 5, payload abc) reaches
    // the host as a framework record.
    EXPECT_EQ(phone
                  .emu({"framework", phone.state(), "send"}, "0000000200000007"
                                                             "0005abc")
                  .status,
              0);
    EXPECT_TRUE(wait_until([&] {
        return read_file(phone.state() + "/bridge.log")
                   .find("wex: framework record of type 5, 3 bytes") != std::string::npos;
    }));

    // 10 MiB from the phone's shell to a server on the PC, checked whole.
    std::string blob(10 << 20, 0);
    std::mt19937 random(99);
    for (char &c : blob)
        c = (char)random();
    ASSERT_TRUE(write_file(phone.path("/data/local/tmp/blob"), blob));
    Background server(
        {ZORO_EMU, "exec", phone.state(), "--", SHARENET_PEER, "serve", "10.0.2.2", "8080"},
        phone.state() + "/peer.log");
    // The client connects only after the server has written "listening", so the connection cannot
    // race the bind.
    ASSERT_TRUE(
        wait_until([&] { return read_file(phone.state() + "/peer.log") == "listening\n"; }));
    CommandResult upload = phone.device(
        {"bash", "-c",
         "exec 3<>/dev/tcp/10.0.2.2/8080 && { printf 'POST /upload HTTP/1.0\\r\\nContent-Length: "
         "%d\\r\\n\\r\\n' 10485760; cat /data/local/tmp/blob; } >&3 && cat <&3"});
    EXPECT_EQ(upload.status, 0) << upload.err;
    // The server's body is the 64-digit hex SHA-256 of what it received, so a match with the
    // PC-side digest shows all 10 MiB arrived unchanged.
    EXPECT_EQ(upload.out, "HTTP/1.0 200 OK\r\nContent-Length: 64\r\n\r\n" + sha256_hex(blob));
    // The server is stopped before the bridge it talks through.
    server.stop();
    bridge->stop();
}

TEST_F(PhoneTest, ShareNetCommandsAndChecks) {
    ASSERT_TRUE(phone.start());
    CommandResult r =
        wex_usb(phone, {"share-net", "address", "10.0.2.15:255.255.255.0:10.0.2.2:10.0.2.3:"});
    EXPECT_EQ(r.status, 0) << r.err;
    CommandResult route = phone.device({"ip", "route", "show", "default"});
    EXPECT_EQ(route.out.rfind("default via 10.0.2.2 dev usbnet0", 0), 0u) << route.out;
    EXPECT_EQ(phone.getprop("net.dns1"), "10.0.2.3");
    EXPECT_EQ(wex_usb(phone, {"share-net", "off"}).status, 0);
    CommandResult link = phone.device({"ip", "link", "show", "usbnet0"});
    // The link flags must not contain UP once share-net is off.
    EXPECT_EQ(link.out.find(",UP"), std::string::npos) << link.out;
    EXPECT_EQ(read_file(phone.state() + "/run/am"),
              "startservice -a nelo.intent.action.USB_SHARE_NET_CONFIG --es hostip 10.0.2.15 --es "
              "gateway 10.0.2.2 --ei masklen 24 --es dns1 10.0.2.3 --es dns2 \n"
              "startservice -a nelo.intent.action.USB_SHARE_NET_ENABLE --ez enable false\n");

    // A port something listens on is reachable from the phone; a closed one
    // is not.
    ASSERT_EQ(run_command({"cp", SHARENET_PEER, phone.path("/data/local/tmp/peer")}).status, 0);
    Background listener({ZORO_EMU, "device", phone.state(), "--", "/data/local/tmp/peer", "serve",
                         "127.0.0.1", "9090"},
                        phone.state() + "/listener.log");
    ASSERT_TRUE(
        wait_until([&] { return read_file(phone.state() + "/listener.log") == "listening\n"; }));
    r = wex_usb(phone, {"share-net", "check", "127.0.0.1:9090", "3"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "127.0.0.1:9090 is reachable from the phone\n");
    // Nothing listens on port 1, so the check reports unreachable and exits with status 1.
    r = wex_usb(phone, {"share-net", "check", "127.0.0.1:1"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "127.0.0.1:1 is not reachable from the phone\n");
    r = wex_usb(phone, {"share-net", "check", "127.0.0.1:1", "2"});
    EXPECT_EQ(r.status, 1);
}

} // namespace
