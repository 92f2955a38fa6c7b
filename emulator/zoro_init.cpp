// The emulated phone's init: the first process of the phone's sandbox.
//
// It starts the phone's services (the zoro daemon, optionally with the
// "recovery" argument), hands the daemon the listening local socket "zoro"
// through ANDROID_SOCKET_zoro as the platform's init does, restarts services
// that exit, serves the control properties "ctl.start", "ctl.stop",
// "ctl.restart" and "sys.powerctl", and keeps the phone's logcat: everything a
// service writes to standard output or error becomes a logcat line.
//
// The logcat is init's own standard output, which the launcher opens in
// append mode. Exit statuses and reboot requests are also recorded in
// /dev/__emulator__ ("exits", "reboots"), as is the daemon's current mode
// ("mode"); the launcher binds that directory to the phone's state directory.
//
// Usage: zoro_init [--recovery]
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/inotify.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "properties.h"

static const char DAEMON_PATH[] = "/sbin/zoro";
static const char SOCKET_DIR[] = "/dev/socket";
static const char RECORD_DIR[] = "/dev/__emulator__";

enum {
    RESTART_PAUSE_MS = 250,
    // More than BURST_STARTS starts within BURST_WINDOW_MS is a crash loop:
    // the next start waits BURST_PAUSE_MS instead.
    BURST_STARTS = 10,
    BURST_WINDOW_MS = 10000,
    BURST_PAUSE_MS = 2000,
    STOP_GRACE_MS = 2000,
    LINE_MAX_BYTES = 8192,
};

enum ServiceState { SVC_STOPPED, SVC_RUNNING, SVC_RESTARTING };

struct ServiceSpec {
    const char *name;
    // The program, or null for a service that exists only as a state (the
    // phone's UI services, which the daemon may ask init to stop).
    const char *path;
    const char *socket_name; // local socket handed over at start, or null
};

static const ServiceSpec SPECS[] = {
    {"zoro", DAEMON_PATH, "zoro"},
    // The Android framework stand-in, a client of the daemon's "zoro" socket.
    {"framework", "/system/bin/emu-framework", nullptr},
    {"zygote", nullptr, nullptr},
    {"surfaceflinger", nullptr, nullptr},
};
enum { SERVICE_COUNT = sizeof(SPECS) / sizeof(SPECS[0]) };

struct Service {
    const char *name;
    const char *path;
    const char *socket_name;
    ServiceState state;
    pid_t pid;
    bool wanted;        // restart when it exits
    bool restart_now;   // skip the pause (reboot, ctl.restart)
    int64_t restart_at; // monotonic ms, while SVC_RESTARTING
    int64_t starts[BURST_STARTS];
    int start_count;
    int out_read;  // read end of the service's output pipe
    int out_write; // write end, handed to every start
    char line[LINE_MAX_BYTES];
    size_t line_len;
};

static Service services[SERVICE_COUNT];

static bool recovery_mode;
static char property_dir[PATH_MAX];

static int64_t now_ms() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

static void write_fully(int fd, const char *data, size_t len) {
    while (len > 0) {
        ssize_t n = write(fd, data, len);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        data += n;
        len -= (size_t)n;
    }
}

// Appends one logcat line "MM-DD hh:mm:ss.mmm SOURCE: TEXT" with one write.
static void logcat_line(const char *source, const char *text, size_t len) {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    struct tm tm;
    localtime_r(&ts.tv_sec, &tm);
    char out[LINE_MAX_BYTES + 128];
    int prefix =
        snprintf(out, sizeof(out), "%02d-%02d %02d:%02d:%02d.%03ld %s: ", tm.tm_mon + 1, tm.tm_mday,
                 tm.tm_hour, tm.tm_min, tm.tm_sec, ts.tv_nsec / 1000000, source);
    if (prefix < 0) return;
    size_t room = sizeof(out) - (size_t)prefix - 1;
    if (len > room) len = room;
    memcpy(out + prefix, text, len);
    out[(size_t)prefix + len] = '\n';
    write_fully(STDOUT_FILENO, out, (size_t)prefix + len + 1);
}

