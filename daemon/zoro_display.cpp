#include "zoro_display.h"

#include <errno.h>
#include <fcntl.h>
#include <png.h>
#include <setjmp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <pixman.h>

#include "display_device.h"

// Drawing happens on an off-screen RGB 565 surface of the screen's geometry;
// display_flip copies it into the page that is not shown and pans to it, so a
// half-drawn screen is never visible. pixman does the pixel work: fills in
// the current colour and image blits, both blended by alpha.
//
// Image surfaces keep the bytes R, G, B, A of the PNG, not premultiplied.
// A blit composites the image's colour (read as R, G, B with alpha ignored)
// through a mask made of the same pixels' alpha bytes, which gives
// source × alpha + destination × (1 − alpha).

static const char DEFAULT_FRAMEBUFFER[] = "/dev/graphics/fb0";
static const char DEFAULT_CONSOLE[] = "/dev/tty0";
static const char DEFAULT_RES_DIR[] = "/sbin/res";

enum {
    PATH_LEN_MAX = 254,
    // Images are small pictures and text lines; anything that needs more than
    // this is refused as if memory had run out.
    IMAGE_BYTES_MAX = 64 << 20,
    // Where an image surface's pixels start inside its block.
    SURFACE_HEADER = (sizeof(display_surface) + 15) & ~(size_t)15,
};

#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
static const pixman_format_code_t FORMAT_COLOR = PIXMAN_x8b8g8r8; // bytes R G B x
static const pixman_format_code_t FORMAT_ALPHA = PIXMAN_a8b8g8r8; // bytes R G B A
#else
static const pixman_format_code_t FORMAT_COLOR = PIXMAN_r8g8b8x8;
static const pixman_format_code_t FORMAT_ALPHA = PIXMAN_r8g8b8a8;
#endif

struct display_state {
    int console_fd;
    int fb_fd;
    fb_var_screeninfo vi;
    fb_fix_screeninfo fi;
    uint8_t *mapping;
    size_t mapping_len;
    uint8_t *pages[2];
    uint8_t *memory;      // off-screen surface
    size_t memory_stride; // bytes per row of `memory`, a multiple of 4
    int width;            // 0 until the display is up
    int height;
    int active_page;
    pixman_image_t *target; // the blitter, bound to `memory`
    pixman_color_t color;   // premultiplied, 16 bits per component
};

static display_state g_display = {-1, -1, {}, {}, nullptr, 0, {}, nullptr, 0, 0, 0, 0, nullptr, {}};

static const char *g_framebuffer_path = DEFAULT_FRAMEBUFFER;
static const char *g_console_path = DEFAULT_CONSOLE;
static const char *g_res_dir = DEFAULT_RES_DIR;

void display_set_paths_for_test(const char *framebuffer, const char *console, const char *res_dir) {
    g_framebuffer_path = framebuffer;
    g_console_path = console;
    g_res_dir = res_dir;
}

static void report(const char *text) {
    fprintf(stderr, "%s: %s\n", text, strerror(errno));
}

void display_exit() {
    display_state &d = g_display;
    if (d.fb_fd >= 0) {
        display_device_close(d.fb_fd);
        d.fb_fd = -1;
    }
    if (d.target) {
        pixman_image_unref(d.target);
        d.target = nullptr;
    }
    free(d.memory);
    d.memory = nullptr;
    if (d.mapping) {
        munmap(d.mapping, d.mapping_len);
        d.mapping = nullptr;
        d.pages[0] = d.pages[1] = nullptr;
    }
    d.width = d.height = 0;
    if (d.console_fd >= 0) {
        if (display_device_ioctl_value(d.console_fd, KDSETMODE, KD_TEXT) < 0)
            report("failed KDSETMODE to KD_TEXT on tty0");
        display_device_close(d.console_fd);
        d.console_fd = -1;
    }
}

