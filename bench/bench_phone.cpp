/*
 * Implements the shared helpers of the phone benchmarks: commands run through fork and execv,
 * files and /proc read whole, and the emulated phone driven through zoro-emu. Cleanup state lives
 * in fixed buffers and flags that bench_phone_make_dir and bench_phone_start fill in that order.
 * bench_phone_stop, bench_die and the signal handler all read this state, so one interrupted run
 * still stops the phone and removes its directory. g_owner ties that cleanup to the process that
 * made the directory.
 */
#include "bench_phone.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <linux/magic.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

// Seconds handed to link_bound_measure by bench_phone_bound.
static constexpr double kBoundSeconds = 1.5;
static const char kEmu[] = ZORO_SOURCE_DIR "/emulator/zoro-emu";

// Cleaning up: the phone's stop and the directory's removal are kept as
// plain argument vectors, so that a signal handler can run them too.
static char g_state[512], g_dir[512];
// Set by bench_phone_start and cleared by bench_phone_stop, so "zoro-emu stop" runs at most once
// per start.
static bool g_started;
static pid_t g_owner = -1; // children forked from the owner must not clean up

double bench_now() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec * 1e-9;
}

// Divides by 1 << 20 = 1048576; for example 16777216 bytes give 16.0.
double bench_mib(double bytes) {
    return bytes / (1 << 20);
}

// Forks and execs argv with stdout and stderr sent to /dev/null, then waits, retrying on EINTR.
// The exit status is ignored, and a failed fork runs nothing. It uses no heap or stdio, so the
// signal handler can call it through bench_phone_stop.
static void run_quietly(char *const argv[]) {
    pid_t pid = fork();
    if (pid == 0) {
        int null = open("/dev/null", O_RDWR | O_CLOEXEC);
        if (null >= 0) {
            dup2(null, STDOUT_FILENO);
            dup2(null, STDERR_FILENO);
        }
        execv(argv[0], argv);
        _exit(127);
    }
    if (pid > 0)
        while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
}

void bench_phone_stop() {
    // g_owner stays -1 until bench_phone_make_dir, so no process cleans up before then, and forked
    // children never match.
    if (getpid() != g_owner) return;
    if (g_started) {
        // kEmu is copied into a writable array because execv takes non-const strings.
        char emu[sizeof(kEmu)], stop[] = "stop";
        memcpy(emu, kEmu, sizeof(kEmu));
        char *argv[] = {emu, stop, g_state, nullptr};
        run_quietly(argv);
        g_started = false;
    }
    if (g_dir[0] != 0) {
        char rm[] = "/bin/rm", rf[] = "-rf";
        char *argv[] = {rm, rf, g_dir, nullptr};
        run_quietly(argv);
        // Clearing the path makes a later call skip the removal.
        g_dir[0] = 0;
    }
}

// Flushes stdout first so results printed so far come out before the message. _exit then skips
// atexit handlers.
[[noreturn]] void bench_die(const std::string &what) {
    fflush(stdout);
    fprintf(stderr, "%s: %s\n", program_invocation_short_name, what.c_str());
    bench_phone_stop();
    _exit(1);
}

static void on_fatal_signal(int sig) {
    const char *program = program_invocation_short_name;
    // Uses write rather than stdio, since this runs inside a signal handler.
    const char *what = sig == SIGALRM ? ": out of time, stopping\n" : ": interrupted, stopping\n";
    (void)!write(STDERR_FILENO, program, strlen(program));
    (void)!write(STDERR_FILENO, what, strlen(what));
    bench_phone_stop();
    _exit(1);
}

void bench_phone_catch_signals(unsigned limit_seconds) {
    // sa_flags stays zero, so no SA_RESTART: interrupted waits fail with EINTR, which the waitpid
    // loops here retry.
    struct sigaction sa = {};
    sa.sa_handler = on_fatal_signal;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    if (limit_seconds > 0) {
        sigaction(SIGALRM, &sa, nullptr);
        alarm(limit_seconds);
    }
}

