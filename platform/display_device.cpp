/*
 * Emulates framebuffer and console device nodes that are regular files, and passes every other
 * node to the real system calls. display_device_open decides this per descriptor and records each
 * emulated one in g_table. display_device_ioctl and display_device_ioctl_value go through request,
 * which looks the descriptor up under g_lock and dispatches to framebuffer_request or
 * console_request; display_device_close drops the entry. A framebuffer is a pixel file with a
 * PATH.info text file beside it holding its state, created by display_device_make_framebuffer. A
 * console node stores its mode as text in the node file itself.
 */
#include "display_device.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

// A node that is a regular file is emulated. Opened emulated nodes are kept in
// a small table (descriptor -> kind and, for a framebuffer, the path of its
// information file); any other node gets the real system calls.
//
// The emulated framebuffer keeps its whole state in the information file, so
// every request reads it afresh and a change is published by renaming a new
// file over it: a reader in another process sees the old or the new state,
// never a mix. Requests of this process are serialised by the table lock.

enum {
    // At most eight emulated nodes can be open at once; the next open fails with EMFILE.
    TABLE_SIZE = 8,
    INFO_TEXT_MAX = 1024,
    // The largest width or height display_device_make_framebuffer accepts.
    SIZE_MAX_PIXELS = 8192,
    // RGB 565 pixels, two bytes each.
    BYTES_PER_PIXEL = 2,
};

enum device_kind {
    KIND_FRAMEBUFFER,
    KIND_CONSOLE,
};

// One open emulated node, allocated by display_device_open and freed by display_device_close.
struct emulated_node {
    int fd;
    device_kind kind;
    char info_path[PATH_MAX]; // framebuffer only
};

static pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;
// A free slot is null; slots are read and changed only under g_lock.
static emulated_node *g_table[TABLE_SIZE];

// The emulated framebuffer's state, as kept in its information file.
struct fb_state {
    fb_var_screeninfo var;
    uint32_t line_length;
    int blank;
    int vsync;
};

// One field of the information file: its name and where its value lives.
struct info_field {
    const char *name;
    uint32_t *(*at)(fb_state *s);
};

// Each entry's index is its bit in info_read's seen mask, and the table order is the line order
// info_write produces.
static const info_field INFO_FIELDS[] = {
    {"xres", [](fb_state *s) { return &s->var.xres; }},
    {"yres", [](fb_state *s) { return &s->var.yres; }},
    {"xres_virtual", [](fb_state *s) { return &s->var.xres_virtual; }},
    {"yres_virtual", [](fb_state *s) { return &s->var.yres_virtual; }},
    {"xoffset", [](fb_state *s) { return &s->var.xoffset; }},
    {"yoffset", [](fb_state *s) { return &s->var.yoffset; }},
    {"bits_per_pixel", [](fb_state *s) { return &s->var.bits_per_pixel; }},
    {"red_offset", [](fb_state *s) { return &s->var.red.offset; }},
    {"red_length", [](fb_state *s) { return &s->var.red.length; }},
    {"green_offset", [](fb_state *s) { return &s->var.green.offset; }},
    {"green_length", [](fb_state *s) { return &s->var.green.length; }},
    {"blue_offset", [](fb_state *s) { return &s->var.blue.offset; }},
    {"blue_length", [](fb_state *s) { return &s->var.blue.length; }},
    {"transp_offset", [](fb_state *s) { return &s->var.transp.offset; }},
    {"transp_length", [](fb_state *s) { return &s->var.transp.length; }},
    {"line_length", [](fb_state *s) { return &s->line_length; }},
    {"blank", [](fb_state *s) { return (uint32_t *)&s->blank; }},
    {"vsync", [](fb_state *s) { return (uint32_t *)&s->vsync; }},
};

