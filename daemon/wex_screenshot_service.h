// The "screenshot:" service: runs the platform's screenshot program
// ("screencap -p", found on the search path) and relays its standard output,
// a PNG image, to the host stream unchanged. No marker is added, on success
// or failure; the host learns the end from the end of the stream.
#pragma once

enum {
    SCREENSHOT_RELAY_MAX = 32768, // bytes relayed per read of the program's output
};

// Service thread body. Owns `fd` and closes it once the program has been
// reaped; the argument is unused. When the host goes, relaying stops and the
// program, whose output is then closed, is still waited for.
void screenshot_service(int fd, void *unused);