int bench_run(const std::vector<std::string> &argv, std::string *out) {
    int pipefd[2];
    if (pipe2(pipefd, O_CLOEXEC) != 0) bench_die("pipe");
    pid_t pid = fork();
    if (pid < 0) bench_die("fork");
    if (pid == 0) {
        // The pipe is O_CLOEXEC, but dup2 gives stdout a copy without that flag, so only stdout
        // reaches the new program.
        dup2(pipefd[1], STDOUT_FILENO);
        std::vector<char *> args;
        for (const std::string &a : argv)
            args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        _exit(127);
    }
    // Closing the write end here lets read see end of file once the child closes its stdout. All
    // output is read before waitpid, so a child filling the pipe is not left blocked.
    close(pipefd[1]);
    std::string text;
    char buf[4096];
    for (ssize_t n; (n = read(pipefd[0], buf, sizeof(buf))) > 0;)
        text.append(buf, (size_t)n);
    close(pipefd[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // Strips every trailing newline; for example "1234\n\n" becomes "1234", ready for atoi in
    // bench_phone_start.
    while (!text.empty() && text.back() == '\n')
        text.pop_back();
    if (out != nullptr) *out = text;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

std::string bench_read_text(const std::string &path) {
    std::string out;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return out;
    char buf[4096];
    for (ssize_t n; (n = read(fd, buf, sizeof(buf))) > 0;)
        out.append(buf, (size_t)n);
    close(fd);
    return out;
}

uint64_t bench_cpu_ticks(pid_t pid) {
    std::string stat = bench_read_text("/proc/" + std::to_string(pid) + "/stat");
    // The last ')' is used because the command name may itself hold spaces or parentheses. The +2
    // skips ") ", so p starts on the state: in "7 (a b) S 1 ..." it lands on "S".
    size_t close_paren = stat.rfind(')');
    if (close_paren == std::string::npos) return 0;
    // After the command: the state is field 3; utime and stime are 14 and 15.
    const char *p = stat.c_str() + close_paren + 2;
    uint64_t utime = 0, stime = 0;
    for (int field = 3; field <= 15 && *p != 0; field++) {
        if (field == 14) utime = strtoull(p, nullptr, 10);
        if (field == 15) stime = strtoull(p, nullptr, 10);
        const char *space = strchr(p, ' ');
        if (space == nullptr) break;
        p = space + 1;
    }
    return utime + stime;
}

static void copy_to(char *out, size_t cap, const std::string &text) {
    // The text needs room for its terminating NUL: size must be below cap, or the run dies.
    if (text.size() >= cap) bench_die("too long: " + text);
    memcpy(out, text.c_str(), text.size() + 1);
}

std::string bench_memory_dir(uint64_t bytes) {
    const char *shm = "/dev/shm";
    struct statfs fs;
    struct statvfs vfs;
    // /dev/shm is taken only when it is tmpfs, not mounted noexec, and its free space is larger
    // than bytes. For example 1000 blocks of 4096 bytes offer 4096000.
    if (statfs(shm, &fs) == 0 && fs.f_type == TMPFS_MAGIC && statvfs(shm, &vfs) == 0 &&
        !(vfs.f_flag & ST_NOEXEC) && (uint64_t)vfs.f_bavail * vfs.f_frsize > bytes)
        return shm;
    return "/var/tmp";
}

void bench_phone_make_dir(bench_phone *phone, const std::string &parent) {
    std::string pattern = parent + "/" + program_invocation_short_name + ".XXXXXX";
    // mkdtemp rewrites the XXXXXX in place, so the pattern is copied into a mutable,
    // NUL-terminated buffer.
    std::vector<char> dir(pattern.begin(), pattern.end());
    dir.push_back(0);
    if (mkdtemp(dir.data()) == nullptr) bench_die("mkdtemp");
    g_owner = getpid();
    phone->dir = dir.data();
    phone->state = phone->dir + "/phone";
    copy_to(g_dir, sizeof(g_dir), phone->dir);
    copy_to(g_state, sizeof(g_state), phone->state);
}

void bench_phone_start(bench_phone *phone, const std::vector<std::string> &options) {
    setenv("ZORO_BUILD_DIR", ZORO_BUILD_DIR, 1);
    setenv("ZORO_EMU_OWNER", std::to_string(getpid()).c_str(), 1);
    // The benchmarks attach to the phone's link themselves, so the wex they
    // run goes direct: a host server would hold the link. bench_server asks
    // for the server itself.
    setenv("WEX_NO_SERVER", "1", 1);
    // Marked as started before it is, so that a failed start is cleaned up.
    g_started = true;
    if (bench_phone_emu(phone, "start", options) != 0) bench_die("zoro-emu start");
    phone->daemon = (pid_t)atoi(bench_phone_info(phone, "pid").c_str());
    // atoi gives 0 for an unreadable pid file, and bench_phone_pin then skips the link. A daemon
    // pid of 0 or below ends the run.
    phone->link = (pid_t)atoi(bench_read_text(phone->state + "/run/usblink.pid").c_str());
    if (phone->daemon <= 0) bench_die("the daemon does not run");
}

int bench_phone_emu(const bench_phone *phone, const std::string &operation,
                    const std::vector<std::string> &args) {
    std::vector<std::string> argv = {kEmu, operation, phone->state};
    argv.insert(argv.end(), args.begin(), args.end());
    return bench_run(argv);
}

std::string bench_phone_info(const bench_phone *phone, const std::string &key) {
    std::string out;
    // Any nonzero exit status of zoro-emu ends the run.
    if (bench_run({kEmu, "info", phone->state, key}, &out) != 0) bench_die("zoro-emu info " + key);
    return out;
}

wex_conn *bench_phone_connect(const bench_phone *phone, int wait_ms) {
    std::string usb = bench_phone_info(phone, "usb");
    std::string key = bench_phone_info(phone, "identity_key");
    wex_target target = {usb.c_str(), key.c_str(), wait_ms};
    char err[512];
    wex_conn *conn = wex_connect(&target, err, sizeof(err));
    if (conn == nullptr) bench_die(err);
    return conn;
}

void bench_phone_pin(const bench_phone *phone, const link_bound_pinning *pin) {
    static const link_bound_pinning any = {"any CPU", -1, -1, -1};
    // A null pin becomes a static pinning with -1 for host, device and link.
    if (pin == nullptr) pin = &any;
    link_bound_pin_thread(0, pin->host);
    link_bound_pin_process(phone->daemon, pin->device);
    if (phone->link > 0) link_bound_pin_process(phone->link, pin->link);
}

double bench_phone_bound(const bench_phone *phone, const link_bound_pinning *pin) {
    char err[512];
    double rate =
        link_bound_measure(ZORO_USBLINK, phone->dir.c_str(), pin, kBoundSeconds, err, sizeof(err));
    // A negative rate means failure, with the reason written into err.
    if (rate < 0) bench_die(err);
    return rate;
}
