/*
 * Reads the page a framebuffer shows, through the display device calls, and writes it as an RGB
 * PNG. The screen information gives the pixel size, the row stride and the colour fields. Each row
 * is read with pread at its offset, each pixel is split into components by component, and the
 * whole picture goes to png_write_picture. Every failure closes the device and reports through
 * fail, which prints errno's text.
 */
#include "framebuffer_png.h"

#include <errno.h>
#include <fcntl.h>
#include <png.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <vector>

#include "display_device.h"
#include "png_writer.h"

// One colour component of `pixel`, scaled from its field's width to 8 bits.
static uint8_t component(uint32_t pixel, const fb_bitfield &field) {
    // Refusing lengths over 16 also keeps the shift below defined and value * 255 inside 32 bits.
    if (field.length == 0 || field.length > 16) return 0;
    uint32_t max = (1u << field.length) - 1;
    uint32_t value = (pixel >> field.offset) & max;
    // Rounds to nearest: in a 5-bit field max is 31, so 31 gives 255 and 16 gives (4080 + 15) / 31
    // = 132.
    return (uint8_t)((value * 255 + max / 2) / max);
}

static int fail(const char *what, const char *path) {
    fprintf(stderr, "%s %s: %s\n", what, path, strerror(errno));
    return -1;
}

int framebuffer_write_png(const char *framebuffer, const char *png_path) {
    int fd = display_device_open(framebuffer, O_RDONLY);
    if (fd < 0) return fail("cannot open", framebuffer);
    fb_var_screeninfo vi = {};
    fb_fix_screeninfo fi = {};
    if (display_device_ioctl(fd, FBIOGET_VSCREENINFO, &vi) < 0 ||
        display_device_ioctl(fd, FBIOGET_FSCREENINFO, &fi) < 0) {
        int result = fail("cannot read the screen information of", framebuffer);
        display_device_close(fd);
        return result;
    }
    const uint32_t bytes = vi.bits_per_pixel / 8;
    // Only 2- and 4-byte pixels are converted, and a row must be long enough to hold xres pixels.
    if ((bytes != 2 && bytes != 4) || vi.xres == 0 || vi.yres == 0 ||
        fi.line_length < vi.xres * bytes) {
        // These checks set no errno, so EINVAL gives fail a reason to print.
        errno = EINVAL;
        int result = fail("unsupported pixel layout in", framebuffer);
        display_device_close(fd);
        return result;
    }
    std::vector<uint8_t> line(fi.line_length);
    std::vector<uint8_t> rgb((size_t)vi.xres * 3 * vi.yres);
    for (uint32_t y = 0; y < vi.yres; y++) {
        // yoffset selects the page now shown; rows are line_length bytes apart, padding included.
        off_t at = (off_t)(vi.yoffset + y) * fi.line_length;
        if (pread(fd, line.data(), line.size(), at) != (ssize_t)line.size()) {
            // A short read need not set errno, so EIO is supplied when it is zero.
            if (errno == 0) errno = EIO;
            int result = fail("cannot read the shown page of", framebuffer);
            display_device_close(fd);
            return result;
        }
        uint8_t *out = &rgb[(size_t)y * vi.xres * 3];
        for (uint32_t x = 0; x < vi.xres; x++) {
            // Pixels are stored in the machine's byte order.
            uint32_t pixel = 0;
            if (bytes == 2) {
                uint16_t p16;
                memcpy(&p16, &line[x * 2], 2);
                pixel = p16;
            } else {
                memcpy(&pixel, &line[x * 4], 4);
            }
            out[3 * x] = component(pixel, vi.red);
            out[3 * x + 1] = component(pixel, vi.green);
            out[3 * x + 2] = component(pixel, vi.blue);
        }
    }
    display_device_close(fd);
    // Rows are packed at xres * 3 bytes each, with no palette or alpha.
    png_picture picture = {(int)vi.xres,
                           (int)vi.yres,
                           PNG_COLOR_TYPE_RGB,
                           rgb.data(),
                           (size_t)vi.xres * 3,
                           nullptr,
                           0,
                           nullptr,
                           0};
    return png_write_picture(png_path, &picture);
}
