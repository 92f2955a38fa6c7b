// Tests of the display layer: image loading with its result codes, alpha
// blending onto the RGB 565 screen, and the framebuffer and console
// stand-in's answers to the display's requests.
#include "zoro_display.h"

#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string.h>

#include <string>
#include <vector>

#include "display_device.h"
#include "log_capture.h"
#include "test_png.h"
#include "wex_utils.h"

namespace {

// Each test gets a fresh temporary directory whose fb0 and tty0 paths, along with the directory
// itself, go to display_set_paths_for_test. The tests' images are written into that directory and
// loaded from it by bare name. TearDown removes the directory with its contents and fails the test
// if that fails.
class Display : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp rewrites the XXXXXX in place, so the pattern must be a writable array rather
        // than a string literal.
        char dir[] = "/tmp/zoro_display_test.XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        dir_ = dir;
        fb_ = dir_ + "/fb0";
        tty_ = dir_ + "/tty0";
        display_set_paths_for_test(fb_.c_str(), tty_.c_str(), dir_.c_str());
    }

    void TearDown() override { ASSERT_EQ(unlink_recursive(dir_.c_str()), 0); }

    // Stores arbitrary bytes under <name>.png, so surface_load(name) finds the file whether or not
    // it holds a real image.
    void write_raw(const char *name, const std::string &bytes) {
        write_file(dir_ + "/" + name + ".png", bytes);
    }

    // The ASSERT_NE returns from this helper only, not from the calling test, so a failed fopen
    // still lets the caller go on.
    static void write_file(const std::string &path, const std::string &bytes) {
        FILE *f = fopen(path.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        fwrite(bytes.data(), 1, bytes.size(), f);
        fclose(f);
    }

    std::string dir_, fb_, tty_;
};

// The pixel bytes are one zeroed row of two pixels, rounded up to whole bytes. For example, 16-bit
// RGB gives (2*3*16+7)/8 = 12 bytes and 4-bit palette gives (8+7)/8 = 1 byte.
TestPng with_type(int color_type, int bit_depth, int channels) {
    TestPng png;
    png.width = 2;
    png.color_type = color_type;
    png.bit_depth = bit_depth;
    png.pixels.assign((size_t)((2 * channels * bit_depth + 7) / 8), 0);
    return png;
}