// Reads and parses the information file. Returns 0, or -1 with errno (EIO
// for a file that lacks a field or holds a bad line).
static int info_read(const char *path, fb_state *s) {
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    char text[INFO_TEXT_MAX + 1];
    // At most INFO_TEXT_MAX bytes are read; the extra byte of text holds the terminator strtok_r
    // needs.
    ssize_t n = pread(fd, text, INFO_TEXT_MAX, 0);
    int saved = errno;
    close(fd);
    if (n < 0) {
        errno = saved;
        return -1;
    }
    text[n] = '\0';
    *s = {};
    // seen gets bit i once INFO_FIELDS[i] has been read; a name given twice keeps its last value,
    // and an unknown name is skipped without error.
    size_t seen = 0;
    char *save = nullptr;
    for (char *line = strtok_r(text, "\n", &save); line; line = strtok_r(nullptr, "\n", &save)) {
        char name[32];
        unsigned long value;
        // Each line must be a name and a decimal value that fits in 32 bits, or the whole file is
        // refused with EIO.
        if (sscanf(line, "%31s %lu", name, &value) != 2 || value > UINT32_MAX) {
            errno = EIO;
            return -1;
        }
        for (size_t i = 0; i < sizeof(INFO_FIELDS) / sizeof(INFO_FIELDS[0]); i++) {
            if (strcmp(INFO_FIELDS[i].name, name) == 0) {
                *INFO_FIELDS[i].at(s) = (uint32_t)value;
                seen |= (size_t)1 << i;
            }
        }
    }
    // Every field must be present: with 18 entries the full mask is (1 << 18) - 1.
    if (seen != ((size_t)1 << (sizeof(INFO_FIELDS) / sizeof(INFO_FIELDS[0]))) - 1) {
        errno = EIO;
        return -1;
    }
    return 0;
}

