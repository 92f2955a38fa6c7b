// Pictures of the framebuffer: the page it shows, as a PNG file. Used on the
// machine side by `zoro-emu screen`, and meant for the phone's screenshot
// program as well: it reads the framebuffer only through the display device
// requests, as a program on the phone does.
#pragma once

// Writes the page that the framebuffer at `framebuffer` shows (its yoffset)
// to `png_path` as an 8-bit RGB PNG. 16- and 32-bit pixels are converted by
// the framebuffer's own colour fields, each component scaled to 0..255 with
// rounding. Returns 0, or -1 after printing the reason to standard error.
[[nodiscard]] int framebuffer_write_png(const char *framebuffer, const char *png_path);
