/*
 * Writes a png_picture to a file through libpng. It opens the file, runs write_rows under libpng's
 * error jump, and on any failure removes the partly written file.
 */
#include "png_writer.h"

#include <errno.h>
#include <png.h>
#include <setjmp.h>
#include <stdio.h>
#include <string.h>

// libpng reports a failure by jumping back to the setjmp, so nothing here may
// need a destructor.
static int write_rows(png_structp png, png_infop info, FILE *file, const png_picture *p) {
    // A libpng error comes back here with a non-zero setjmp value, and the function returns -1.
    if (setjmp(png_jmpbuf(png))) return -1;
    png_init_io(png, file);
    png_set_IHDR(png, info, (png_uint_32)p->width, (png_uint_32)p->height, 8, p->color_type,
                 PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    if (p->color_type == PNG_COLOR_TYPE_PALETTE) {
        png_color entries[256];
        // At most 256 entries are copied into the local table.
        for (int i = 0; i < p->palette_entries && i < 256; i++)
            entries[i] = {p->palette[3 * i], p->palette[3 * i + 1], p->palette[3 * i + 2]};
        png_set_PLTE(png, info, entries, p->palette_entries);
        if (p->alpha)
            png_set_tRNS(png, info, const_cast<uint8_t *>(p->alpha), p->alpha_entries, nullptr);
    }
    png_write_info(png, info);
    for (int y = 0; y < p->height; y++)
        png_write_row(png, p->pixels + (size_t)y * p->row_bytes);
    png_write_end(png, info);
    return 0;
}

int png_write_picture(const char *path, const png_picture *picture) {
    // The e flag opens the file close-on-exec.
    FILE *file = fopen(path, "wbe");
    if (!file) {
        fprintf(stderr, "cannot create %s: %s\n", path, strerror(errno));
        return -1;
    }
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    int result = info ? write_rows(png, info, file, picture) : -1;
    // Runs whether or not the structures were created, freeing whichever exist.
    png_destroy_write_struct(&png, &info);
    // A failed close can mean buffered bytes were lost, so it fails the write too.
    if (fclose(file) != 0) result = -1;
    if (result < 0) {
        fprintf(stderr, "cannot write %s\n", path);
        remove(path);
    }
    return result;
}
