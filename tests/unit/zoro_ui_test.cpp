// Tests of the restore confirmation (zoro_ui) on a scratch phone: a private
// property store, an emulated framebuffer and console, images made here in
// distinct colours so that each one can be found on the screen, and a socket
// pair standing for the waiting "enter-restore:" stream.
#include "zoro_ui.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "display_device.h"
#include "log_capture.h"
#include "properties.h"
#include "test_png.h"
#include "wex_utils.h"
#include "zoro_display.h"

namespace {

constexpr int kWidth = 40;
constexpr int kHeight = 60;

// 565 value of an 8-bit colour whose components are exact 565 levels.
constexpr uint16_t rgb565(int r, int g, int b) {
    return (uint16_t)(((r >> 3) << 11) | ((g >> 2) << 5) | (b >> 3));
}

struct Image {
    const char *name;
    int width, height;
    unsigned char r, g, b;
};

// The restore picture in the middle; the text lines of each language, each
// wider than the picture, so that every one shows at the line's centre.
const Image kImages[] = {
    {"restore", 8, 6, 255, 0, 0},     {"font1_cn", 12, 2, 0, 255, 0},
    {"font1_tw", 12, 2, 0, 0, 255},   {"font1_us", 12, 2, 255, 255, 0},
    {"font2_cn", 12, 2, 0, 255, 255}, {"font2_tw", 12, 2, 255, 0, 255},
    {"font2_us", 12, 2, 0, 0, 0},
};

uint16_t color_of(const char *name) {
    for (const Image &i : kImages)
        if (strcmp(i.name, name) == 0) return rgb565(i.r, i.g, i.b);
    return 0;
}

// Where the screen shows each element (inside it, away from the others).
constexpr int kPictureX = (kWidth - 8) / 2, kPictureY = (kHeight - 6) / 2;
constexpr int kLine1Y = kHeight / 2, kLine2Y = kHeight - kHeight / 10;

class RestoreScreen : public ::testing::Test {
  protected:
    void SetUp() override {
        char dir[] = "/tmp/zoro_ui_test.XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        dir_ = dir;
        props_ = dir_ + "/props";
        res_ = dir_ + "/res";
        fb_ = dir_ + "/fb0";
        tty_ = dir_ + "/tty0";
        backlight_ = dir_ + "/brightness";
        ASSERT_EQ(mkdir(props_.c_str(), 0755), 0);
        ASSERT_EQ(mkdir(res_.c_str(), 0755), 0);
        setenv("ZORO_PROPERTY_DIR", props_.c_str(), 1);
        // Init has already stopped the compositor: no wait.
        ASSERT_EQ(property_set("init.svc.surfaceflinger", "stopped"), 0);
        ASSERT_EQ(display_device_make_framebuffer(fb_.c_str(), kWidth, kHeight), 0);
        write_file(tty_, "text\n");
        write_file(backlight_, "0\n");
        for (const Image &i : kImages)
            ASSERT_TRUE(
                write_test_png(image_path(i.name), solid_rgb(i.width, i.height, i.r, i.g, i.b)));
        display_set_paths_for_test(fb_.c_str(), tty_.c_str(), res_.c_str());
        zoro_ui_set_backlight_for_test(backlight_.c_str());
    }

    void TearDown() override {
        unsetenv("ZORO_PROPERTY_DIR");
        ASSERT_EQ(unlink_recursive(dir_.c_str()), 0);
    }

    std::string image_path(const char *name) const { return res_ + "/" + name + ".png"; }

    static void write_file(const std::string &path, const std::string &text) {
        FILE *f = fopen(path.c_str(), "w");
        ASSERT_NE(f, nullptr);
        fputs(text.c_str(), f);
        fclose(f);
    }

    static std::string read_file(const std::string &path) {
        FILE *f = fopen(path.c_str(), "r");
        if (!f) return "<missing>";
        char buffer[256];
        size_t n = fread(buffer, 1, sizeof(buffer), f);
        fclose(f);
        return std::string(buffer, n);
    }

    std::string prop(const char *name) const { return read_file(props_ + "/" + name); }