static void init_log(const char *format, ...) __attribute__((format(printf, 1, 2)));
static void init_log(const char *format, ...) {
    char text[1024];
    int n = snprintf(text, sizeof(text), "I/init: ");
    va_list args;
    va_start(args, format);
    vsnprintf(text + n, sizeof(text) - (size_t)n, format, args);
    va_end(args);
    logcat_line("init", text, strlen(text));
}

static void append_record(const char *file, const char *format, ...)
    __attribute__((format(printf, 2, 3)));
static void append_record(const char *file, const char *format, ...) {
    char path[PATH_MAX];
    snprintf(path, sizeof(path), "%s/%s", RECORD_DIR, file);
    char text[256];
    va_list args;
    va_start(args, format);
    int n = vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    if (n < 0) return;
    if ((size_t)n >= sizeof(text)) n = (int)sizeof(text) - 1;
    int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) {
        init_log("cannot record in %s: %s", path, strerror(errno));
        return;
    }
    write_fully(fd, text, (size_t)n);
    close(fd);
}

// Replaces the record file `file` with `text`.
static void replace_record(const char *file, const char *text) {
    char path[PATH_MAX];
    snprintf(path, sizeof(path), "%s/%s", RECORD_DIR, file);
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        init_log("cannot record in %s: %s", path, strerror(errno));
        return;
    }
    write_fully(fd, text, strlen(text));
    close(fd);
}

static void publish(const char *key, const char *value) {
    if (property_set(key, value) != 0)
        init_log("cannot set %s to '%s': %s", key, value, strerror(errno));
}

static void set_state(Service *svc, ServiceState state) {
    static const char *const names[] = {"stopped", "running", "restarting"};
    svc->state = state;
    char key[PROPERTY_KEY_MAX + 32];
    snprintf(key, sizeof(key), "init.svc.%s", svc->name);
    publish(key, names[state]);
    if (svc->path) {
        char pid[16] = "";
        if (state == SVC_RUNNING) snprintf(pid, sizeof(pid), "%d", (int)svc->pid);
        snprintf(key, sizeof(key), "init.svc_debug_pid.%s", svc->name);
        publish(key, pid);
    }
}

static Service *find_service(const char *name) {
    for (size_t i = 0; i < SERVICE_COUNT; ++i) {
        if (strcmp(services[i].name, name) == 0) return &services[i];
    }
    return nullptr;
}

// Emits the complete lines buffered for `svc`; with `flush`, also the rest.
static void drain_lines(Service *svc, bool flush) {
    size_t start = 0;
    for (;;) {
        char *nl = (char *)memchr(svc->line + start, '\n', svc->line_len - start);
        if (!nl) break;
        size_t end = (size_t)(nl - svc->line);
        logcat_line(svc->name, svc->line + start, end - start);
        start = end + 1;
    }
    if (flush || (start == 0 && svc->line_len == sizeof(svc->line))) {
        if (svc->line_len > start) logcat_line(svc->name, svc->line + start, svc->line_len - start);
        start = svc->line_len;
    }
    memmove(svc->line, svc->line + start, svc->line_len - start);
    svc->line_len -= start;
}

static void read_output(Service *svc) {
    for (;;) {
        ssize_t n =
            read(svc->out_read, svc->line + svc->line_len, sizeof(svc->line) - svc->line_len);
        if (n <= 0) return;
        svc->line_len += (size_t)n;
        drain_lines(svc, false);
    }
}

// Creates the service's local socket at SOCKET_DIR/NAME, bound and
// listening, close-on-exec (the child clears the flag on its copy).
static int create_socket(const char *name) {
    struct sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    int n = snprintf(addr.sun_path, sizeof(addr.sun_path), "%s/%s", SOCKET_DIR, name);
    if (n < 0 || (size_t)n >= sizeof(addr.sun_path)) {
        errno = ENAMETOOLONG;
        return -1;
    }
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    unlink(addr.sun_path);
    if (bind(fd, (struct sockaddr *)&addr, sizeof(addr)) != 0 || chmod(addr.sun_path, 0660) != 0 ||
        listen(fd, 8) != 0) {
        int saved = errno;
        close(fd);
        errno = saved;
        return -1;
    }
    return fd;
}