// Each failure has its own code: -1 for no file, -2 for fewer bytes than a signature, -3 for a
// wrong signature, -6 for a signature with no data after it, and -7 for layouts other than 8-bit
// RGB, RGBA or palette. Only 8-bit RGB succeeds here.
TEST_F(Display, SurfaceLoadCodes) {
    const std::string png_signature = "\x89PNG\r\n\x1a\n";
    write_raw("short", "\x89PNG");
    write_raw("text", "not an image at all");
    // A valid signature and nothing after it.
    write_raw("cut", png_signature);
    ASSERT_TRUE(write_test_png(dir_ + "/rgb16.png", with_type(PNG_COLOR_TYPE_RGB, 16, 3)));
    ASSERT_TRUE(write_test_png(dir_ + "/grey.png", with_type(PNG_COLOR_TYPE_GRAY, 8, 1)));
    ASSERT_TRUE(
        write_test_png(dir_ + "/grey_alpha.png", with_type(PNG_COLOR_TYPE_GRAY_ALPHA, 8, 2)));
    TestPng palette4 = with_type(PNG_COLOR_TYPE_PALETTE, 4, 1);
    palette4.palette = {{1, 2, 3}};
    palette4.pixels.assign(1, 0);
    ASSERT_TRUE(write_test_png(dir_ + "/palette4.png", palette4));
    ASSERT_TRUE(write_test_png(dir_ + "/rgb.png", solid_rgb(3, 2, 10, 20, 30)));

    struct Case {
        const char *name;
        int code;
    };
    const Case cases[] = {
        {"missing", -1}, {"short", -2},    {"text", -3},       {"cut", -6}, {"rgb16", -7},
        {"grey", -7},    {"palette4", -7}, {"grey_alpha", -7}, {"rgb", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Starting from a non-null pointer shows that a failed load writes nullptr into *s rather
        // than leaving the old value.
        display_surface *s = reinterpret_cast<display_surface *>(this); // must be cleared
        EXPECT_EQ(surface_load(c.name, &s), c.code);
        EXPECT_EQ(s == nullptr, c.code != 0);
        surface_free(s);
    }
}

// Every loaded surface holds 4 bytes per pixel. RGB gains an opaque alpha of 255 and is tagged
// RGBX. RGBA is copied as is. Palette indices are expanded to their entries, so indices 1,0,1
// become {40,50,60}, {10,20,30}, {40,50,60}.
TEST_F(Display, SurfaceLoadPixels) {
    TestPng rgba;
    rgba.width = 2;
    rgba.color_type = PNG_COLOR_TYPE_RGB_ALPHA;
    rgba.pixels = {1, 2, 3, 4, 5, 6, 7, 8};
    ASSERT_TRUE(write_test_png(dir_ + "/rgba.png", rgba));
    TestPng palette;
    palette.width = 3;
    palette.color_type = PNG_COLOR_TYPE_PALETTE;
    palette.palette = {{10, 20, 30}, {40, 50, 60}};
    palette.pixels = {1, 0, 1};
    ASSERT_TRUE(write_test_png(dir_ + "/palette.png", palette));
    // The same palette image is written a second time, now with a tRNS chunk that covers entry 0
    // only.
    palette.transparency = {0x40};
    ASSERT_TRUE(write_test_png(dir_ + "/palette_trns.png", palette));
    ASSERT_TRUE(write_test_png(dir_ + "/rgb.png", solid_rgb(2, 1, 9, 8, 7)));

    struct Case {
        const char *name;
        display_pixel_format format;
        std::vector<uint8_t> bytes;
    };
    const Case cases[] = {
        {"rgb", DISPLAY_RGBX_8888, {9, 8, 7, 255, 9, 8, 7, 255}},
        {"rgba", DISPLAY_RGBA_8888, {1, 2, 3, 4, 5, 6, 7, 8}},
        {"palette", DISPLAY_RGBA_8888, {40, 50, 60, 255, 10, 20, 30, 255, 40, 50, 60, 255}},
        // Entries past the tRNS chunk's end are opaque.
        {"palette_trns", DISPLAY_RGBA_8888, {40, 50, 60, 255, 10, 20, 30, 0x40, 40, 50, 60, 255}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        display_surface *s = nullptr;
        ASSERT_EQ(surface_load(c.name, &s), 0);
        EXPECT_EQ(s->format, c.format);
        // For example, the three-pixel palette image must yield 3 * 1 * 4 = 12 bytes.
        EXPECT_EQ(surface_width(s) * surface_height(s) * 4, (int)c.bytes.size());
        EXPECT_EQ(std::vector<uint8_t>(s->data, s->data + c.bytes.size()), c.bytes);
        surface_free(s);
    }
}

// Pixel (x, y) of the page the framebuffer shows.
uint16_t shown(const std::string &fb, int x, int y) {
    int fd = display_device_open(fb.c_str(), O_RDONLY);
    fb_var_screeninfo vi = {};
    fb_fix_screeninfo fi = {};
    EXPECT_EQ(display_device_ioctl(fd, FBIOGET_VSCREENINFO, &vi), 0);
    EXPECT_EQ(display_device_ioctl(fd, FBIOGET_FSCREENINFO, &fi), 0);
    uint16_t pixel = 0;
    // The shown page starts vi.yoffset rows down, each row is line_length bytes, and each pixel is
    // 2 bytes. With yoffset 4 and 12-byte rows, pixel (4, 3) is read at (4+3)*12 + 4*2 = 92.
    off_t at = (off_t)(vi.yoffset + (uint32_t)y) * fi.line_length + (off_t)x * 2;
    EXPECT_EQ(pread(fd, &pixel, 2, at), 2);
    display_device_close(fd);
    return pixel;
}

// The blit and fill calls draw on the page that is not shown. Only display_flip makes them visible
// to shown().
TEST_F(Display, BlitBlendsBySourceAlpha) {
    // An odd width: the rows of the framebuffer are longer than its pixels.
    ASSERT_EQ(display_device_make_framebuffer(fb_.c_str(), 5, 4), 0);
    ASSERT_EQ(display_init(), 0);
    EXPECT_EQ(display_width(), 5);
    display_color(255, 255, 255, 255);
    display_fill(0, 0, display_width(), display_height());

    TestPng rgba;
    rgba.width = 4;
    rgba.color_type = PNG_COLOR_TYPE_RGB_ALPHA;
    // Opaque red, transparent black, half-transparent black, opaque blue.
    rgba.pixels = {255, 0, 0, 255, 0, 0, 0, 0, 0, 0, 0, 128, 0, 0, 255, 255};
    ASSERT_TRUE(write_test_png(dir_ + "/row.png", rgba));
    display_surface *s = nullptr;
    ASSERT_EQ(surface_load("row", &s), 0);
    // From the image's second pixel on, to (2, 1); partly off the screen.
    display_blit(s, 1, 0, 4, 1, 2, 1);
    display_blit(s, 0, 0, 1, 1, -1, 2); // off the left edge: nothing
    display_color(0, 0, 0, 255);
    // On the 5x4 screen a 9x9 fill from (4, 3) keeps only pixel (4, 3). Pixel (3, 3) stays white.
    display_fill(4, 3, 9, 9); // cut to the bottom-right pixel
    display_flip();
    surface_free(s);

    EXPECT_EQ(shown(fb_, 1, 1), 0xffff);
    EXPECT_EQ(shown(fb_, 2, 1), 0xffff) << "transparent";
    uint16_t half = shown(fb_, 3, 1);
    // White under black at alpha 128 gives about 255*127/255 = 127 per channel. Reduced to 5 and 6
    // bits, that is red 15 or 16 and green 31 or 32, depending on rounding, with blue equal to
    // red.
    int red = half >> 11, green = (half >> 5) & 0x3f, blue = half & 0x1f;
    EXPECT_TRUE(red >= 15 && red <= 16 && green >= 31 && green <= 32 && blue == red) << half;
    // In RGB 565, pure blue is the low 5 bits, 0x001f.
    EXPECT_EQ(shown(fb_, 4, 1), 0x001f);
    EXPECT_EQ(shown(fb_, 0, 2), 0xffff);
    EXPECT_EQ(shown(fb_, 4, 3), 0x0000);
    EXPECT_EQ(shown(fb_, 3, 3), 0xffff);
}

// The virtual screen is two pages tall (yres_virtual 8 for a height of 4). Each flip toggles
// yoffset between 4 and 0, and the first flip gives 4, so display_init leaves page 0 shown.
TEST_F(Display, FlipShowsTheOtherPage) {
    ASSERT_EQ(display_device_make_framebuffer(fb_.c_str(), 4, 4), 0);
    ASSERT_EQ(display_init(), 0);
    int fd = display_device_open(fb_.c_str(), O_RDONLY);
    fb_var_screeninfo vi = {};
    for (uint32_t page : {1u, 0u, 1u}) {
        display_flip();
        ASSERT_EQ(display_device_ioctl(fd, FBIOGET_VSCREENINFO, &vi), 0);
        EXPECT_EQ(vi.yoffset, page * 4);
        EXPECT_EQ(vi.yres_virtual, 8u);
    }
    display_device_close(fd);
}

TEST_F(Display, InitFailures) {
    enum Node { NONE, PLAIN_FILE, FRAMEBUFFER };
    struct Case {
        const char *name;
        Node framebuffer;
        bool console;
        int result;
        const char *report;
    };
    const Case cases[] = {
        {"no framebuffer", NONE, true, -1, "cannot open fb0: No such file or directory\n"},
        // A plain file with no screen information is no framebuffer.
        {"plain file", PLAIN_FILE, true, -1, "failed to get fb0 info: Inappropriate ioctl"},
        {"no console", FRAMEBUFFER, false, 0, "can't open /dev/tty0: No such file or directory\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Removing fb0, fb0.info and tty0 first means each case sees only the nodes it creates
        // itself.
        unlink(fb_.c_str());
        unlink((fb_ + ".info").c_str());
        unlink(tty_.c_str());
        if (c.framebuffer == FRAMEBUFFER) {
            ASSERT_EQ(display_device_make_framebuffer(fb_.c_str(), 4, 4), 0);
        }
        if (c.framebuffer == PLAIN_FILE) write_file(fb_, "");
        if (c.console) write_file(tty_, "text\n");
        LogCapture log;
        EXPECT_EQ(display_init(), c.result);
        EXPECT_EQ(log.count(c.report), 1u) << log.text();
        // After a failed init the width reads 0, and drawing and flipping still have to return
        // quietly.
        EXPECT_EQ(display_width(), c.result == 0 ? 4 : 0);
        // Drawing without a display does nothing.
        display_fill(0, 0, 4, 4);
        display_flip();
        display_exit();
    }
}

TEST(DisplayDevice, EmulatedRequests) {
    char dir[] = "/tmp/display_device_test.XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string fb = std::string(dir) + "/fb0", tty = std::string(dir) + "/tty0";
    ASSERT_EQ(display_device_make_framebuffer(fb.c_str(), 7, 3), 0);
    FILE *f = fopen(tty.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fclose(f);
    int fd = display_device_open(fb.c_str(), O_RDWR);
    int con = display_device_open(tty.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    ASSERT_GE(con, 0);

    fb_var_screeninfo vi = {};
    fb_fix_screeninfo fi = {};
    ASSERT_EQ(display_device_ioctl(fd, FBIOGET_VSCREENINFO, &vi), 0);
    ASSERT_EQ(display_device_ioctl(fd, FBIOGET_FSCREENINFO, &fi), 0);
    EXPECT_EQ(vi.xres, 7u);
    EXPECT_EQ(vi.yres, 3u);
    EXPECT_EQ(vi.bits_per_pixel, 16u);
    // Seven 2-byte pixels take 14 bytes, which is padded to 16. smem_len holds two pages of 3 rows
    // each: 16*3*2 = 96.
    EXPECT_EQ(fi.line_length, 16u) << "rows on 4-byte boundaries";
    EXPECT_EQ(fi.smem_len, 16u * 3 * 2);

    struct Case {
        const char *what;
        void (*change)(fb_var_screeninfo *);
        int error; // 0: accepted
    };
    // Each request starts from the original screen info and changes one field. A yoffset of 3 is
    // the last row where a full 3-row page still fits in the 6-row virtual screen, so 4 is
    // refused.
    const Case cases[] = {
        {"page 1", [](fb_var_screeninfo *v) { v->yoffset = 3; }, 0},
        {"past page 1", [](fb_var_screeninfo *v) { v->yoffset = 4; }, EINVAL},
        {"32 bits", [](fb_var_screeninfo *v) { v->bits_per_pixel = 32; }, EINVAL},
        {"other size", [](fb_var_screeninfo *v) { v->xres = 8; }, EINVAL},
        {"three pages", [](fb_var_screeninfo *v) { v->yres_virtual = 9; }, EINVAL},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        fb_var_screeninfo want = vi;
        c.change(&want);
        // Clearing errno shows that accepted requests leave it at 0 and refused ones set exactly
        // the expected code.
        errno = 0;
        EXPECT_EQ(display_device_ioctl(fd, FBIOPUT_VSCREENINFO, &want), c.error ? -1 : 0);
        EXPECT_EQ(errno, c.error);
    }
    fb_var_screeninfo now = {};
    ASSERT_EQ(display_device_ioctl(fd, FBIOGET_VSCREENINFO, &now), 0);
    EXPECT_EQ(now.yoffset, 3u) << "refused requests change nothing";

    // Each node answers only its own kind of request. The framebuffer takes FBIOBLANK but not
    // KDSETMODE, and the console keeps the mode it was set to but refuses screen-info requests
    // with ENOTTY.
    EXPECT_EQ(display_device_ioctl_value(fd, FBIOBLANK, FB_BLANK_POWERDOWN), 0);
    EXPECT_EQ(display_device_ioctl_value(fd, KDSETMODE, KD_GRAPHICS), -1);
    EXPECT_EQ(errno, ENOTTY);
    EXPECT_EQ(display_device_ioctl_value(con, KDSETMODE, KD_GRAPHICS), 0);
    int mode = -1;
    EXPECT_EQ(display_device_ioctl(con, KDGETMODE, &mode), 0);
    EXPECT_EQ(mode, KD_GRAPHICS);
    EXPECT_EQ(display_device_ioctl(con, FBIOGET_VSCREENINFO, &vi), -1);
    EXPECT_EQ(errno, ENOTTY);
    display_device_close(fd);
    display_device_close(con);
    ASSERT_EQ(unlink_recursive(dir), 0);
}

} // namespace