// Steps of display_init that need the framebuffer open: its geometry, RGB
// 565, the mapping and the pages. Returns 0 or -1 after reporting.
static int framebuffer_setup() {
    display_state &d = g_display;
    if (display_device_ioctl(d.fb_fd, FBIOGET_VSCREENINFO, &d.vi) < 0) {
        report("failed to get fb0 info");
        return -1;
    }
    d.vi.bits_per_pixel = 16;
    d.vi.red = {11, 5, 0};
    d.vi.green = {5, 6, 0};
    d.vi.blue = {0, 5, 0};
    d.vi.transp = {0, 0, 0};
    if (display_device_ioctl(d.fb_fd, FBIOPUT_VSCREENINFO, &d.vi) < 0) {
        report("failed to put fb0 info");
        return -1;
    }
    if (display_device_ioctl(d.fb_fd, FBIOGET_FSCREENINFO, &d.fi) < 0) {
        report("failed to get fb0 info");
        return -1;
    }
    // Both pages must lie inside the memory, or drawing would write past it.
    size_t page_len = (size_t)d.vi.yres * d.fi.line_length;
    if (d.vi.xres == 0 || d.vi.yres == 0 || d.fi.line_length < d.vi.xres * 2 ||
        d.fi.smem_len < 2 * page_len) {
        errno = EINVAL;
        report("framebuffer too small for two pages");
        return -1;
    }
    void *mapping = mmap(nullptr, d.fi.smem_len, PROT_READ | PROT_WRITE, MAP_SHARED, d.fb_fd, 0);
    if (mapping == MAP_FAILED) {
        report("failed to mmap framebuffer");
        return -1;
    }
    d.mapping = static_cast<uint8_t *>(mapping);
    d.mapping_len = d.fi.smem_len;
    d.pages[0] = d.mapping;
    d.pages[1] = d.mapping + page_len;
    memset(d.mapping, 0, 2 * page_len);

    d.memory_stride = ((size_t)d.fi.line_length + 3) & ~(size_t)3;
    d.memory = static_cast<uint8_t *>(calloc(d.vi.yres, d.memory_stride));
    if (!d.memory) {
        report("failed to allocate the drawing surface");
        return -1;
    }
    return 0;
}

int display_init() {
    display_state &d = g_display;
    d.color = {0, 0, 0, 0xffff};

    d.console_fd = display_device_open(g_console_path, O_RDWR | O_SYNC);
    if (d.console_fd < 0) {
        report("can't open /dev/tty0");
    } else if (display_device_ioctl_value(d.console_fd, KDSETMODE, KD_GRAPHICS) < 0) {
        report("failed KDSETMODE to KD_GRAPHICS on tty0");
        display_exit();
        return -1;
    }

    d.fb_fd = display_device_open(g_framebuffer_path, O_RDWR);
    if (d.fb_fd < 0) {
        report("cannot open fb0");
        display_exit();
        return -1;
    }
    if (framebuffer_setup() < 0) {
        display_exit();
        return -1;
    }
    fprintf(stderr, "framebuffer: fd %d (%d x %d)\n", d.fb_fd, (int)d.vi.xres, (int)d.vi.yres);

    d.active_page = 0;
    display_set_page(0);

    d.target =
        pixman_image_create_bits(PIXMAN_r5g6b5, (int)d.vi.xres, (int)d.vi.yres,
                                 reinterpret_cast<uint32_t *>(d.memory), (int)d.memory_stride);
    if (!d.target) {
        errno = ENOMEM;
        report("failed to create the blitter");
        display_exit();
        return -1;
    }
    d.width = (int)d.vi.xres;
    d.height = (int)d.vi.yres;

    display_blank(1);
    display_blank(0);
    return 0;
}

void display_set_page(int n) {
    display_state &d = g_display;
    if ((n != 0 && n != 1) || d.fb_fd < 0) return;
    d.vi.yres_virtual = d.vi.yres * 2;
    d.vi.yoffset = (uint32_t)n * d.vi.yres;
    d.vi.bits_per_pixel = 16;
    int32_t on = 1;
    if (display_device_ioctl(d.fb_fd, FBIO_ENABLE_VSYNC, &on) < 0) report("Enable vsync failed");
    if (display_device_ioctl(d.fb_fd, FBIOPUT_VSCREENINFO, &d.vi) < 0)
        report("active fb swap failed");
}

