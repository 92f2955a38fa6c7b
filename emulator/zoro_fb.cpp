// zoro-fb: the emulated phone's framebuffer from the machine side.
//
//   zoro-fb create PATH WIDTH HEIGHT   make a framebuffer file of two RGB 565
//                                      pages with its screen information
//   zoro-fb png PATH FILE.png          write the page it shows as a PNG
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "display_device.h"
#include "framebuffer_png.h"

static int usage() {
    fprintf(stderr, "usage: zoro-fb create PATH WIDTH HEIGHT\n"
                    "       zoro-fb png PATH FILE.png\n");
    return 2;
}

static bool parse_size(const char *text, int *out) {
    char *end;
    errno = 0;
    long value = strtol(text, &end, 10);
    if (errno || end == text || *end || value < 1 || value > 8192) return false;
    *out = (int)value;
    return true;
}

int main(int argc, char **argv) {
    if (argc == 5 && strcmp(argv[1], "create") == 0) {
        int width, height;
        if (!parse_size(argv[3], &width) || !parse_size(argv[4], &height)) {
            fprintf(stderr, "zoro-fb: sizes are 1 to 8192 pixels\n");
            return 2;
        }
        if (display_device_make_framebuffer(argv[2], width, height) < 0) {
            fprintf(stderr, "zoro-fb: cannot create %s: %s\n", argv[2], strerror(errno));
            return 1;
        }
        return 0;
    }
    if (argc == 4 && strcmp(argv[1], "png") == 0)
        return framebuffer_write_png(argv[2], argv[3]) == 0 ? 0 : 1;
    return usage();
}