    // Runs one confirmation with a waiting stream and returns what the
    // stream received.
    std::string confirm(const char *text) {
        int fds[2];
        EXPECT_EQ(make_socket_pair(fds), 0);
        EXPECT_EQ(zoro_ui_init(text, (int)strlen(text), fds[0]), 0);
        close(fds[0]); // the caller's part
        std::string out;
        char buffer[64];
        for (int i = 0; i < 8; i++) { // bounded: the answer is one marker
            pollfd p = {fds[1], POLLIN, 0};
            if (poll(&p, 1, 5000) != 1) break;
            ssize_t n = read(fds[1], buffer, sizeof(buffer));
            if (n <= 0) break;
            out.append(buffer, (size_t)n);
        }
        close(fds[1]);
        return out;
    }

    // The pixel at (x, y) of the page the framebuffer shows.
    uint16_t shown(int x, int y) const {
        int fd = display_device_open(fb_.c_str(), O_RDONLY);
        EXPECT_GE(fd, 0);
        fb_var_screeninfo vi = {};
        fb_fix_screeninfo fi = {};
        EXPECT_EQ(display_device_ioctl(fd, FBIOGET_VSCREENINFO, &vi), 0);
        EXPECT_EQ(display_device_ioctl(fd, FBIOGET_FSCREENINFO, &fi), 0);
        uint16_t pixel = 0xdead;
        off_t at = (off_t)(vi.yoffset + (uint32_t)y) * fi.line_length + (off_t)x * 2;
        EXPECT_EQ(pread(fd, &pixel, sizeof(pixel), at), (ssize_t)sizeof(pixel));
        display_device_close(fd);
        return pixel;
    }