void display_flip() {
    display_state &d = g_display;
    if (!d.memory || !d.mapping) return;
    d.active_page = 1 - d.active_page;
    uint8_t *page = d.pages[d.active_page];
    if (d.memory_stride == d.fi.line_length) {
        memcpy(page, d.memory, (size_t)d.vi.yres * d.fi.line_length);
    } else {
        for (uint32_t y = 0; y < d.vi.yres; y++)
            memcpy(page + (size_t)y * d.fi.line_length, d.memory + y * d.memory_stride,
                   d.fi.line_length);
    }
    display_set_page(d.active_page);
}

void display_blank(int on) {
    display_state &d = g_display;
    if (d.fb_fd < 0) return;
    if (display_device_ioctl_value(d.fb_fd, FBIOBLANK, on ? FB_BLANK_POWERDOWN : FB_BLANK_UNBLANK) <
        0)
        report("ioctl(): blank");
}

int display_width() {
    return g_display.width;
}

int display_height() {
    return g_display.height;
}

static uint16_t clamp_component(int c) {
    return (uint16_t)(c < 0 ? 0 : c > 255 ? 255 : c);
}

void display_color(int r, int g, int b, int a) {
    uint32_t alpha = clamp_component(a);
    // pixman takes colours premultiplied by their alpha.
    auto scale = [alpha](int c) { return (uint16_t)(clamp_component(c) * 257u * alpha / 255u); };
    g_display.color = {scale(r), scale(g), scale(b), (uint16_t)(alpha * 257u)};
}

void display_fill(int x1, int y1, int x2, int y2) {
    display_state &d = g_display;
    if (!d.target) return;
    x1 = x1 < 0 ? 0 : x1;
    y1 = y1 < 0 ? 0 : y1;
    x2 = x2 > d.width ? d.width : x2;
    y2 = y2 > d.height ? d.height : y2;
    if (x1 >= x2 || y1 >= y2) return;
    pixman_box32_t box = {x1, y1, x2, y2};
    pixman_image_fill_boxes(PIXMAN_OP_OVER, d.target, &d.color, 1, &box);
}

void display_blit(const display_surface *surface, int sx, int sy, int w, int h, int dx, int dy) {
    display_state &d = g_display;
    if (!d.target || !surface || surface->format == DISPLAY_RGB_565) return;
    // Keep the area inside the image; pixman clips it to the screen.
    if (sx < 0) {
        w += sx;
        dx -= sx;
        sx = 0;
    }
    if (sy < 0) {
        h += sy;
        dy -= sy;
        sy = 0;
    }
    if (w > surface->width - sx) w = surface->width - sx;
    if (h > surface->height - sy) h = surface->height - sy;
    if (w <= 0 || h <= 0) return;

    uint32_t *bits = reinterpret_cast<uint32_t *>(surface->data);
    int stride = surface->stride * 4;
    pixman_image_t *color =
        pixman_image_create_bits(FORMAT_COLOR, surface->width, surface->height, bits, stride);
    pixman_image_t *alpha = nullptr;
    if (surface->format == DISPLAY_RGBA_8888)
        alpha =
            pixman_image_create_bits(FORMAT_ALPHA, surface->width, surface->height, bits, stride);
    if (color && (alpha || surface->format == DISPLAY_RGBX_8888))
        pixman_image_composite32(PIXMAN_OP_OVER, color, alpha, d.target, sx, sy, sx, sy, dx, dy, w,
                                 h);
    if (alpha) pixman_image_unref(alpha);
    if (color) pixman_image_unref(color);
}

void display_draw_centered(const display_surface *surface, int y) {
    int w = surface_width(surface), h = surface_height(surface);
    if (w > display_width()) w = display_width();
    if (h > display_height()) h = display_height();
    display_blit(surface, 0, 0, w, h, (display_width() - w) / 2, y);
}

