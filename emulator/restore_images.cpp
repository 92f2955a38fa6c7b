// zoro-resimages DIR: draws the restore screen's images into DIR, as the
// phone keeps them in /sbin/res:
//
//   restore.png            the picture in the middle of the screen: a phone
//                          receiving data (RGBA, anti-aliased edges). Only
//                          its upper half is drawn, because the first text
//                          line starts at the middle of the screen, over the
//                          lower half.
//   font1_LANG.png         the first text line ("Restoring data, please wait")
//   font2_LANG.png         the second ("Do not disconnect the USB cable")
//
// for LANG cn, tw and us. The text is drawn with the bitmap font below
// (5 x 7 pixels, descenders below), so only Latin letters are available and
// every language gets the English text. Text lines are palette images with a
// transparent background. The drawing depends on nothing but this file, so
// the images are the same on every build.
#include <png.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "png_writer.h"

namespace {

constexpr int GLYPH_WIDTH = 5;
constexpr int GLYPH_ROWS = 9; // 7 above the baseline, 2 for descenders

struct glyph {
    char c;
    const char *rows[GLYPH_ROWS]; // '#' is ink; rows left out are empty
};

// clang-format off
const glyph FONT[] = {
    {' ', {}},
    {',', {".....", ".....", ".....", ".....", ".....", ".##..", ".##..", "..#..", ".#..."}},
    {'.', {".....", ".....", ".....", ".....", ".....", ".##..", ".##.."}},
    {'-', {".....", ".....", ".....", "#####"}},
    {'A', {".###.", "#...#", "#...#", "#####", "#...#", "#...#", "#...#"}},
    {'B', {"####.", "#...#", "#...#", "####.", "#...#", "#...#", "####."}},
    {'C', {".###.", "#...#", "#....", "#....", "#....", "#...#", ".###."}},
    {'D', {"####.", "#...#", "#...#", "#...#", "#...#", "#...#", "####."}},
    {'E', {"#####", "#....", "#....", "####.", "#....", "#....", "#####"}},
    {'F', {"#####", "#....", "#....", "####.", "#....", "#....", "#...."}},
    {'G', {".###.", "#...#", "#....", "#.###", "#...#", "#...#", ".####"}},
    {'H', {"#...#", "#...#", "#...#", "#####", "#...#", "#...#", "#...#"}},
    {'I', {".###.", "..#..", "..#..", "..#..", "..#..", "..#..", ".###."}},
    {'J', {"..###", "...#.", "...#.", "...#.", "...#.", "#..#.", ".##.."}},
    {'K', {"#...#", "#..#.", "#.#..", "##...", "#.#..", "#..#.", "#...#"}},
    {'L', {"#....", "#....", "#....", "#....", "#....", "#....", "#####"}},
    {'M', {"#...#", "##.##", "#.#.#", "#.#.#", "#...#", "#...#", "#...#"}},
    {'N', {"#...#", "#...#", "##..#", "#.#.#", "#..##", "#...#", "#...#"}},
    {'O', {".###.", "#...#", "#...#", "#...#", "#...#", "#...#", ".###."}},
    {'P', {"####.", "#...#", "#...#", "####.", "#....", "#....", "#...."}},
    {'Q', {".###.", "#...#", "#...#", "#...#", "#.#.#", "#..#.", ".##.#"}},
    {'R', {"####.", "#...#", "#...#", "####.", "#.#..", "#..#.", "#...#"}},
    {'S', {".####", "#....", "#....", ".###.", "....#", "....#", "####."}},
    {'T', {"#####", "..#..", "..#..", "..#..", "..#..", "..#..", "..#.."}},
    {'U', {"#...#", "#...#", "#...#", "#...#", "#...#", "#...#", ".###."}},
    {'V', {"#...#", "#...#", "#...#", "#...#", "#...#", ".#.#.", "..#.."}},
    {'W', {"#...#", "#...#", "#...#", "#.#.#", "#.#.#", "#.#.#", ".#.#."}},
    {'X', {"#...#", "#...#", ".#.#.", "..#..", ".#.#.", "#...#", "#...#"}},
    {'Y', {"#...#", "#...#", ".#.#.", "..#..", "..#..", "..#..", "..#.."}},
    {'Z', {"#####", "....#", "...#.", "..#..", ".#...", "#....", "#####"}},
    {'a', {".....", ".....", ".###.", "....#", ".####", "#...#", ".####"}},
    {'b', {"#....", "#....", "#.##.", "##..#", "#...#", "#...#", "####."}},
    {'c', {".....", ".....", ".###.", "#....", "#....", "#...#", ".###."}},
    {'d', {"....#", "....#", ".##.#", "#..##", "#...#", "#...#", ".####"}},
    {'e', {".....", ".....", ".###.", "#...#", "#####", "#....", ".###."}},
    {'f', {"..##.", ".#..#", ".#...", "###..", ".#...", ".#...", ".#..."}},
    {'g', {".....", ".....", ".####", "#...#", "#...#", "#...#", ".####", "....#", ".###."}},
    {'h', {"#....", "#....", "#.##.", "##..#", "#...#", "#...#", "#...#"}},
    {'i', {"..#..", ".....", ".##..", "..#..", "..#..", "..#..", ".###."}},
    {'j', {"...#.", ".....", "..##.", "...#.", "...#.", "...#.", "...#.", "#..#.", ".##.."}},
    {'k', {"#....", "#....", "#..#.", "#.#..", "##...", "#.#..", "#..#."}},
    {'l', {".##..", "..#..", "..#..", "..#..", "..#..", "..#..", ".###."}},
    {'m', {".....", ".....", "##.#.", "#.#.#", "#.#.#", "#...#", "#...#"}},
    {'n', {".....", ".....", "#.##.", "##..#", "#...#", "#...#", "#...#"}},
    {'o', {".....", ".....", ".###.", "#...#", "#...#", "#...#", ".###."}},
    {'p', {".....", ".....", "####.", "#...#", "#...#", "#...#", "####.", "#....", "#...."}},
    {'q', {".....", ".....", ".####", "#...#", "#...#", "#...#", ".####", "....#", "....#"}},
    {'r', {".....", ".....", "#.##.", "##..#", "#....", "#....", "#...."}},
    {'s', {".....", ".....", ".####", "#....", ".###.", "....#", "####."}},
    {'t', {".#...", ".#...", "###..", ".#...", ".#...", ".#..#", "..##."}},
    {'u', {".....", ".....", "#...#", "#...#", "#...#", "#..##", ".##.#"}},
    {'v', {".....", ".....", "#...#", "#...#", "#...#", ".#.#.", "..#.."}},
    {'w', {".....", ".....", "#...#", "#...#", "#.#.#", "#.#.#", ".#.#."}},
    {'x', {".....", ".....", "#...#", ".#.#.", "..#..", ".#.#.", "#...#"}},
    {'y', {".....", ".....", "#...#", "#...#", "#...#", "#...#", ".####", "....#", ".###."}},
    {'z', {".....", ".....", "#####", "...#.", "..#..", ".#...", "#####"}},
};
// clang-format on

const glyph *find_glyph(char c) {
    for (const glyph &g : FONT)
        if (g.c == c) return &g;
    return nullptr;
}

// Draws `text` with every font pixel as a `scale` x `scale` square, with a
// margin of `scale` pixels all round, into a palette image: entry 0 is the
// transparent background, entry 1 the ink. Returns false when a character
// has no glyph.
bool write_text_line(const std::string &path, const char *text, int scale) {
    const int advance = (GLYPH_WIDTH + 1) * scale;
    const int length = (int)strlen(text);
    const int width = length * advance - scale + 2 * scale;
    const int height = GLYPH_ROWS * scale + 2 * scale;
    std::vector<uint8_t> pixels((size_t)width * height, 0);
    for (int i = 0; i < length; i++) {
        const glyph *g = find_glyph(text[i]);
        if (!g) {
            fprintf(stderr, "zoro-resimages: no glyph for '%c'\n", text[i]);
            return false;
        }
        for (int row = 0; row < GLYPH_ROWS; row++) {
            if (!g->rows[row]) continue;
            for (int col = 0; col < GLYPH_WIDTH; col++) {
                if (g->rows[row][col] != '#') continue;
                for (int dy = 0; dy < scale; dy++) {
                    int y = scale + row * scale + dy;
                    int x = scale + i * advance + col * scale;
                    memset(&pixels[(size_t)y * width + x], 1, (size_t)scale);
                }
            }
        }
    }
    static const uint8_t palette[] = {255, 255, 255, 0x30, 0x30, 0x30};
    static const uint8_t alpha[] = {0, 255};
    png_picture picture = {
        width, height, PNG_COLOR_TYPE_PALETTE, pixels.data(), (size_t)width, palette, 2, alpha, 2};
    return png_write_picture(path.c_str(), &picture) == 0;
}

// The picture's shapes, tested at a point given in eighths of a pixel.
constexpr int PICTURE_SIZE = 256;
constexpr int CENTRE = PICTURE_SIZE / 2 * 8; // centre of the disc, x and y
constexpr int RADIUS = 112 * 8;

bool in_disc(int x, int y) {
    int dx = x - CENTRE, dy = y - CENTRE;
    return dx * dx + dy * dy <= RADIUS * RADIUS;
}

bool in_box(int x, int y, int x1, int y1, int x2, int y2) {
    return x >= x1 * 8 && x < x2 * 8 && y >= y1 * 8 && y < y2 * 8;
}

// A downward arrow above a tray: data coming onto the phone.
bool in_arrow(int x, int y) {
    constexpr int c = PICTURE_SIZE / 2;
    if (in_box(x, y, c - 18, c - 72, c + 18, c + 4)) return true; // stem
    // Head: from y = c + 4, 104 pixels wide, to its tip at y = c + 56.
    int top = (c + 4) * 8, tip = (c + 56) * 8;
    if (y >= top && y < tip) {
        int half = tip - y; // slope 1
        if (x >= c * 8 - half && x < c * 8 + half) return true;
    }
    return in_box(x, y, c - 62, c + 66, c + 62, c + 80); // tray
}

bool write_picture(const std::string &path) {
    const int width = PICTURE_SIZE, height = 2 * PICTURE_SIZE;
    std::vector<uint8_t> pixels((size_t)width * height * 4, 0);
    for (int y = 0; y < PICTURE_SIZE; y++) {
        for (int x = 0; x < width; x++) {
            // 4 x 4 samples a pixel: the share inside a shape is its alpha.
            int disc = 0, arrow = 0;
            for (int sy = 0; sy < 4; sy++) {
                for (int sx = 0; sx < 4; sx++) {
                    int px = x * 8 + 2 * sx + 1, py = y * 8 + 2 * sy + 1;
                    if (in_disc(px, py)) disc++;
                    if (in_disc(px, py) && in_arrow(px, py)) arrow++;
                }
            }
            uint8_t *p = &pixels[((size_t)y * width + x) * 4];
            if (disc == 0) continue;
            // Blue disc, the arrow in white on it.
            const int blue[3] = {0x1e, 0x88, 0xe5};
            for (int k = 0; k < 3; k++)
                p[k] = (uint8_t)((blue[k] * (disc - arrow) + 255 * arrow) / disc);
            p[3] = (uint8_t)(disc * 255 / 16);
        }
    }
    png_picture picture = {
        width,   height, PNG_COLOR_TYPE_RGB_ALPHA, pixels.data(), (size_t)width * 4, nullptr, 0,
        nullptr, 0};
    return png_write_picture(path.c_str(), &picture) == 0;
}

} // namespace

int main(int argc, char **argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: zoro-resimages DIR\n");
        return 2;
    }
    std::string dir = argv[1];
    if (!write_picture(dir + "/restore.png")) return 1;
    for (const char *lang : {"cn", "tw", "us"}) {
        if (!write_text_line(dir + "/font1_" + lang + ".png", "Restoring data, please wait", 4))
            return 1;
        if (!write_text_line(dir + "/font2_" + lang + ".png", "Do not disconnect the USB cable", 3))
            return 1;
    }
    return 0;
}
