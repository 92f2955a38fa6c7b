// The one-packet-in-flight bound of the emulated USB link, the limit that
// stream throughput over the link is measured against.
//
// A second link of the same kind (its own zoro-usblink) carries packets one
// at a time: the host end sends a 24-byte header and a 4096-byte payload as
// two transfers and waits for a 24-byte acknowledgement from a device end
// that does nothing else. No stream over the link can carry more per second
// while it keeps one packet in flight, because each of its packets makes the
// same trip plus the daemon's own work.
//
// On a machine with few CPUs the trip is dominated by waking the other side,
// and the figure depends on where the scheduler puts the ends; callers pin
// the bound's ends and the programs they compare with alike
// (link_bound_pinning).
#pragma once

#include <stddef.h>
#include <sys/types.h>

// Where each end runs: a CPU number, or -1 for any CPU.
struct link_bound_pinning {
    const char *name; // for reports: "one CPU", "two CPUs"
    int host;         // the host end (the calling thread)
    int device;       // the device end (the daemon, when comparing)
    int link;         // the zoro-usblink process
};

// Pins thread `tid` (0: the calling thread) to `cpu`, or lets it run on any
// CPU when `cpu` is -1. Errors are ignored: a thread that has gone needs no
// pinning.
void link_bound_pin_thread(pid_t tid, int cpu);

// Pins every thread of process `pid`; threads it starts later inherit the
// setting of the thread that starts them.
void link_bound_pin_process(pid_t pid, int cpu);

// Runs `usblink` (the zoro-usblink program) with its sockets in `dir`, pins
// the ends as `pin` says, and exchanges packets for about `seconds` after a
// short warm-up. The calling thread is the host end; its CPU setting is
// restored afterwards. Returns the payload bytes per second, or -1 with a
// reason in `err`. Everything it started has ended when it returns, and ends
// with the calling thread should that end first (a benchmark killed midway).
[[nodiscard]] double link_bound_measure(const char *usblink, const char *dir,
                                        const link_bound_pinning *pin, double seconds, char *err,
                                        size_t errlen);
