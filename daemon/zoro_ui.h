// The restore-mode screen: on the framework's confirmation of a restore, the
// daemon stops the phone's UI, draws its restore screen on the framebuffer
// and switches restore mode on.
#pragma once

// Handles the framework's answer to "restore:START": `text` (`length`
// characters, NUL-terminated) is the framework's verdict, `id` the
// descriptor of the waiting "enter-restore:" stream, valid for the duration
// of the call and closed by the caller afterwards, or 0 when no stream waits
// any more. A verdict that begins with "OK" or "YES" (any case) shows the
// restore screen, switches restore mode on and answers "_##WEX_FINISH##_";
// any other answers "_###WEX_BREAK##_". Returns the result of writing the
// answer. Framework channel's reader thread.
int zoro_ui_init(const char *text, int length, int id);
