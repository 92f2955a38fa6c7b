// Writes small PNG files for the display tests: any colour type and bit
// depth libpng can write, from raw rows.
#pragma once

#include <png.h>
#include <stdio.h>

#include <string>
#include <vector>

struct TestPng {
    int width = 1;
    int height = 1;
    int color_type = PNG_COLOR_TYPE_RGB;
    int bit_depth = 8;
    std::vector<unsigned char> pixels; // rows packed as libpng reads them, top first
    std::vector<png_color> palette;
    std::vector<unsigned char> transparency; // tRNS alpha per palette entry
};

// Writes `png` to `path`. Returns true on success.
inline bool write_test_png(const std::string &path, const TestPng &png) {
    FILE *f = fopen(path.c_str(), "wb");
    if (!f) return false;
    png_structp w = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(w);
    if (setjmp(png_jmpbuf(w))) {
        png_destroy_write_struct(&w, &info);
        fclose(f);
        return false;
    }
    png_init_io(w, f);
    png_set_IHDR(w, info, (png_uint_32)png.width, (png_uint_32)png.height, png.bit_depth,
                 png.color_type, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    if (!png.palette.empty()) png_set_PLTE(w, info, png.palette.data(), (int)png.palette.size());
    if (!png.transparency.empty())
        png_set_tRNS(w, info, png.transparency.data(), (int)png.transparency.size(), nullptr);
    png_write_info(w, info);
    size_t row = png.pixels.size() / (size_t)png.height;
    for (int y = 0; y < png.height; y++)
        png_write_row(w, png.pixels.data() + (size_t)y * row);
    png_write_end(w, info);
    png_destroy_write_struct(&w, &info);
    fclose(f);
    return true;
}

// An 8-bit RGB image of one colour.
inline TestPng solid_rgb(int width, int height, unsigned char r, unsigned char g, unsigned char b) {
    TestPng png;
    png.width = width;
    png.height = height;
    for (int i = 0; i < width * height; i++)
        png.pixels.insert(png.pixels.end(), {r, g, b});
    return png;
}
