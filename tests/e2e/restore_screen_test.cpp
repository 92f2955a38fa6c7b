// The restore screen on an emulated phone: a host asks the framework stand-in
// for "restore:START", the stand-in confirms or refuses by its property, and
// the phone's screen (pictured by zoro-emu screen), its UI services, console,
// backlight and restore mode show the outcome.
#include <gtest/gtest.h>

#include <png.h>
#include <string.h>

#include <string>
#include <vector>

#include "phone.h"

namespace {

constexpr char kGolden[] = ZORO_TEST_DATA "/restore_screen_720x1280.png";

CommandResult wex(const Phone &phone, const std::vector<std::string> &args) {
    std::vector<std::string> argv = {WEX_BIN, "-u", phone.info("usb"), "--identity",
                                     phone.info("identity_key")};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_command(argv);
}

// Decodes `path` into 8-bit RGB; empty when it cannot be read.
std::vector<uint8_t> read_rgb(const std::string &path, unsigned *width, unsigned *height) {
    png_image image = {};
    image.version = PNG_IMAGE_VERSION;
    std::vector<uint8_t> rgb;
    if (!png_image_begin_read_from_file(&image, path.c_str())) return rgb;
    image.format = PNG_FORMAT_RGB;
    rgb.resize(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, rgb.data(), 0, nullptr)) return {};
    *width = image.width;
    *height = image.height;
    return rgb;
}

std::vector<uint8_t> screen(const Phone &phone, unsigned *width, unsigned *height) {
    const std::string shot = phone.state() + "/screen.png";
    EXPECT_EQ(phone.emu({"screen", phone.state(), shot}).status, 0);
    return read_rgb(shot, width, height);
}

TEST_F(PhoneTest, ConfirmedRestoreShowsTheRestoreScreen) {
    ASSERT_TRUE(phone.start());
    ASSERT_TRUE(wait_until([&] { return phone.info("framework_connected") == "1"; }));
    const std::string tty = phone.info("console"), backlight = phone.info("backlight");

    // Refused: nothing changes.
    ASSERT_TRUE(phone.setprop("emu.framework.restore", "no"));
    CommandResult refused = wex(phone, {"framework", "restore:START"});
    EXPECT_EQ(refused.status, 0) << refused.err;
    EXPECT_EQ(refused.out, "_###WEX_BREAK##_");
    unsigned width = 0, height = 0;
    EXPECT_EQ(screen(phone, &width, &height), std::vector<uint8_t>(720 * 1280 * 3, 0));
    EXPECT_EQ(phone.getprop("init.svc.zygote"), "running");
    EXPECT_EQ(read_file(tty), "text\n");

    // Confirmed in lower case: the screen, and the phone in restore mode.
    ASSERT_TRUE(phone.setprop("emu.framework.restore", "ok"));
    CommandResult confirmed = wex(phone, {"framework", "restore:START"});
    EXPECT_EQ(confirmed.status, 0) << confirmed.err;
    EXPECT_EQ(confirmed.out, "_##WEX_FINISH##_");
    EXPECT_EQ(phone.getprop("init.svc.zygote"), "stopped");
    EXPECT_EQ(phone.getprop("init.svc.surfaceflinger"), "stopped");
    EXPECT_EQ(read_file(tty), "graphics\n");
    EXPECT_EQ(read_file(backlight), "80\n");
    EXPECT_EQ(wex(phone, {"framework", "hello"}).out,
              "FAIL, restore mode can't send msg to framework");

    unsigned golden_width = 0, golden_height = 0;
    std::vector<uint8_t> golden = read_rgb(kGolden, &golden_width, &golden_height);
    ASSERT_FALSE(golden.empty()) << kGolden;
    std::vector<uint8_t> shown = screen(phone, &width, &height);
    EXPECT_EQ(width, golden_width);
    EXPECT_EQ(height, golden_height);
    EXPECT_TRUE(shown == golden) << "the screen differs from " << kGolden << "; see "
                                 << phone.state() << "/screen.png";
    if (shown != golden) phone.keep = true;
}

} // namespace
