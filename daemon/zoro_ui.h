// The restore-mode screen: on the framework's confirmation of a restore, the
// daemon stops the phone's UI, draws its restore screen on the framebuffer
// and switches restore mode on.
#pragma once

// Handles the framework's answer to "restore:START": `text` (`length`
// characters, NUL-terminated) is the framework's verdict, `id` the
// descriptor of the waiting "enter-restore:" stream, valid for the duration
// of the call and closed by the caller afterwards, or 0 when no stream waits
// any more.
//
// A verdict that begins with "OK" or "YES" (any case) stops "zygote" and
// "surfaceflinger" through init (waiting about a second at most for
// "init.svc.surfaceflinger" to read "stopped"), starts the display and loads
// its images the first time, lights the backlight, draws the restore screen
// in the language of "persist.sys.country", switches restore mode on and
// answers "_##WEX_FINISH##_". Display failures are reported and change
// nothing else. Any other verdict answers "_###WEX_BREAK##_" and changes
// nothing. With no waiting stream nothing is done at all: no host would learn
// that restore mode is on, or ever end it.
//
// The answer is written with send_msg, whose failure is only logged; returns
// 0. Runs on the framework channel's reader thread; calls are serialised.
int zoro_ui_init(const char *text, int length, int id);

// Tests only: the backlight file to write instead of the phone's. Call
// before zoro_ui_init; the string must stay valid.
void zoro_ui_set_backlight_for_test(const char *path);
