// screencap: the phone's screenshot program, for the emulated phone.
//
//   screencap -p [FILE.png]   writes the page the framebuffer shows as a PNG
//                             to FILE.png, or to standard output
//
// The framebuffer is "/dev/graphics/fb0" (SCREENCAP_FB names another, for
// tests on the machine). It is read through the display device requests, as
// `zoro-emu screen` reads it from the machine side, so both give the same
// picture.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "framebuffer_png.h"

int main(int argc, char **argv) {
    if (argc < 2 || argc > 3 || strcmp(argv[1], "-p") != 0) {
        fprintf(stderr, "usage: screencap -p [FILE.png]\n");
        return 2;
    }
    const char *framebuffer = getenv("SCREENCAP_FB");
    if (framebuffer == nullptr || framebuffer[0] == 0) framebuffer = "/dev/graphics/fb0";
    if (argc == 3) return framebuffer_write_png(framebuffer, argv[2]) == 0 ? 0 : 1;
    return framebuffer_write_png_stream(framebuffer, stdout) == 0 ? 0 : 1;
}
