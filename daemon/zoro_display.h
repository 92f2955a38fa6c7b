// The display layer of the restore screen: the framebuffer with its two
// pages, an off-screen RGB 565 surface where all drawing happens, PNG images
// loaded from "/sbin/res", and the drawing operations the screen needs
// (solid fills and alpha-blended image blits, done by pixman).
//
// There is one display per process. Its state is used by one thread at a
// time (the restore confirmation runs on the framework channel's reader
// thread, serialised by zoro_ui). Reports go to standard error as
// "TEXT: STRERROR".
//
// Until display_init has succeeded, and after display_exit, the drawing
// operations do nothing and the screen size is 0 x 0.
#pragma once

#include <stdint.h>

enum display_pixel_format {
    DISPLAY_RGBA_8888, // bytes R, G, B, A
    DISPLAY_RGBX_8888, // bytes R, G, B, then one ignored (255)
    DISPLAY_RGB_565,
};

// An image in memory: width x height pixels of 4 bytes, stride = width.
// Allocated as one block with its pixels; free it with surface_free.
struct display_surface {
    int width;
    int height;
    int stride; // in pixels
    display_pixel_format format;
    uint8_t *data;
};

// Starts the display: the console in graphics mode ("/dev/tty0"; going on
// without one when it cannot be opened), the framebuffer ("/dev/graphics/fb0")
// switched to RGB 565 and mapped, both pages cleared, page 0 shown and the
// screen unblanked. Returns 0, or -1 after reporting the failure and undoing
// what was done.
[[nodiscard]] int display_init();

// Closes the framebuffer and the console (back in text mode), unmaps the
// framebuffer memory and frees the off-screen surface and the blitter. The
// loaded images are the caller's and stay.
void display_exit();

// Shows page `n` (0 or 1; anything else is ignored).
void display_set_page(int n);

// Copies the off-screen surface into the page not shown and shows it.
void display_flip();

// Powers the screen down when `on` is non-zero, else up.
void display_blank(int on);

// The screen size in pixels, 0 when the display is not up.
int display_width();
int display_height();

// Sets the colour of later fills; components 0..255.
void display_color(int r, int g, int b, int a);

// Fills the rectangle from (x1, y1) to (x2, y2), right and bottom edges
// excluded, with the current colour, blended by its alpha.
void display_fill(int x1, int y1, int x2, int y2);

// Copies the w x h area of `surface` at (sx, sy) to (dx, dy) of the
// off-screen surface, one source pixel per pixel, blended by the source's
// alpha. Parts outside either surface are left out.
void display_blit(const display_surface *surface, int sx, int sy, int w, int h, int dx, int dy);

// Blits `surface` centred horizontally with its top at `y`, cut to the
// screen's size.
void display_draw_centered(const display_surface *surface, int y);

// Loads "/sbin/res/NAME.png" into a new surface stored in `*out` (cleared
// first). Accepts 8-bit RGB (RGBX 8888), RGB with alpha and palette images
// (RGBA 8888). Returns 0, or: -1 the file cannot be opened, -2 it is shorter
// than 8 bytes, -3 it is not a PNG, -4/-5 the decoder cannot be set up, -6
// the PNG is damaged, -7 a pixel format other than those, -8 no memory for
// the pixels (or an image too large to hold). The caller owns the surface.
[[nodiscard]] int surface_load(const char *name, display_surface **out);

void surface_free(display_surface *surface);

// The surface's size, 0 for no surface.
int surface_width(const display_surface *surface);
int surface_height(const display_surface *surface);

// Tests only: the framebuffer, console and image directory to use instead of
// the phone's. Call before display_init; the strings must stay valid.
void display_set_paths_for_test(const char *framebuffer, const char *console, const char *res_dir);