    std::string dir_, props_, res_, fb_, tty_, backlight_;
};

TEST_F(RestoreScreen, ConfirmationText) {
    struct Case {
        const char *text;
        bool confirmed;
    };
    // Refusals first: the display, once started, stays up in this process.
    const Case cases[] = {
        {"no", false}, {"", false},  {"O", false},  {"YE", false},          {"NOK", false},
        {"ok", true},  {"OK", true}, {"YES", true}, {"yEs, restore", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        unlink((props_ + "/ctl.stop").c_str());
        set_restore_mode(0);
        EXPECT_EQ(confirm(c.text), c.confirmed ? WEX_FINISH : WEX_BREAK);
        EXPECT_EQ(is_restore_mode(), c.confirmed ? 1 : 0);
        // Both UI services were asked to stop, surfaceflinger last.
        EXPECT_EQ(prop("ctl.stop"), c.confirmed ? "surfaceflinger" : "<missing>");
        EXPECT_EQ(shown(0, 0), c.confirmed ? 0xffff : 0) << "the white background";
        EXPECT_EQ(read_file(tty_), c.confirmed ? "graphics\n" : "text\n");
        EXPECT_EQ(read_file(backlight_), c.confirmed ? "80\n" : "0\n");
    }
}

TEST_F(RestoreScreen, NoWaitingStreamChangesNothing) {
    EXPECT_EQ(zoro_ui_init("OK", 2, 0), 0);
    EXPECT_EQ(is_restore_mode(), 0);
    EXPECT_EQ(prop("ctl.stop"), "<missing>");
    EXPECT_EQ(shown(0, 0), 0);
}

TEST_F(RestoreScreen, CountryChoosesTheTextLines) {
    struct Case {
        const char *country; // null: unset
        const char *line1, *line2;
    };
    const Case cases[] = {
        {nullptr, "font1_cn", "font2_cn"}, {"tw", "font1_tw", "font2_tw"},
        {"TW", "font1_tw", "font2_tw"},    {"us", "font1_us", "font2_us"},
        {"USA", "font1_us", "font2_us"},   {"DE", "font1_cn", "font2_cn"},
        {"", "font1_cn", "font2_cn"},      {"xtw", "font1_cn", "font2_cn"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.country ? c.country : "(unset)");
        if (c.country) {
            ASSERT_EQ(property_set("persist.sys.country", c.country), 0);
        }
        ASSERT_EQ(confirm("OK"), WEX_FINISH);
        EXPECT_EQ(shown(kWidth / 2, kLine1Y), color_of(c.line1));
        EXPECT_EQ(shown(kWidth / 2, kLine2Y + 1), color_of(c.line2));
        EXPECT_EQ(shown(kPictureX, kPictureY), color_of("restore"));
        EXPECT_EQ(shown(kPictureX - 1, kPictureY), 0xffff);
    }
}

// Columns of distinct colours, each an exact 565 level.
TestPng columns(int width, int height) {
    TestPng png;
    png.width = width;
    png.height = height;
    png.color_type = PNG_COLOR_TYPE_RGB;
    for (int y = 0; y < height; y++) {
        for (int x = 0; x < width; x++) {
            int r = x % 32, g = x % 64, b = 31 - x % 32;
            png.pixels.push_back((unsigned char)(r << 3 | r >> 2));
            png.pixels.push_back((unsigned char)(g << 2 | g >> 4));
            png.pixels.push_back((unsigned char)(b << 3 | b >> 2));
        }
    }
    return png;
}

TEST_F(RestoreScreen, PictureWiderThanTheScreenIsCut) {
    ASSERT_TRUE(write_test_png(image_path("restore"), columns(kWidth + 13, 4)));
    ASSERT_EQ(confirm("OK"), WEX_FINISH);
    int y = (kHeight - 4) / 2;
    for (int x = 0; x < kWidth; x++) {
        SCOPED_TRACE(x);
        EXPECT_EQ(shown(x, y), (uint16_t)((x % 32) << 11 | (x % 64) << 5 | (31 - x % 32)));
    }
    EXPECT_EQ(shown(0, y - 1), 0xffff);
}

TEST_F(RestoreScreen, SecondConfirmationKeepsTheDisplay) {
    // A 16-bit picture is refused; so is a missing backlight.
    TestPng deep = solid_rgb(8, 6, 0, 0, 0);
    deep.bit_depth = 16;
    deep.pixels.resize(deep.pixels.size() * 2, 0x80);
    ASSERT_TRUE(write_test_png(image_path("restore"), deep));
    ASSERT_EQ(unlink(backlight_.c_str()), 0);
    LogCapture log;
    ASSERT_EQ(confirm("OK"), WEX_FINISH);
    ASSERT_EQ(property_set("persist.sys.country", "us"), 0);
    ASSERT_EQ(confirm("YES"), WEX_FINISH);

    EXPECT_EQ(log.count("framebuffer: fd "), 1u) << log.text();
    // The platform log writes each line of a message as a line of its own.
    EXPECT_EQ(log.count("zoro_ui_init[L-"), 1u) << log.text();
    EXPECT_EQ(log.count("Missing bitmap restore\nE/wex_debug: (Code -7)\n"), 1u) << log.text();
    EXPECT_EQ(log.count("Missing bitmap"), 1u) << log.text();
    EXPECT_EQ(log.count("write_int failed to open " + backlight_ + "\n"), 1u) << log.text();
    // The second screen, drawn on the display the first one set up.
    EXPECT_EQ(shown(kWidth / 2, kLine1Y), color_of("font1_us"));
    EXPECT_EQ(shown(kPictureX, kPictureY), 0xffff) << "no picture";
}

TEST_F(RestoreScreen, MissingDisplayStillEntersRestoreMode) {
    ASSERT_EQ(unlink(fb_.c_str()), 0);
    ASSERT_EQ(unlink(tty_.c_str()), 0);
    LogCapture log;
    EXPECT_EQ(confirm("OK"), WEX_FINISH);
    EXPECT_EQ(is_restore_mode(), 1);
    EXPECT_EQ(log.count("can't open /dev/tty0: No such file or directory\n"), 1u) << log.text();
    EXPECT_EQ(log.count("cannot open fb0: No such file or directory\n"), 1u) << log.text();
    EXPECT_EQ(log.count("Missing bitmap"), 0u) << log.text();
}

} // namespace