static void schedule_restart(Service *svc, int64_t now) {
    int64_t pause = RESTART_PAUSE_MS;
    if (svc->start_count >= BURST_STARTS &&
        now - svc->starts[svc->start_count % BURST_STARTS] < BURST_WINDOW_MS) {
        pause = BURST_PAUSE_MS;
        init_log("%s restarts too often; next start in %d ms", svc->name, BURST_PAUSE_MS);
    }
    if (svc->restart_now) pause = 0;
    svc->restart_now = false;
    svc->restart_at = now + pause;
    set_state(svc, SVC_RESTARTING);
}

static void start_service(Service *svc, const sigset_t *original_mask) {
    svc->restart_now = false;
    // A phone in recovery runs no Android framework.
    if (recovery_mode && strcmp(svc->name, "framework") == 0) {
        set_state(svc, SVC_STOPPED);
        return;
    }
    if (!svc->path) {
        set_state(svc, SVC_RUNNING);
        return;
    }
    int64_t now = now_ms();
    svc->starts[svc->start_count % BURST_STARTS] = now;
    svc->start_count++;

    int sock = -1;
    if (svc->socket_name) {
        sock = create_socket(svc->socket_name);
        if (sock < 0) init_log("cannot create socket '%s': %s", svc->socket_name, strerror(errno));
    }
    // The child reports a failed exec through this pipe; end of file means
    // the program runs.
    int status_pipe[2];
    if (pipe2(status_pipe, O_CLOEXEC) != 0) {
        init_log("pipe: %s", strerror(errno));
        if (sock >= 0) close(sock);
        schedule_restart(svc, now);
        return;
    }
    const bool recovery = recovery_mode && strcmp(svc->name, "zoro") == 0;
    pid_t pid = fork();
    if (pid == 0) {
        setsid();
        for (int sig = 1; sig < NSIG; ++sig)
            signal(sig, SIG_DFL);
        sigprocmask(SIG_SETMASK, original_mask, nullptr);
        int null_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (null_fd >= 0) dup2(null_fd, STDIN_FILENO);
        dup2(svc->out_write, STDOUT_FILENO);
        dup2(svc->out_write, STDERR_FILENO);
        if (sock >= 0) {
            int flags = fcntl(sock, F_GETFD);
            fcntl(sock, F_SETFD, flags & ~FD_CLOEXEC);
            char name[64];
            char value[16];
            snprintf(name, sizeof(name), "ANDROID_SOCKET_%s", svc->socket_name);
            snprintf(value, sizeof(value), "%d", sock);
            setenv(name, value, 1);
        }
        char *argv[] = {(char *)svc->path, (char *)(recovery ? "recovery" : nullptr), nullptr};
        execv(svc->path, argv);
        int err = errno;
        write_fully(status_pipe[1], (const char *)&err, sizeof(err));
        _exit(127);
    }
    int fork_errno = errno;
    close(status_pipe[1]);
    if (sock >= 0) close(sock);
    if (pid < 0) {
        close(status_pipe[0]);
        init_log("cannot fork %s: %s", svc->name, strerror(fork_errno));
        schedule_restart(svc, now);
        return;
    }
    int err = 0;
    ssize_t n;
    do {
        n = read(status_pipe[0], &err, sizeof(err));
    } while (n < 0 && errno == EINTR);
    close(status_pipe[0]);
    svc->pid = pid;
    if (n == (ssize_t)sizeof(err)) {
        // The child exits at once; its status is recorded when it is reaped.
        init_log("cannot run %s for %s: %s", svc->path, svc->name, strerror(err));
        return;
    }
    set_state(svc, SVC_RUNNING);
    if (strcmp(svc->name, "zoro") == 0)
        replace_record("mode", recovery ? "recovery\n" : "normal\n");
    init_log("started %s (pid %d%s)", svc->name, (int)pid, recovery ? ", recovery" : "");
}

