// Daemon entry: process-wide mode settings and the start-up sequence.
#pragma once

// Connect-banner type: "device", or "recovery" when started with the single
// argument "recovery". Written by wex_parse_args before any other thread
// exists; read-only afterwards.
extern const char *wex_banner_type;

// 1 when started in recovery mode; same lifetime as wex_banner_type.
extern int wex_recovery_mode;

// Reads the command line: the first argument "recovery" (exact bytes) selects
// recovery mode; every other argument is ignored. Main thread, start-up only.
void wex_parse_args(int argc, char **argv);

// Brings the subsystems up in their fixed order and runs the event loop.
// Never returns.
[[noreturn]] void wex_main();

// Ejects the virtual CD-ROM medium once per device, outside the CN and TW
// regions. Called only from wex_main.
void wex_disable_cdrom();
