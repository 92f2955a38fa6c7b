// Writes PNG files for the emulated phone's programs: its restore-screen
// images and pictures of its framebuffer.
#pragma once

#include <stddef.h>
#include <stdint.h>

struct png_picture {
    int width;
    int height;
    int color_type;         // PNG_COLOR_TYPE_RGB, _RGB_ALPHA or _PALETTE; 8 bits a sample
    const uint8_t *pixels;  // rows, top first
    size_t row_bytes;       // distance between rows in `pixels`
    const uint8_t *palette; // R, G, B per entry (palette images)
    int palette_entries;
    const uint8_t *alpha; // alpha per palette entry, or null for an opaque palette
    int alpha_entries;
};

// Writes `picture` to `path` (replaced if it exists), compressed at the
// library's default level with no time or text chunks, so that the same
// picture always gives the same file. Returns 0, or -1 after printing the
// reason to standard error.
[[nodiscard]] int png_write_picture(const char *path, const png_picture *picture);
