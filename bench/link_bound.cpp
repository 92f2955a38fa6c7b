/*
 * Measures how many payload bytes per second one packet at a time can move over an emulated USB
 * link. It starts the link program with its two socket paths, waits for the host socket to appear
 * and pins the link's threads. It then forks a device end that reads a header and a payload and
 * answers each pair with a blank header. The calling thread, pinned as the host end, warms up and
 * then times bursts until the given seconds have passed. Afterwards it ends both children,
 * restores the caller's CPU setting and removes the socket paths.
 */
#include "link_bound.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "packet_format.h"
#include "usb_gadget.h"
#include "usb_link.h"

// Warm-up packets are not counted. The clock is read only once per burst, so the timed span can
// run past the requested seconds by up to one burst.
enum {
    WARMUP_PACKETS = 500,
    BURST_PACKETS = 256,
    ACK_WAIT_MS = 10000,
    ENDPOINT_WAIT_POLLS = 500, // 5 s in steps of 10 ms
};

static double now_seconds() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec * 1e-9;
}

static void set_error(char *err, size_t errlen, const char *format, ...)
    __attribute__((format(printf, 3, 4)));
static void set_error(char *err, size_t errlen, const char *format, ...) {
    if (err == nullptr || errlen == 0) return;
    va_list args;
    va_start(args, format);
    vsnprintf(err, errlen, format, args);
    va_end(args);
}

void link_bound_pin_thread(pid_t tid, int cpu) {
    cpu_set_t set;
    CPU_ZERO(&set);
    // For -1, every bit the mask can hold is set, so the thread may run on any CPU.
    if (cpu < 0) {
        for (int i = 0; i < CPU_SETSIZE; i++)
            CPU_SET(i, &set);
    } else {
        CPU_SET(cpu, &set);
    }
    (void)sched_setaffinity(tid, sizeof(set), &set);
}

void link_bound_pin_process(pid_t pid, int cpu) {
    char path[64];
    snprintf(path, sizeof(path), "/proc/%d/task", (int)pid);
    DIR *d = opendir(path);
    if (d == nullptr) return;
    // Each numbered entry under /proc/PID/task is one thread id; the dot entries are skipped.
    for (dirent *e; (e = readdir(d)) != nullptr;)
        if (e->d_name[0] != '.') link_bound_pin_thread((pid_t)atoi(e->d_name), cpu);
    closedir(d);
}

// Makes a child forked by `parent` end with `sig` when the parent ends first,
// so that a benchmark stopped by a signal leaves no part of the bound behind.
static void end_with_parent(pid_t parent, int sig) {
    // Checking getppid covers a parent that ended before the death signal was set up, which prctl
    // alone would miss.
    if (prctl(PR_SET_PDEATHSIG, sig) != 0 || getppid() != parent) _exit(1);
}

// The device end: reads a header and a payload, answers with a header, until
// the link ends.
[[noreturn]] static void run_device_end(const char *path, int cpu) {
    // The device end pins itself before opening the gadget, so all of its work runs on the chosen
    // CPU.
    link_bound_pin_thread(0, cpu);
    int fd = usb_gadget_open(path);
    if (fd < 0) _exit(1);
    uint8_t header[PACKET_HEADER_SIZE], payload[MAX_PAYLOAD], ack[PACKET_HEADER_SIZE] = {};
    for (;;) {
        if (read(fd, header, sizeof(header)) <= 0) break;
        if (read(fd, payload, sizeof(payload)) <= 0) break;
        if (write(fd, ack, sizeof(ack)) != (ssize_t)sizeof(ack)) break;
    }
    _exit(0);
}

static void end_child(pid_t pid, int sig) {
    if (pid <= 0) return;
    kill(pid, sig);
    // Retrying on EINTR makes sure the child is reaped before the caller goes on.
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
}

double link_bound_measure(const char *usblink, const char *dir, const link_bound_pinning *pin,
                          double seconds, char *err, size_t errlen) {
    char device[512], host[512];
    snprintf(device, sizeof(device), "%s/bound_device", dir);
    snprintf(host, sizeof(host), "%s/bound_host", dir);
    // Stale socket paths are removed first, so that the wait for the host socket only sees the new
    // one.
    unlink(device);
    unlink(host);

    cpu_set_t saved;
    // The caller's CPU setting is saved here because it is pinned as the host end below.
    bool have_saved = sched_getaffinity(0, sizeof(saved), &saved) == 0;

    pid_t parent = getpid();
    pid_t link = fork();
    if (link < 0) {
        set_error(err, errlen, "fork: %s", strerror(errno));
        return -1;
    }
    if (link == 0) {
        end_with_parent(parent, SIGTERM);
        int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (null >= 0) dup2(null, STDERR_FILENO);
        execl(usblink, usblink, "--device", device, "--host", host, (char *)nullptr);
        _exit(127);
    }
    // This waits at most 5 s. If the socket never appears, the attach below fails and reports why.
    for (int i = 0; i < ENDPOINT_WAIT_POLLS && access(host, F_OK) != 0; i++)
        usleep(10000);
    link_bound_pin_process(link, pin->link);

    pid_t child = fork();
    if (child < 0) {
        set_error(err, errlen, "fork: %s", strerror(errno));
        end_child(link, SIGTERM);
        return -1;
    }
    if (child == 0) {
        end_with_parent(parent, SIGKILL);
        run_device_end(device, pin->device);
    }

    link_bound_pin_thread(0, pin->host);
    double rate = -1;
    char reason[256] = "";
    usb_link *l = usb_link_attach(host, reason, sizeof(reason));
    if (l == nullptr) {
        set_error(err, errlen, "the bound's link: %s", reason);
    } else {
        uint8_t header[PACKET_HEADER_SIZE] = {}, payload[MAX_PAYLOAD] = {};
        uint8_t ack[PACKET_HEADER_SIZE];
        bool ok = true;
        // Any failed step clears ok, which stops both the warm-up and the timed bursts.
        auto one = [&] {
            ok = usb_link_send(l, header, sizeof(header)) == 0 &&
                 usb_link_send(l, payload, sizeof(payload)) == 0 &&
                 usb_link_recv(l, ack, sizeof(ack), ACK_WAIT_MS) == (ssize_t)sizeof(ack);
            return ok;
        };
        for (int i = 0; i < WARMUP_PACKETS && one(); i++) {
        }
        long count = 0;
        double start = now_seconds(), elapsed = 0;
        while (ok && elapsed < seconds) {
            for (int i = 0; i < BURST_PACKETS && one(); i++)
                count++;
            elapsed = now_seconds() - start;
        }
        // Only payload bytes count. For example, with 1024 packets in 1.2 s the rate is 1024 ×
        // 4096 / 1.2, about 3.5 MB/s.
        if (ok)
            rate = (double)count * (double)MAX_PAYLOAD / elapsed;
        else
            set_error(err, errlen, "the bound's transfer failed: %s", strerror(errno));
        usb_link_detach(l);
    }
    // The device end is a copy of the caller and may have inherited its
    // signal handlers; it has nothing to clean up.
    end_child(child, SIGKILL);
    // The link is ended only after the device end, which uses it.
    end_child(link, SIGTERM);
    if (have_saved) (void)sched_setaffinity(0, sizeof(saved), &saved);
    unlink(device);
    unlink(host);
    return rate;
}
