// The restore screen as a person sees it: the project's own images (drawn by
// zoro-resimages), a 720 x 1280 framebuffer, one confirmation, and the
// picture of the shown page compared pixel for pixel with the stored one.
// The drawing is deterministic, so no difference is tolerated.
//
// After an intended change of the screen, ZORO_UPDATE_GOLDEN=1 rewrites the
// stored picture instead (look at it before committing it).
#include <gtest/gtest.h>

#include <png.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "display_device.h"
#include "framebuffer_png.h"
#include "properties.h"
#include "wex_utils.h"
#include "zoro_display.h"
#include "zoro_ui.h"

namespace {

const char kGolden[] = ZORO_TEST_DATA "/restore_screen_720x1280.png";

// Decodes `path` into 8-bit RGB. Returns false when it cannot be read.
bool read_rgb(const std::string &path, int *width, int *height, std::vector<uint8_t> *rgb) {
    png_image image = {};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, path.c_str())) return false;
    image.format = PNG_FORMAT_RGB;
    rgb->resize(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, rgb->data(), 0, nullptr)) return false;
    *width = (int)image.width;
    *height = (int)image.height;
    return true;
}

TEST(RestoreScreenGolden, MatchesTheStoredPicture) {
    char dir[] = "/tmp/restore_golden_test.XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    // The display keeps these paths: they live as long as the test.
    std::string root = dir, res = root + "/res", fb = root + "/fb0", props = root + "/props";
    std::string tty = root + "/no-tty0", backlight = root + "/no-backlight";
    ASSERT_EQ(mkdir(res.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(props.c_str(), 0755), 0);
    ASSERT_EQ(system((std::string(ZORO_RESIMAGES) + " " + res).c_str()), 0);
    setenv("ZORO_PROPERTY_DIR", props.c_str(), 1);
    ASSERT_EQ(property_set("init.svc.surfaceflinger", "stopped"), 0);
    ASSERT_EQ(display_device_make_framebuffer(fb.c_str(), 720, 1280), 0);
    display_set_paths_for_test(fb.c_str(), tty.c_str(), res.c_str());
    zoro_ui_set_backlight_for_test(backlight.c_str());

    int fds[2];
    ASSERT_EQ(make_socket_pair(fds), 0);
    ASSERT_EQ(zoro_ui_init("OK", 2, fds[0]), 0);
    char answer[WEX_MARKER_LEN + 1] = {};
    ASSERT_EQ(read_fully(fds[1], answer, WEX_MARKER_LEN), 0);
    EXPECT_STREQ(answer, WEX_FINISH);
    close(fds[0]);
    close(fds[1]);

    std::string shot = root + "/screen.png";
    ASSERT_EQ(framebuffer_write_png(fb.c_str(), shot.c_str()), 0);
    if (getenv("ZORO_UPDATE_GOLDEN")) {
        ASSERT_EQ(system(("cp " + shot + " " + kGolden).c_str()), 0);
        GTEST_SKIP() << "stored a new picture in " << kGolden;
    }

    int width = 0, height = 0, golden_width = 0, golden_height = 0;
    std::vector<uint8_t> pixels, golden;
    ASSERT_TRUE(read_rgb(shot, &width, &height, &pixels));
    ASSERT_TRUE(read_rgb(kGolden, &golden_width, &golden_height, &golden)) << kGolden;
    ASSERT_EQ(width, golden_width);
    ASSERT_EQ(height, golden_height);
    size_t differing = 0, first = 0;
    for (size_t i = 0; i < pixels.size(); i += 3) {
        if (memcmp(&pixels[i], &golden[i], 3) == 0) continue;
        if (differing++ == 0) first = i / 3;
    }
    EXPECT_EQ(differing, 0u) << "first at x " << first % (size_t)width << ", y "
                             << first / (size_t)width << "; the picture is " << shot;
    if (differing == 0) {
        unsetenv("ZORO_PROPERTY_DIR");
        EXPECT_EQ(unlink_recursive(dir), 0);
    }
}

} // namespace