int surface_width(const display_surface *surface) {
    return surface ? surface->width : 0;
}

int surface_height(const display_surface *surface) {
    return surface ? surface->height : 0;
}

void surface_free(display_surface *surface) {
    free(surface);
}

// Reads the image after its signature into a new surface stored in `*out`
// (which the caller frees, also after a failure). Returns 0 or a code of
// surface_load. libpng reports a damaged file by jumping back here, so
// nothing in this function may need a destructor.
__attribute__((noinline)) static int png_decode(png_structp png, png_infop info, FILE *file,
                                                display_surface **out) {
    if (setjmp(png_jmpbuf(png))) return -6;
    png_init_io(png, file);
    png_set_sig_bytes(png, 8);
    png_read_info(png, info);

    png_uint_32 width = png_get_image_width(png, info);
    png_uint_32 height = png_get_image_height(png, info);
    int depth = png_get_bit_depth(png, info);
    int type = png_get_color_type(png, info);
    if (depth != 8 || (type != PNG_COLOR_TYPE_RGB && type != PNG_COLOR_TYPE_RGBA &&
                       type != PNG_COLOR_TYPE_PALETTE))
        return -7;
    if (width == 0 || height == 0 || (uint64_t)width * height * 4 > IMAGE_BYTES_MAX) return -8;

    size_t pixels = (size_t)width * height * 4;
    display_surface *s = static_cast<display_surface *>(malloc(SURFACE_HEADER + pixels));
    if (!s) return -8;
    *out = s;
    s->width = (int)width;
    s->height = (int)height;
    s->stride = (int)width;
    s->format = type == PNG_COLOR_TYPE_RGB ? DISPLAY_RGBX_8888 : DISPLAY_RGBA_8888;
    s->data = reinterpret_cast<uint8_t *>(s) + SURFACE_HEADER;

    bool transparency = png_get_valid(png, info, PNG_INFO_tRNS) != 0;
    if (type == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
    if (transparency) png_set_tRNS_to_alpha(png);
    // Rows without alpha get an opaque fourth byte, so every pixel has 4.
    if (type != PNG_COLOR_TYPE_RGBA && !transparency) png_set_filler(png, 0xff, PNG_FILLER_AFTER);
    int passes = png_set_interlace_handling(png);
    png_read_update_info(png, info);
    if (png_get_rowbytes(png, info) != (size_t)width * 4) return -7;

    for (int pass = 0; pass < passes; pass++)
        for (png_uint_32 y = 0; y < height; y++)
            png_read_row(png, s->data + (size_t)y * width * 4, nullptr);
    return 0;
}

int surface_load(const char *name, display_surface **out) {
    *out = nullptr;
    char path[PATH_LEN_MAX + 1];
    int n = snprintf(path, sizeof(path), "%s/%s.png", g_res_dir, name);
    if (n < 0 || (size_t)n >= sizeof(path)) {
        errno = ENAMETOOLONG;
        return -1;
    }
    FILE *file = fopen(path, "rbe");
    if (!file) return -1;
    unsigned char signature[8];
    if (fread(signature, 1, sizeof(signature), file) != sizeof(signature)) {
        fclose(file);
        return -2;
    }
    if (png_sig_cmp(signature, 0, sizeof(signature)) != 0) {
        fclose(file);
        return -3;
    }
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    if (!png) {
        fclose(file);
        return -4;
    }
    png_infop info = png_create_info_struct(png);
    if (!info) {
        png_destroy_read_struct(&png, nullptr, nullptr);
        fclose(file);
        return -5;
    }
    display_surface *surface = nullptr;
    int result = png_decode(png, info, file, &surface);
    png_destroy_read_struct(&png, &info, nullptr);
    fclose(file);
    if (result != 0) {
        surface_free(surface);
        return result;
    }
    *out = surface;
    return 0;
}