// Kills the service's process group; its exit is handled when reaped.
static void signal_service(Service *svc, int sig) {
    if (svc->pid <= 0) return;
    if (kill(-svc->pid, sig) != 0) kill(svc->pid, sig); // the child may not have made its group yet
}

static void stop_service(Service *svc) {
    svc->wanted = false;
    if (svc->pid > 0) {
        signal_service(svc, SIGKILL);
    } else if (svc->state != SVC_STOPPED) {
        set_state(svc, SVC_STOPPED);
        init_log("stopped %s", svc->name);
    }
}

// Restarts a service at once: now if it has no process, else when reaped.
static void restart_service(Service *svc, const sigset_t *mask) {
    svc->wanted = true;
    if (svc->pid > 0) {
        svc->restart_now = true;
        signal_service(svc, SIGKILL);
    } else {
        start_service(svc, mask);
    }
}

static void reap_children() {
    for (;;) {
        int status;
        pid_t pid = waitpid(-1, &status, WNOHANG);
        if (pid <= 0) return;
        Service *svc = nullptr;
        for (size_t i = 0; i < SERVICE_COUNT; ++i) {
            if (services[i].pid == pid) svc = &services[i];
        }
        if (!svc) continue; // an orphan of the phone; init only reaps it
        read_output(svc);
        drain_lines(svc, true);
        svc->pid = 0;
        if (WIFSIGNALED(status)) {
            init_log("%s (pid %d) killed by signal %d", svc->name, (int)pid, WTERMSIG(status));
            append_record("exits", "%s %d signal %d\n", svc->name, (int)pid, WTERMSIG(status));
        } else {
            init_log("%s (pid %d) exited with status %d", svc->name, (int)pid, WEXITSTATUS(status));
            append_record("exits", "%s %d exit %d\n", svc->name, (int)pid, WEXITSTATUS(status));
        }
        if (svc->wanted) {
            schedule_restart(svc, now_ms());
        } else {
            set_state(svc, SVC_STOPPED);
            init_log("stopped %s", svc->name);
        }
    }
}

// Takes a control property's current value and removes it from the store, so
// that each request is handled once. Renaming first makes the take atomic: a
// newer request written meanwhile stays for its own event.
static bool take_control(const char *key, char *value, size_t size) {
    char path[PATH_MAX];
    char taken[PATH_MAX];
    int n1 = snprintf(path, sizeof(path), "%s/%s", property_dir, key);
    int n2 = snprintf(taken, sizeof(taken), "%s/.taken.%s", property_dir, key);
    if (n1 < 0 || n2 < 0 || (size_t)n1 >= sizeof(path) || (size_t)n2 >= sizeof(taken)) return false;
    if (rename(path, taken) != 0) return false;
    int fd = open(taken, O_RDONLY | O_CLOEXEC);
    ssize_t n = -1;
    if (fd >= 0) {
        n = read(fd, value, size - 1);
        close(fd);
    }
    unlink(taken);
    if (n <= 0) return false;
    value[n] = '\0';
    return true;
}

static void handle_powerctl(const char *value, const sigset_t *mask) {
    if (strncmp(value, "reboot", 6) == 0 && (value[6] == '\0' || value[6] == ',')) {
        const char *reason = value[6] == ',' ? value + 7 : "";
        init_log("reboot requested, reason '%s'", reason);
        append_record("reboots", "%s\n", reason);
        // A reboot into recovery brings the daemon up in recovery mode; any
        // other reboot brings up the normal system.
        recovery_mode = strcmp(reason, "recovery") == 0;
        for (size_t i = 0; i < SERVICE_COUNT; ++i)
            restart_service(&services[i], mask);
    } else if (strncmp(value, "shutdown", 8) == 0) {
        init_log("shutdown requested");
        for (size_t i = 0; i < SERVICE_COUNT; ++i)
            stop_service(&services[i]);
    } else {
        init_log("unsupported sys.powerctl request '%s'", value);
    }
}