// Replaces the information file with the state `s`. Returns 0 or -1 with errno.
static int info_write(const char *path, fb_state *s) {
    char text[INFO_TEXT_MAX];
    size_t len = 0;
    for (const info_field &f : INFO_FIELDS) {
        // Fields are written as "name value" lines in table order; text that would not fit gives
        // EOVERFLOW.
        int n = snprintf(text + len, sizeof(text) - len, "%s %u\n", f.name, *f.at(s));
        if (n < 0 || (size_t)n >= sizeof(text) - len) {
            errno = EOVERFLOW;
            return -1;
        }
        len += (size_t)n;
    }
    char tmp[PATH_MAX];
    // The new state goes to PATH.new first and is then renamed over PATH, so a reader never opens
    // a half-written file.
    if (snprintf(tmp, sizeof(tmp), "%s.new", path) >= (int)sizeof(tmp)) {
        errno = ENAMETOOLONG;
        return -1;
    }
    int fd = open(tmp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return -1;
    ssize_t n = write(fd, text, len);
    int saved = errno;
    close(fd);
    if (n != (ssize_t)len) {
        // A failed or short write removes the temporary file; a short one reports EIO.
        unlink(tmp);
        errno = n < 0 ? saved : EIO;
        return -1;
    }
    // rename replaces the old file in one step; on failure the temporary file is removed and
    // rename's errno is kept.
    if (rename(tmp, path) < 0) {
        saved = errno;
        unlink(tmp);
        errno = saved;
        return -1;
    }
    return 0;
}

static int info_path_of(char *out, size_t size, const char *path) {
    // The information file of node PATH is PATH.info; a name too long for the buffer gives
    // ENAMETOOLONG.
    if (snprintf(out, size, "%s.info", path) >= (int)size) {
        errno = ENAMETOOLONG;
        return -1;
    }
    return 0;
}

// The emulated framebuffer takes only its own geometry in RGB 565, with a
// visible window that lies inside its two pages.
static bool var_is_acceptable(const fb_var_screeninfo &want, const fb_state &now) {
    const fb_var_screeninfo &v = now.var;
    // The yres_virtual >= v.yres test comes before the yoffset subtraction, so short-circuiting
    // keeps that unsigned subtraction from wrapping. For a 50-row screen, yres_virtual may be 50
    // to 100; with 100, yoffset may be 0 to 50, which pans to the second page.
    return want.xres == v.xres && want.yres == v.yres &&
           (want.xres_virtual == v.xres || want.xres_virtual == 0) && want.bits_per_pixel == 16 &&
           want.red.offset == 11 && want.red.length == 5 && want.green.offset == 5 &&
           want.green.length == 6 && want.blue.offset == 0 && want.blue.length == 5 &&
           want.transp.length == 0 && want.yres_virtual >= v.yres &&
           want.yres_virtual <= 2 * v.yres && want.xoffset == 0 &&
           want.yoffset <= want.yres_virtual - v.yres;
}

static int framebuffer_request(const emulated_node *e, unsigned long request, void *arg,
                               unsigned long value) {
    fb_state s;
    // The state is read afresh for every request, so changes published by other processes are
    // seen.
    if (info_read(e->info_path, &s) < 0) return -1;
    switch (request) {
    case FBIOGET_VSCREENINFO:
        memcpy(arg, &s.var, sizeof(s.var));
        return 0;
    case FBIOPUT_VSCREENINFO: {
        fb_var_screeninfo want;
        memcpy(&want, arg, sizeof(want));
        if (!var_is_acceptable(want, s)) {
            errno = EINVAL;
            return -1;
        }
        // Only the page count and panning come from the caller; xres_virtual and transp.offset are
        // normalised, and the stored result is copied back to the caller.
        s.var.xres_virtual = s.var.xres;
        s.var.yres_virtual = want.yres_virtual;
        s.var.yoffset = want.yoffset;
        s.var.transp.offset = 0;
        if (info_write(e->info_path, &s) < 0) return -1;
        memcpy(arg, &s.var, sizeof(s.var));
        return 0;
    }
    case FBIOGET_FSCREENINFO: {
        fb_fix_screeninfo fix = {};
        snprintf(fix.id, sizeof(fix.id), "emulated fb");
        // Two pages of line_length bytes per row: a framebuffer 101 pixels wide and 50 rows high
        // has line_length 204 and smem_len 20400, the size display_device_make_framebuffer gives
        // its file.
        fix.smem_len = s.line_length * s.var.yres * 2;
        fix.type = FB_TYPE_PACKED_PIXELS;
        fix.visual = FB_VISUAL_TRUECOLOR;
        fix.ypanstep = 1;
        fix.line_length = s.line_length;
        memcpy(arg, &fix, sizeof(fix));
        return 0;
    }
    case FBIO_ENABLE_VSYNC: {
        int32_t on;
        memcpy(&on, arg, sizeof(on));
        // Any non-zero value is stored as 1.
        s.vsync = on != 0;
        return info_write(e->info_path, &s);
    }
    case FBIOBLANK:
        // Only blanking levels up to FB_BLANK_POWERDOWN are accepted.
        if (value > FB_BLANK_POWERDOWN) {
            errno = EINVAL;
            return -1;
        }
        s.blank = (int)value;
        return info_write(e->info_path, &s);
    default:
        errno = ENOTTY;
        return -1;
    }
}

static int console_request(const emulated_node *e, unsigned long request, void *arg,
                           unsigned long value) {
    static const char TEXT[] = "text\n", GRAPHICS[] = "graphics\n";
    switch (request) {
    case KDSETMODE: {
        if (value != KD_TEXT && value != KD_GRAPHICS) {
            errno = EINVAL;
            return -1;
        }
        const char *mode = value == KD_TEXT ? TEXT : GRAPHICS;
        size_t len = strlen(mode);
        // The node file holds only the mode text: it is written at offset 0 and cut to its length,
        // so no longer earlier text remains.
        if (pwrite(e->fd, mode, len, 0) != (ssize_t)len) return -1;
        return ftruncate(e->fd, (off_t)len);
    }
    case KDGETMODE: {
        char mode[16] = {};
        if (pread(e->fd, mode, sizeof(mode) - 1, 0) < 0) return -1;
        // Only exactly "graphics\n" reads as graphics; empty or other content reports KD_TEXT.
        int result = strcmp(mode, GRAPHICS) == 0 ? KD_GRAPHICS : KD_TEXT;
        memcpy(arg, &result, sizeof(result));
        return 0;
    }
    default:
        errno = ENOTTY;
        return -1;
    }
}

// A null arg means the caller passed a plain value, so the real ioctl is given value instead of a
// pointer.
static int request(int fd, unsigned long request, void *arg, unsigned long value) {
    pthread_mutex_lock(&g_lock);
    const emulated_node *found = nullptr;
    // If several slots hold the same descriptor, the last one found is used.
    for (const emulated_node *e : g_table)
        if (e && e->fd == fd) found = e;
    int result;
    if (!found) {
        pthread_mutex_unlock(&g_lock);
        return arg ? ioctl(fd, request, arg) : ioctl(fd, request, value);
    }
    if (found->kind == KIND_FRAMEBUFFER)
        result = framebuffer_request(found, request, arg, value);
    else
        result = console_request(found, request, arg, value);
    // errno is saved across the unlock so the caller sees the handler's error.
    int saved = errno;
    pthread_mutex_unlock(&g_lock);
    errno = saved;
    return result;
}

int display_device_open(const char *path, int flags) {
    int fd = open(path, flags | O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat st;
    // Anything that is not a regular file, or whose fstat fails, is returned as a plain descriptor
    // and later gets the real ioctl.
    if (fstat(fd, &st) < 0 || !S_ISREG(st.st_mode)) return fd;

    emulated_node *e = static_cast<emulated_node *>(calloc(1, sizeof(emulated_node)));
    if (!e || info_path_of(e->info_path, sizeof(e->info_path), path) < 0) {
        // A calloc failure reports ENOMEM; a too-long info path keeps ENAMETOOLONG from
        // info_path_of.
        int saved = e ? errno : ENOMEM;
        free(e);
        close(fd);
        errno = saved;
        return -1;
    }
    e->fd = fd;
    // The kind is fixed at open: a node with PATH.info beside it is a framebuffer, and any other
    // regular file is a console.
    e->kind = access(e->info_path, F_OK) == 0 ? KIND_FRAMEBUFFER : KIND_CONSOLE;
    pthread_mutex_lock(&g_lock);
    for (emulated_node *&slot : g_table) {
        if (!slot) {
            slot = e;
            pthread_mutex_unlock(&g_lock);
            return fd;
        }
    }
    pthread_mutex_unlock(&g_lock);
    free(e);
    close(fd);
    errno = EMFILE;
    return -1;
}

int display_device_ioctl(int fd, unsigned long req, void *arg) {
    // request would treat a null pointer as a value call, so it is refused here with EFAULT.
    if (!arg) {
        errno = EFAULT;
        return -1;
    }
    return request(fd, req, arg, 0);
}

int display_device_ioctl_value(int fd, unsigned long req, unsigned long value) {
    return request(fd, req, nullptr, value);
}

void display_device_close(int fd) {
    pthread_mutex_lock(&g_lock);
    for (emulated_node *&slot : g_table) {
        // Every slot holding fd is freed, and the descriptor is closed whether or not it was
        // emulated.
        if (slot && slot->fd == fd) {
            free(slot);
            slot = nullptr;
        }
    }
    pthread_mutex_unlock(&g_lock);
    close(fd);
}

int display_device_make_framebuffer(const char *path, int width, int height) {
    // Both sides must be 1 to 8192 pixels.
    if (width < 1 || height < 1 || width > SIZE_MAX_PIXELS || height > SIZE_MAX_PIXELS) {
        errno = EINVAL;
        return -1;
    }
    char info[PATH_MAX];
    if (info_path_of(info, sizeof(info), path) < 0) return -1;
    // Rows start on 4-byte boundaries, as framebuffer drivers lay them out.
    uint32_t line_length = ((uint32_t)width * BYTES_PER_PIXEL + 3) & ~3u;
    int fd = open(path, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return -1;
    // The pixel file holds two pages: line_length times height times 2 bytes.
    int result = ftruncate(fd, (off_t)line_length * (off_t)height * 2);
    int saved = errno;
    close(fd);
    if (result < 0) {
        errno = saved;
        return -1;
    }
    // The initial state has a virtual height of two pages, offset 0, RGB 565 and an unblanked
    // screen; var_is_acceptable later compares requests against it.
    fb_state s = {};
    s.var.xres = s.var.xres_virtual = (uint32_t)width;
    s.var.yres = (uint32_t)height;
    s.var.yres_virtual = 2 * (uint32_t)height;
    s.var.bits_per_pixel = 16;
    s.var.red = {11, 5, 0};
    s.var.green = {5, 6, 0};
    s.var.blue = {0, 5, 0};
    s.line_length = line_length;
    s.blank = FB_BLANK_UNBLANK;
    // The information file is written last, through info_write's rename.
    return info_write(info, &s);
}
