// The display's device nodes: the framebuffer ("/dev/graphics/fb0") and the
// console ("/dev/tty0"), with the requests the daemon makes of them.
//
// On a phone both are character devices and every request is the real
// ioctl(). On the emulated phone both are regular files and this stand-in
// answers the requests itself:
//
// - the framebuffer is a file of two pages of RGB 565 pixels (page 1 right
//   after page 0), mapped with mmap as the real memory is. Its screen
//   information lives beside it in "PATH.info", a text file of "NAME VALUE"
//   lines (display_device_make_framebuffer writes it) that the screen-info,
//   blank and vsync requests read and replace atomically, so that a program
//   outside the phone can tell which page is shown (yoffset);
// - the console is a file that holds its mode, "text\n" or "graphics\n",
//   written by the mode request.
//
// All functions are thread-safe.
#pragma once

#include <linux/fb.h>
#include <linux/kd.h>

// The phone's framebuffer driver turns vsync on with this request; its
// argument points to a 32-bit value, 1 for on.
enum : unsigned long {
    FBIO_ENABLE_VSYNC = 0x40046DA0,
};

// Opens the node at `path` with `flags` (O_CLOEXEC is added). Returns the
// descriptor, or -1 with errno. Close it with display_device_close.
[[nodiscard]] int display_device_open(const char *path, int flags);

// Issues a request whose argument is a pointer (FBIOGET_VSCREENINFO,
// FBIOPUT_VSCREENINFO, FBIOGET_FSCREENINFO, FBIO_ENABLE_VSYNC, KDGETMODE).
// Returns 0 (or the driver's non-negative result), or -1 with errno: EINVAL
// for settings the device cannot take, ENOTTY for a request it does not know.
[[nodiscard]] int display_device_ioctl(int fd, unsigned long request, void *arg);

// Issues a request whose argument is a value (FBIOBLANK, KDSETMODE). Results
// as display_device_ioctl.
[[nodiscard]] int display_device_ioctl_value(int fd, unsigned long request, unsigned long value);

// Closes a descriptor from display_device_open.
void display_device_close(int fd);

// Emulated phone only: creates (or replaces) the framebuffer file `path` of
// `width` x `height` RGB 565 pixels, two pages of zeros, and its "PATH.info",
// showing page 0, unblanked. Returns 0, or -1 with errno (EINVAL for a size
// outside 1..8192).
[[nodiscard]] int display_device_make_framebuffer(const char *path, int width, int height);