static void handle_property(const char *name, const sigset_t *mask) {
    char value[PROPERTY_VALUE_MAX];
    if (strcmp(name, "sys.powerctl") == 0) {
        if (take_control(name, value, sizeof(value))) handle_powerctl(value, mask);
        return;
    }
    const bool start = strcmp(name, "ctl.start") == 0;
    const bool stop = strcmp(name, "ctl.stop") == 0;
    const bool restart = strcmp(name, "ctl.restart") == 0;
    if (!(start || stop || restart) || !take_control(name, value, sizeof(value))) return;
    Service *svc = find_service(value);
    if (!svc) {
        init_log("%s: no service '%s'", name, value);
        return;
    }
    init_log("%s %s", name, value);
    if (stop) {
        stop_service(svc);
    } else if (restart) {
        restart_service(svc, mask);
    } else {
        svc->wanted = true;
        if (svc->pid <= 0) start_service(svc, mask);
    }
}

static void read_property_events(int inotify_fd, const sigset_t *mask) {
    alignas(struct inotify_event) char buf[4096];
    for (;;) {
        ssize_t n = read(inotify_fd, buf, sizeof(buf));
        if (n <= 0) return;
        for (ssize_t off = 0; off < n;) {
            const struct inotify_event *ev = (const struct inotify_event *)(buf + off);
            if (ev->len > 0 && ev->name[0] != '.') handle_property(ev->name, mask);
            off += (ssize_t)(sizeof(*ev) + ev->len);
        }
    }
}

// Ends every service: SIGTERM to each process group, SIGKILL to what is
// left after the grace period. Reaps everything it can.
static void shutdown_services(int signal_fd) {
    for (size_t i = 0; i < SERVICE_COUNT; ++i) {
        services[i].wanted = false;
        signal_service(&services[i], SIGTERM);
    }
    const int64_t deadline = now_ms() + STOP_GRACE_MS;
    for (;;) {
        reap_children();
        bool alive = false;
        for (size_t i = 0; i < SERVICE_COUNT; ++i)
            alive = alive || services[i].pid > 0;
        int64_t left = deadline - now_ms();
        if (!alive || left <= 0) break;
        struct pollfd pfd = {.fd = signal_fd, .events = POLLIN, .revents = 0};
        if (poll(&pfd, 1, (int)left) > 0) {
            struct signalfd_siginfo info;
            while (read(signal_fd, &info, sizeof(info)) > 0) {
            }
        }
    }
    for (size_t i = 0; i < SERVICE_COUNT; ++i)
        signal_service(&services[i], SIGKILL);
    for (size_t i = 0; i < SERVICE_COUNT; ++i) {
        Service *svc = &services[i];
        if (svc->pid > 0) {
            int status;
            waitpid(svc->pid, &status, 0);
            read_output(svc);
            drain_lines(svc, true);
            svc->pid = 0;
        }
        if (svc->state != SVC_STOPPED) set_state(svc, SVC_STOPPED);
    }
}

