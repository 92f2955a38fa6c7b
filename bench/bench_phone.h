// What the benchmarks that run on an emulated phone share: starting the
// phone (emulator/zoro-emu) in a temporary directory of the run, stopping it
// and removing the directory on the way out whichever way that is, the
// connection to it, pinning its processes, the link's bound, and small
// helpers for commands, /proc and the clock.
//
// Everything here runs on the benchmark's main thread unless it says
// otherwise. Errors end the program through bench_die.
#pragma once

#include <stdint.h>
#include <sys/types.h>

#include <string>
#include <vector>

#include "link_bound.h"
#include "wex_client.h"

// The emulated phone of a run.
struct bench_phone {
    std::string dir;   // the run's temporary directory
    std::string state; // the phone's state directory, inside `dir`
    pid_t daemon = -1; // the daemon's pid
    pid_t link = -1;   // the pid of the phone's zoro-usblink
};

// Seconds on the monotonic clock.
double bench_now();

// Bytes expressed in MiB.
double bench_mib(double bytes);

// Prints "PROGRAM: WHAT" on standard error, stops the phone and removes the
// run's directory (only in the process that started them, not in a forked
// helper), and ends the process with status 1.
[[noreturn]] void bench_die(const std::string &what);

// Runs a command (argv[0] is a path); returns its exit status, 128 when it
// did not exit, and its standard output without trailing newlines in `out`.
int bench_run(const std::vector<std::string> &argv, std::string *out = nullptr);

// The whole content of a file, or "" when it cannot be read.
std::string bench_read_text(const std::string &path);

// User and system time of all threads of process `pid`, in clock ticks; 0
// when it cannot be read.
uint64_t bench_cpu_ticks(pid_t pid);

// Makes the run's directory, PARENT/PROGRAM.XXXXXX (PROGRAM: the name the
// benchmark was started under; PARENT: /var/tmp unless given), and sets
// `phone->dir` and `phone->state`. From here on bench_die and
// bench_phone_stop remove it.
void bench_phone_make_dir(bench_phone *phone, const std::string &parent = "/var/tmp");

// A directory in memory for the run's files when the machine has one that
// can take `bytes` more and run programs ("/dev/shm"), so that the disk's
// writeback and page reclaim stay out of the figures; otherwise "/var/tmp".
std::string bench_memory_dir(uint64_t bytes);

// Points zoro-emu at this build and starts the phone in the run's directory
// with `options` added to "zoro-emu start"; sets `phone->daemon` and
// `phone->link`. From here on bench_die and bench_phone_stop stop it.
void bench_phone_start(bench_phone *phone, const std::vector<std::string> &options);

// Stops the phone and removes the run's directory. Only the process that
// started the phone does so, once; safe in a signal handler.
void bench_phone_stop();

// Stops the phone and ends the program on SIGINT and SIGTERM, and on SIGALRM
// after `limit_seconds` (0: no limit).
void bench_phone_catch_signals(unsigned limit_seconds);

// "zoro-emu info STATE KEY" of the phone.
std::string bench_phone_info(const bench_phone *phone, const std::string &key);

// Runs "zoro-emu OPERATION STATE ARGS...", e.g. ("usb", {"data-port", "on"});
// returns its exit status.
int bench_phone_emu(const bench_phone *phone, const std::string &operation,
                    const std::vector<std::string> &args);

// A new authorised connection to the phone's USB link, waiting at most
// `wait_ms` for each step. The caller owns it (wex_close).
wex_conn *bench_phone_connect(const bench_phone *phone, int wait_ms);

// Pins the calling thread to `pin->host`, the daemon to `pin->device` and the
// phone's link to `pin->link`; a null `pin` lets them all run on any CPU.
void bench_phone_pin(const bench_phone *phone, const link_bound_pinning *pin);

// The one-packet-in-flight bound (link_bound.h) of a second link beside the
// phone's, pinned as `pin` says, in payload bytes per second.
double bench_phone_bound(const bench_phone *phone, const link_bound_pinning *pin);
