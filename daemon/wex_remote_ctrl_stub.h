// Remote-control entry points. This build has no remote control: every entry
// point logs that the device does not support it and reports "not
// supported". They stay separate operations so that a device with remote
// control can supply real ones without touching their callers.
#pragma once

#include <stddef.h>

// Start-up hook, called by main after the log is open and before wex_main.
// `argv` is the program's argument vector (unused). Main thread.
void wex_remote_ctrl_init(char **argv);

// The "remote_ctrl:" service body: answers "FAIL" and closes `fd`, which it
// owns. Service thread.
void wex_remote_ctrl_proc(int fd);

// Handles a remote-control event of the USB network sharing dispatcher.
// Returns -1 (not supported). Any thread.
[[nodiscard]] int wex_remote_ctrl_event_proc(const void *payload, size_t length);

// Asked by the framework channel to switch remote control off. Returns -1
// (not supported). Any thread.
[[nodiscard]] int wex_remote_ctrl_disable();

// Returns non-zero when remote control is supported; 0 here. Any thread.
[[nodiscard]] int wex_remote_ctrl_support();

// The service of the "remote_ctrl:" row: frees `argument` (a heap copy of
// the text after the prefix, which selects nothing) and runs
// wex_remote_ctrl_proc on `fd`.
void remote_ctrl_service(int fd, void *argument);