int main(int argc, char **argv) {
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--recovery") == 0) {
            recovery_mode = true;
        } else {
            fprintf(stderr, "usage: zoro_init [--recovery]\n");
            return 2;
        }
    }
    // Nothing the launcher may have left open belongs to the phone.
    close_range(3, ~0U, 0);
    // The platform's init runs with an empty file-creation mask, and its
    // services inherit it.
    umask(0);
    const char *dir = getenv("ZORO_PROPERTY_DIR");
    snprintf(property_dir, sizeof(property_dir), "%s", dir && dir[0] ? dir : "/dev/__properties__");

    sigset_t mask;
    sigset_t original_mask;
    sigemptyset(&mask);
    sigaddset(&mask, SIGCHLD);
    sigaddset(&mask, SIGTERM);
    sigaddset(&mask, SIGINT);
    sigaddset(&mask, SIGHUP);
    sigprocmask(SIG_BLOCK, &mask, &original_mask);
    signal(SIGPIPE, SIG_IGN);
    int signal_fd = signalfd(-1, &mask, SFD_CLOEXEC | SFD_NONBLOCK);
    int inotify_fd = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (signal_fd < 0 || inotify_fd < 0 ||
        inotify_add_watch(inotify_fd, property_dir, IN_MOVED_TO | IN_CREATE | IN_CLOSE_WRITE) < 0) {
        init_log("cannot watch %s: %s", property_dir, strerror(errno));
        return 1;
    }
    // Requests left over from before this boot are void.
    static const char *const controls[] = {"ctl.start", "ctl.stop", "ctl.restart", "sys.powerctl"};
    for (const char *key : controls) {
        char value[PROPERTY_VALUE_MAX];
        take_control(key, value, sizeof(value));
    }
    // From now on control requests are taken: setters queue theirs behind
    // the one pending (platform/properties.cpp).
    char marker[PATH_MAX + 16];
    snprintf(marker, sizeof(marker), "%s/.control", property_dir);
    int marker_fd = open(marker, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (marker_fd >= 0) close(marker_fd);

    for (size_t i = 0; i < SERVICE_COUNT; ++i) {
        Service *svc = &services[i];
        svc->name = SPECS[i].name;
        svc->path = SPECS[i].path;
        svc->socket_name = SPECS[i].socket_name;
        svc->out_read = svc->out_write = -1;
        if (svc->path) {
            int fds[2];
            if (pipe2(fds, O_CLOEXEC) != 0) {
                init_log("pipe: %s", strerror(errno));
                return 1;
            }
            fcntl(fds[0], F_SETFL, O_NONBLOCK);
            svc->out_read = fds[0];
            svc->out_write = fds[1];
        }
    }
    init_log("booting%s", recovery_mode ? " into recovery" : "");
    for (size_t i = 0; i < SERVICE_COUNT; ++i) {
        services[i].wanted = true;
        start_service(&services[i], &original_mask);
    }

    struct pollfd pfds[2 + SERVICE_COUNT];
    for (;;) {
        int64_t now = now_ms();
        int timeout = -1;
        for (size_t i = 0; i < SERVICE_COUNT; ++i) {
            Service *svc = &services[i];
            if (svc->state != SVC_RESTARTING || svc->pid > 0) continue;
            if (svc->restart_at <= now) {
                start_service(svc, &original_mask);
                now = now_ms();
                continue;
            }
            int wait = (int)(svc->restart_at - now);
            if (timeout < 0 || wait < timeout) timeout = wait;
        }
        nfds_t count = 0;
        pfds[count++] = {.fd = signal_fd, .events = POLLIN, .revents = 0};
        pfds[count++] = {.fd = inotify_fd, .events = POLLIN, .revents = 0};
        for (size_t i = 0; i < SERVICE_COUNT; ++i) {
            if (services[i].out_read >= 0)
                pfds[count++] = {.fd = services[i].out_read, .events = POLLIN, .revents = 0};
        }
        if (poll(pfds, count, timeout) < 0 && errno != EINTR) {
            init_log("poll: %s", strerror(errno));
            return 1;
        }
        // Output first, so that a service's last lines come before its exit.
        for (size_t i = 0; i < SERVICE_COUNT; ++i) {
            if (services[i].out_read >= 0) read_output(&services[i]);
        }
        struct signalfd_siginfo info;
        bool terminate = false;
        while (read(signal_fd, &info, sizeof(info)) == (ssize_t)sizeof(info)) {
            if (info.ssi_signo != SIGCHLD) terminate = true;
        }
        reap_children();
        if (terminate) {
            init_log("shutting down");
            unlink(marker);
            shutdown_services(signal_fd);
            init_log("stopped");
            return 0;
        }
        read_property_events(inotify_fd, &original_mask);
    }
}
