// Fuzz target: surface_load on the bytes of an image file, as the restore
// screen loads its images.
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "fuzz_support.h"
#include "zoro_display.h"

namespace {
std::string image_path;
} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    // The strings are static, so the pointers handed to display_set_paths_for_test stay valid for
    // the whole process.
    static std::string res = fuzz_scratch_dir("png");
    static std::string framebuffer = res + "/fb0";
    static std::string console = res + "/tty0";
    display_set_paths_for_test(framebuffer.c_str(), console.c_str(), res.c_str());
    image_path = res + "/image.png";
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // O_TRUNC drops the previous input's bytes, so a shorter input never keeps an earlier tail.
    int fd = open(image_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0 || fuzz_write_all(fd, data, size) != 0) abort();
    close(fd);
    display_surface *surface = nullptr;
    int r = surface_load("image", &surface);
    // A zero return must come with a surface, and any other return with none.
    if ((r == 0) != (surface != nullptr)) abort();
    if (surface != nullptr) {
        if (surface_width(surface) <= 0 || surface_height(surface) <= 0) abort();
        // Every pixel is there to read.
        size_t bytes = (size_t)surface->stride * (size_t)surface->height * 4;
        // Volatile keeps the reads: one byte per 4096, then the last, so a buffer shorter than
        // stride × height × 4 is touched past its end.
        volatile uint8_t sum = 0;
        for (size_t i = 0; i < bytes; i += 4096)
            sum = (uint8_t)(sum + surface->data[i]);
        sum = (uint8_t)(sum + surface->data[bytes - 1]);
        surface_free(surface);
    }
    return 0;
}
