// Streams on an emulated phone over its USB link:
//
// - scale: 2000 streams open at once on one connection, each carrying a few
//   bytes both ways, then closed; twice. The daemon's descriptors (their
//   count and the highest number) and VmRSS idle, with the streams open, and
//   after each round show leaks and the memory an open stream costs. The
//   streams go to "localfilesystem:" and an echo server of this program whose
//   socket lies in the phone's /tmp: that costs the daemon one descriptor and
//   no process or thread per stream, as forwarding to a local socket does, so
//   what is measured is the stream itself; "shell:cat" would add a process,
//   a terminal and a waiting thread per stream.
// - throughput: a shell command writes 256 MiB to its standard output and
//   this program reads it as the host, against the one-packet-in-flight bound
//   of the same kind of link (link_bound.h), with the bound's ends, this
//   program and the daemon pinned alike in two settings. A "dev:/dev/zero"
//   stream shows the daemon's path without the pseudo-terminal, and the same
//   command on a pseudo-terminal here shows the terminal without the link.
// - latency: from the "OPEN" of "shell:true" to its "CLSE", against starting
//   the same shell on a pseudo-terminal here and waiting for it.
//
// Needs root (the emulated phone uses namespaces). Its files live in a
// temporary directory under /var/tmp that is removed at the end, and the
// phone is stopped, also when a step fails or the whole run overstays its
// time. Usage: bench_streams [--streams N] [--mib N] [--runs N]
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "link_bound.h"
#include "packet_format.h"
#include "wex_client.h"

namespace {

constexpr int kPacketWaitMs = 10000;
constexpr int kBatch = 32; // streams handled per batch, to keep the link's queues short
constexpr double kBoundSeconds = 1.5;
constexpr unsigned kRunLimitSeconds = 170;
constexpr double kGoal = 0.75;
constexpr long kLeakNoiseKiB = 64;
#ifdef __SANITIZE_ADDRESS__
// The daemon of this build holds freed memory in the sanitizer's quarantine,
// so its VmRSS only grows.
constexpr bool kMemoryMeaningful = false;
#else
constexpr bool kMemoryMeaningful = true;
#endif
const char kEchoPhonePath[] = "/tmp/bench_echo";
const std::string kEmu = ZORO_SOURCE_DIR "/emulator/zoro-emu";

double now_seconds() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec * 1e-9;
}

// ---------------------------------------------------------------------------
// Cleaning up: the phone's stop and the directory's removal are prepared as
// plain argument vectors, so that a signal handler can run them too.

char g_stop_argv0[512], g_stop_argv2[512], g_dir[512];
bool g_started;
pid_t g_main_pid; // children forked from here must not clean up

void run_quietly(char *const argv[]) {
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

void clean_up() {
    if (getpid() != g_main_pid)
        return;
    if (g_started) {
        char stop[] = "stop";
        char *argv[] = {g_stop_argv0, stop, g_stop_argv2, nullptr};
        run_quietly(argv);
        g_started = false;
    }
    if (g_dir[0] != 0) {
        char rm[] = "/bin/rm", rf[] = "-rf";
        char *argv[] = {rm, rf, g_dir, nullptr};
        run_quietly(argv);
        g_dir[0] = 0;
    }
}

void on_fatal_signal(int sig) {
    const char *what = sig == SIGALRM ? "bench_streams: out of time, stopping\n"
                                      : "bench_streams: interrupted, stopping\n";
    (void)!write(STDERR_FILENO, what, strlen(what));
    clean_up();
    _exit(1);
}

[[noreturn]] void die(const std::string &what) {
    fprintf(stderr, "bench_streams: %s\n", what.c_str());
    clean_up();
    exit(1);
}

// Runs a command; returns its exit status and standard output.
int run(const std::vector<std::string> &argv, std::string *out = nullptr) {
    int pipefd[2];
    if (pipe2(pipefd, O_CLOEXEC) != 0)
        die("pipe");
    pid_t pid = fork();
    if (pid < 0)
        die("fork");
    if (pid == 0) {
        dup2(pipefd[1], STDOUT_FILENO);
        std::vector<char *> args;
        for (const std::string &a : argv)
            args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        _exit(127);
    }
    close(pipefd[1]);
    std::string text;
    char buf[4096];
    for (ssize_t n; (n = read(pipefd[0], buf, sizeof(buf))) > 0;)
        text.append(buf, (size_t)n);
    close(pipefd[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    while (!text.empty() && text.back() == '\n')
        text.pop_back();
    if (out != nullptr)
        *out = text;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

std::string read_text(const std::string &path) {
    std::string out;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return out;
    char buf[4096];
    for (ssize_t n; (n = read(fd, buf, sizeof(buf))) > 0;)
        out.append(buf, (size_t)n);
    close(fd);
    return out;
}

// ---------------------------------------------------------------------------
// What /proc tells about a process

struct Descriptors {
    int count = 0;
    int highest = -1;
};

Descriptors descriptors_of(pid_t pid) {
    Descriptors d;
    std::string path = "/proc/" + std::to_string(pid) + "/fd";
    DIR *dir = opendir(path.c_str());
    if (dir == nullptr)
        die("cannot read " + path);
    for (dirent *e; (e = readdir(dir)) != nullptr;) {
        if (e->d_name[0] == '.')
            continue;
        d.count++;
        d.highest = std::max(d.highest, atoi(e->d_name));
    }
    closedir(dir);
    return d;
}

// A "Name:   value kB" field of /proc/PID/status.
long status_kib(pid_t pid, const char *field) {
    std::string status = read_text("/proc/" + std::to_string(pid) + "/status");
    size_t at = status.find(std::string("\n") + field + ":");
    if (at == std::string::npos)
        die(std::string("no ") + field + " for the daemon");
    return strtol(status.c_str() + at + strlen(field) + 2, nullptr, 10);
}

// User and system time of all threads of a process, in clock ticks.
uint64_t cpu_ticks(pid_t pid) {
    std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
    size_t close_paren = stat.rfind(')');
    if (close_paren == std::string::npos)
        return 0;
    // After the command: the state is field 3; utime and stime are 14 and 15.
    const char *p = stat.c_str() + close_paren + 2;
    uint64_t utime = 0, stime = 0;
    for (int field = 3; field <= 15 && *p != 0; field++) {
        if (field == 14)
            utime = strtoull(p, nullptr, 10);
        if (field == 15)
            stime = strtoull(p, nullptr, 10);
        const char *space = strchr(p, ' ');
        if (space == nullptr)
            break;
        p = space + 1;
    }
    return utime + stime;
}

double ticks_to_ms(uint64_t ticks) {
    return (double)ticks * 1000.0 / (double)sysconf(_SC_CLK_TCK);
}

// ---------------------------------------------------------------------------
// The phone and its connection

struct Phone {
    std::string state;
    pid_t daemon = -1;
    pid_t link = -1;
    wex_conn *conn = nullptr;

    std::string info(const std::string &key) const {
        std::string out;
        if (run({kEmu, "info", state, key}, &out) != 0)
            die("zoro-emu info " + key);
        return out;
    }
    void connect() {
        std::string usb = info("usb"), key = info("identity_key");
        wex_target target = {usb.c_str(), key.c_str(), kPacketWaitMs};
        char err[512];
        conn = wex_connect(&target, err, sizeof(err));
        if (conn == nullptr)
            die(err);
        daemon = (pid_t)atoi(info("pid").c_str());
        link = (pid_t)atoi(read_text(state + "/run/usblink.pid").c_str());
        if (daemon <= 0)
            die("the daemon does not run");
    }

    void send(uint32_t command, uint32_t arg0, uint32_t arg1, const void *data = nullptr,
              size_t len = 0) {
        if (wex_send(conn, command, arg0, arg1, data, len) != 0)
            die(std::string("send: ") + strerror(errno));
    }
    void recv(wex_packet *p) {
        int r = wex_recv(conn, p, kPacketWaitMs);
        if (r == 0)
            die("the phone ended the connection");
        if (r < 0)
            die(std::string("receive: ") + strerror(errno));
    }
    void open(uint32_t local, const std::string &name) {
        send(A_OPEN, local, 0, name.c_str(), name.size() + 1);
    }
};

// ---------------------------------------------------------------------------
// Scale: many streams to an echo socket on the phone

// A local-domain echo server on a thread of its own, listening where the
// phone's "/tmp/bench_echo" is; it counts the connections it has seen end.
struct Echo {
    int listener = -1;
    int poller = -1;
    std::atomic<bool> stop{false};
    std::atomic<long> accepted{0};
    std::atomic<long> ended{0};
    std::thread thread;

    void start(const std::string &path) {
        listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_un address = {};
        address.sun_family = AF_UNIX;
        if (path.size() >= sizeof(address.sun_path))
            die("echo path too long: " + path);
        memcpy(address.sun_path, path.c_str(), path.size() + 1);
        unlink(path.c_str());
        if (listener < 0 ||
            bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof(address)) != 0 ||
            listen(listener, 4096) != 0)
            die("echo socket: " + std::string(strerror(errno)));
        poller = epoll_create1(EPOLL_CLOEXEC);
        epoll_event ev = {};
        ev.events = EPOLLIN;
        ev.data.fd = listener;
        if (poller < 0 || epoll_ctl(poller, EPOLL_CTL_ADD, listener, &ev) != 0)
            die("epoll");
        thread = std::thread([this] { serve(); });
    }

    void serve() {
        epoll_event events[64];
        char buf[MAX_PAYLOAD];
        while (!stop.load()) {
            int n = epoll_wait(poller, events, 64, 100);
            for (int i = 0; i < n; i++) {
                int fd = events[i].data.fd;
                if (fd == listener) {
                    for (int c; (c = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) {
                        epoll_event ev = {};
                        ev.events = EPOLLIN;
                        ev.data.fd = c;
                        (void)epoll_ctl(poller, EPOLL_CTL_ADD, c, &ev);
                        accepted++;
                    }
                    continue;
                }
                ssize_t r = read(fd, buf, sizeof(buf));
                if (r > 0 && write(fd, buf, (size_t)r) == r)
                    continue;
                if (r < 0 && errno == EINTR)
                    continue;
                (void)epoll_ctl(poller, EPOLL_CTL_DEL, fd, nullptr);
                close(fd);
                ended++;
            }
        }
    }

    void finish() {
        stop = true;
        if (thread.joinable())
            thread.join();
        close(poller);
        close(listener);
    }
};

struct Sample {
    Descriptors fds;
    long rss_kib = 0;
};

Sample sample(pid_t daemon) {
    // Lets the daemon finish what the last packets started.
    usleep(200000);
    return {descriptors_of(daemon), status_kib(daemon, "VmRSS")};
}

// Opens `count` streams to the echo socket, sends a few bytes on each and
// waits for them to come back, takes a sample with all open, then closes
// them all. Stream ids start at `first`.
Sample open_carry_close(Phone *phone, Echo *echo, uint32_t first, int count) {
    std::vector<uint32_t> remote((size_t)count, 0);
    std::vector<std::string> echoed((size_t)count);
    static wex_packet p;
    std::string name = std::string("localfilesystem:") + kEchoPhonePath;
    auto index_of = [&](uint32_t local, int begin, int end) {
        int i = (int)(local - first);
        return (local >= first && i >= begin && i < end) ? i : -1;
    };
    auto message = [&](int i) { return "ping " + std::to_string(first + (uint32_t)i) + "\n"; };

    for (int begin = 0; begin < count; begin += kBatch) {
        int end = std::min(count, begin + kBatch);
        for (int i = begin; i < end; i++)
            phone->open(first + (uint32_t)i, name);
        for (int waiting = end - begin; waiting > 0;) {
            phone->recv(&p);
            int i = index_of(p.msg.arg1, begin, end);
            if (i < 0)
                continue;
            if (p.msg.command == A_CLSE)
                die("the phone refused " + name + " (stream " + std::to_string(first + i) +
                    ")");
            if (p.msg.command == A_OKAY && remote[(size_t)i] == 0) {
                remote[(size_t)i] = p.msg.arg0;
                waiting--;
            }
        }
    }

    for (int begin = 0; begin < count; begin += kBatch) {
        int end = std::min(count, begin + kBatch);
        std::vector<bool> acknowledged((size_t)(end - begin), false);
        for (int i = begin; i < end; i++) {
            std::string m = message(i);
            phone->send(A_WRTE, first + (uint32_t)i, remote[(size_t)i], m.data(), m.size());
        }
        // Each stream owes an "OKAY" for the bytes sent and their echo.
        for (int waiting = 2 * (end - begin); waiting > 0;) {
            phone->recv(&p);
            int i = index_of(p.msg.arg1, begin, end);
            if (i < 0)
                continue;
            if (p.msg.command == A_OKAY && !acknowledged[(size_t)(i - begin)]) {
                acknowledged[(size_t)(i - begin)] = true;
                waiting--;
            } else if (p.msg.command == A_WRTE) {
                phone->send(A_OKAY, p.msg.arg1, p.msg.arg0);
                std::string &got = echoed[(size_t)i];
                got.append(reinterpret_cast<const char *>(p.data), p.msg.data_length);
                std::string want = message(i);
                if (got.size() > want.size() || want.compare(0, got.size(), got) != 0)
                    die("stream " + std::to_string(first + i) + " echoed something else");
                if (got.size() == want.size())
                    waiting--;
            } else if (p.msg.command == A_CLSE) {
                die("stream " + std::to_string(first + i) + " closed early");
            }
        }
    }

    Sample open = sample(phone->daemon);

    long ended_before = echo->ended.load();
    for (int begin = 0; begin < count; begin += kBatch) {
        int end = std::min(count, begin + kBatch);
        for (int i = begin; i < end; i++)
            phone->send(A_CLSE, first + (uint32_t)i, remote[(size_t)i]);
        for (int waiting = end - begin; waiting > 0;) {
            phone->recv(&p);
            if (p.msg.command == A_CLSE && index_of(p.msg.arg1, begin, end) >= 0)
                waiting--;
        }
    }
    // The daemon has closed its ends once the echo server has seen them go.
    for (int i = 0; i < 100 && echo->ended.load() - ended_before < count; i++)
        usleep(100000);
    if (echo->ended.load() - ended_before < count)
        die("the daemon kept " + std::to_string(count - (echo->ended.load() - ended_before)) +
            " echo connections open after their streams closed");
    return open;
}

bool scale(Phone *phone, const std::string &root, int count) {
    Echo echo;
    echo.start(root + kEchoPhonePath);
    Sample idle = sample(phone->daemon);
    Sample open = open_carry_close(phone, &echo, 1, count);
    Sample after1 = sample(phone->daemon);
    Sample open2 = open_carry_close(phone, &echo, 1 + (uint32_t)count, count);
    Sample after2 = sample(phone->daemon);
    echo.finish();
    unlink((root + kEchoPhonePath).c_str());

    printf("scale: %d streams at once on one connection, \"localfilesystem:%s\" to an echo "
           "socket,\n       a few bytes each way on every stream, then all closed; two rounds\n",
           count, kEchoPhonePath);
    printf("  %-30s %12s %12s %12s\n", "daemon", "descriptors", "highest fd", "VmRSS KiB");
    auto row = [](const char *what, const Sample &s) {
        printf("  %-30s %12d %12d %12ld\n", what, s.fds.count, s.fds.highest, s.rss_kib);
    };
    row("idle, host connected", idle);
    row("round 1, all open", open);
    row("round 1, all closed", after1);
    row("round 2, all open", open2);
    row("round 2, all closed", after2);

    double per_stream = (double)(open.rss_kib - idle.rss_kib) * 1024.0 / count;
    if (kMemoryMeaningful)
        printf("  memory per open stream: %.0f bytes (VmRSS all open minus idle, / %d), "
               "%.0f%% of one packet buffer (%d + %d bytes)\n",
               per_stream, count, 100.0 * per_stream / (MAX_PAYLOAD + PACKET_HEADER_SIZE),
               MAX_PAYLOAD, PACKET_HEADER_SIZE);
    printf("  descriptors per open stream: %.2f\n",
           (double)(open.fds.count - idle.fds.count) / count);
    bool fds_ok = after1.fds.count == idle.fds.count && after2.fds.count == idle.fds.count;
    long growth = after2.rss_kib - after1.rss_kib;
    bool rss_ok = growth <= kLeakNoiseKiB || !kMemoryMeaningful;
    bool high_ok = open.fds.highest > 1023 && open2.fds.highest > 1023;
    printf("  descriptor leak: %s (%+d, %+d after the rounds)\n", fds_ok ? "none" : "LEAK",
           after1.fds.count - idle.fds.count, after2.fds.count - idle.fds.count);
    if (kMemoryMeaningful)
        printf("  memory growth in round 2: %+ld KiB (%s: at most %ld KiB is noise; round 1 "
               "leaves %+ld KiB the allocator keeps)\n",
               growth, rss_ok ? "none" : "GROWS", kLeakNoiseKiB, after1.rss_kib - idle.rss_kib);
    else
        printf("  memory figures mean nothing in this build: the sanitizer keeps freed memory\n");
    if (!high_ok)
        printf("  NOTE: the daemon's descriptors stayed below 1024\n");
    printf("\n");
    fflush(stdout);
    return fds_ok && rss_ok;
}

// ---------------------------------------------------------------------------
// Pseudo-terminals here, as references

// Starts "sh -c COMMAND" on a new pseudo-terminal, as the daemon's shell
// service does, pinned to `cpu` (-1: any). Returns its pid; `*master` gets
// the terminal's master.
pid_t start_on_terminal(const char *command, int cpu, int *master) {
    *master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (*master < 0 || grantpt(*master) != 0 || unlockpt(*master) != 0)
        die("pseudo-terminal");
    char slave_name[64];
    if (ptsname_r(*master, slave_name, sizeof(slave_name)) != 0)
        die("ptsname");
    pid_t pid = fork();
    if (pid == 0) {
        link_bound_pin_thread(0, cpu);
        setsid();
        int slave = open(slave_name, O_RDWR | O_CLOEXEC);
        if (slave < 0)
            _exit(1);
        dup2(slave, STDIN_FILENO);
        dup2(slave, STDOUT_FILENO);
        dup2(slave, STDERR_FILENO);
        execl("/bin/sh", "/bin/sh", "-c", command, (char *)nullptr);
        _exit(127);
    }
    if (pid < 0)
        die("fork");
    return pid;
}

// Bytes per second that the shell's command gives through a pseudo-terminal
// here, read 4096 bytes at a time like the daemon reads it, with reader and
// writer on `cpu`: what a shell stream could reach with a link and a daemon
// that cost nothing.
double terminal_alone(const std::string &command, uint64_t size, int cpu) {
    cpu_set_t saved;
    bool have_saved = sched_getaffinity(0, sizeof(saved), &saved) == 0;
    link_bound_pin_thread(0, cpu);
    int master = -1;
    double start = now_seconds();
    pid_t pid = start_on_terminal(command.c_str(), cpu, &master);
    static uint8_t buf[MAX_PAYLOAD];
    uint64_t got = 0;
    for (ssize_t n; got < size && (n = read(master, buf, sizeof(buf))) > 0;)
        got += (uint64_t)n;
    double elapsed = now_seconds() - start;
    close(master);
    int status;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (have_saved)
        (void)sched_setaffinity(0, sizeof(saved), &saved);
    if (got != size)
        die("the terminal gave " + std::to_string(got) + " bytes, not " + std::to_string(size));
    return (double)size / elapsed;
}

// ---------------------------------------------------------------------------
// Throughput: a shell's standard output through the stream

struct Flow {
    uint64_t bytes = 0;
    long packets = 0;
    long short_packets = 0; // fewer than MAX_PAYLOAD bytes
    double seconds = 0;
    double daemon_ms = 0;
    double link_ms = 0;
};

// Opens `service` on stream `local` and reads what it sends, acknowledging
// each packet at once, until it has closed the stream or, when `endless`,
// until `size` bytes have come (then the host closes it). Everything must be
// zeros.
Flow read_stream(Phone *phone, uint32_t local, const std::string &service, uint64_t size,
                 bool endless) {
    static wex_packet p;
    static const uint8_t zeros[MAX_PAYLOAD] = {};
    Flow f;
    uint64_t daemon_ticks = cpu_ticks(phone->daemon), link_ticks = cpu_ticks(phone->link);
    double start = now_seconds();
    phone->open(local, service);
    bool closing = false;
    for (;;) {
        phone->recv(&p);
        if (p.msg.arg1 != local)
            continue;
        if (p.msg.command == A_CLSE)
            break;
        if (p.msg.command != A_WRTE || closing)
            continue;
        if (memcmp(p.data, zeros, p.msg.data_length) != 0)
            die(service + " sent something else than zeros");
        f.bytes += p.msg.data_length;
        f.packets++;
        if (p.msg.data_length < MAX_PAYLOAD)
            f.short_packets++;
        if (endless && f.bytes >= size) {
            f.seconds = now_seconds() - start;
            phone->send(A_CLSE, local, p.msg.arg0);
            closing = true;
            continue;
        }
        phone->send(A_OKAY, local, p.msg.arg0);
    }
    if (!closing)
        f.seconds = now_seconds() - start;
    f.daemon_ms = ticks_to_ms(cpu_ticks(phone->daemon) - daemon_ticks);
    f.link_ms = ticks_to_ms(cpu_ticks(phone->link) - link_ticks);
    if (endless ? f.bytes < size : f.bytes != size)
        die(service + " gave " + std::to_string(f.bytes) + " bytes, not " + std::to_string(size));
    return f;
}

double mib(double bytes) {
    return bytes / (1 << 20);
}

void print_flow(const char *what, const Flow &f, double bound, bool goal) {
    double rate = (double)f.bytes / f.seconds;
    double ratio = rate / bound;
    double moved = mib((double)f.bytes);
    printf("    %-16s %12.1f %7.2f %-8s %7.2f %9.2f %9.0f %6ld\n", what, mib(rate), ratio,
           goal ? (ratio >= kGoal ? "met" : "NOT MET") : "", f.daemon_ms / moved,
           f.link_ms / moved, (double)f.bytes / (double)f.packets, f.short_packets);
}

void throughput(Phone *phone, const std::string &dir, uint64_t size) {
    std::string shell = "shell:head -c " + std::to_string(size) + " /dev/zero";
    printf("throughput: \"%s\" read by the host, against one packet in flight\n"
           "            on a second link of the same kind (24 + 4096 bytes, 24-byte "
           "acknowledgement);\n"
           "            \"dev:/dev/zero\" (the same amount) is the stream path without the "
           "pseudo-terminal;\n"
           "            \"terminal alone\" is the pseudo-terminal without the link\n",
           shell.c_str());
    printf("    %-16s %12s %7s %-8s %7s %9s %9s %6s\n", "", "MiB/s", "ratio", "goal",
           "daemon", "link", "bytes", "short");
    printf("    %-16s %12s %7s %-8s %7s %9s %9s %6s\n", "", "", "", "", "ms/MiB", "ms/MiB",
           "/packet", "");
    const link_bound_pinning settings[] = {{"one CPU", 0, 0, 0}, {"two CPUs", 0, 1, -1}};
    uint32_t local = 100000;
    for (const link_bound_pinning &pin : settings) {
        char err[512];
        // The bound is taken before and after the streams and its better run
        // counts: other work on the machine slows a run, never speeds it up.
        double bound = link_bound_measure(ZORO_USBLINK, dir.c_str(), &pin, kBoundSeconds, err,
                                          sizeof(err));
        if (bound < 0)
            die(err);
        link_bound_pin_thread(0, pin.host);
        link_bound_pin_process(phone->daemon, pin.device);
        link_bound_pin_process(phone->link, pin.link);
        Flow f = read_stream(phone, local++, shell, size, false);
        Flow raw = read_stream(phone, local++, "dev:/dev/zero", size, true);
        double terminal = terminal_alone(shell.substr(strlen("shell:")), size, pin.device);
        double again = link_bound_measure(ZORO_USBLINK, dir.c_str(), &pin, kBoundSeconds, err,
                                          sizeof(err));
        if (again < 0)
            die(err);
        bound = std::max(bound, again);
        std::string link_cpu = pin.link < 0 ? "any" : std::to_string(pin.link);
        printf("  %s (host on CPU %d, daemon on CPU %d, link on CPU %s): bound %.1f MiB/s\n",
               pin.name, pin.host, pin.device, link_cpu.c_str(), mib(bound));
        print_flow("shell", f, bound, true);
        print_flow("dev:/dev/zero", raw, bound, false);
        printf("    %-16s %12.1f %7.2f   (the same command on a pseudo-terminal here, no link)\n",
               "terminal alone", mib(terminal), terminal / bound);
        fflush(stdout);
    }
    link_bound_pin_thread(0, -1);
    link_bound_pin_process(phone->daemon, -1);
    link_bound_pin_process(phone->link, -1);
    printf("  goal: the shell's ratio at least %.2f; CPU time per MiB moved from "
           "/proc/PID/stat\n\n",
           kGoal);
}

// ---------------------------------------------------------------------------
// Latency of a whole shell stream

double percentile(std::vector<double> v, double q) {
    std::sort(v.begin(), v.end());
    size_t i = (size_t)(q * (double)(v.size() - 1) + 0.5);
    return v[std::min(i, v.size() - 1)];
}

// What the daemon does at the least for "shell:true" without the link:
// start the shell on a new pseudo-terminal and wait for it.
double spawn_on_terminal() {
    double start = now_seconds();
    int master = -1;
    pid_t pid = start_on_terminal("true", -1, &master);
    int status;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    close(master);
    return now_seconds() - start;
}

void latency(Phone *phone, int runs) {
    static wex_packet p;
    std::vector<double> times, reference;
    uint32_t local = 200000;
    for (int i = 0; i < runs; i++, local++) {
        double start = now_seconds();
        phone->open(local, "shell:true");
        for (;;) {
            phone->recv(&p);
            if (p.msg.arg1 != local)
                continue;
            if (p.msg.command == A_CLSE)
                break;
            if (p.msg.command == A_WRTE)
                phone->send(A_OKAY, local, p.msg.arg0);
        }
        times.push_back(now_seconds() - start);
        reference.push_back(spawn_on_terminal());
    }
    double median = percentile(times, 0.5), p90 = percentile(times, 0.9);
    double ref_median = percentile(reference, 0.5), ref_p90 = percentile(reference, 0.9);
    printf("latency: \"OPEN\" of \"shell:true\" to its \"CLSE\", %d runs\n", runs);
    printf("  %-48s %9s %9s\n", "", "median", "p90");
    printf("  %-48s %6.2f ms %6.2f ms\n", "over the link", median * 1e3, p90 * 1e3);
    printf("  %-48s %6.2f ms %6.2f ms\n", "sh -c true on a new pseudo-terminal, here",
           ref_median * 1e3, ref_p90 * 1e3);
    printf("  %-48s %9.2f %9.2f\n\n", "ratio", median / ref_median, p90 / ref_p90);
    fflush(stdout);
}

void copy_to(char *out, size_t cap, const std::string &text) {
    if (text.size() >= cap)
        die("path too long: " + text);
    memcpy(out, text.c_str(), text.size() + 1);
}

} // namespace

int main(int argc, char **argv) {
    int streams = 2000, runs = 50;
    uint64_t size_mib = 256;
    for (int i = 1; i < argc; i++) {
        bool has_value = i + 1 < argc;
        if (strcmp(argv[i], "--streams") == 0 && has_value)
            streams = atoi(argv[++i]);
        else if (strcmp(argv[i], "--mib") == 0 && has_value)
            size_mib = strtoull(argv[++i], nullptr, 10);
        else if (strcmp(argv[i], "--runs") == 0 && has_value)
            runs = atoi(argv[++i]);
        else {
            fprintf(stderr, "usage: bench_streams [--streams N] [--mib N] [--runs N]\n");
            return 2;
        }
    }
    if (streams < 1 || runs < 1 || size_mib < 1) {
        fprintf(stderr, "bench_streams: counts must be positive\n");
        return 2;
    }
    if (geteuid() != 0)
        die("needs root: the emulated phone uses namespaces");
    if (std::thread::hardware_concurrency() < 2)
        die("needs two CPUs");
    double begun = now_seconds();
    g_main_pid = getpid();

    signal(SIGPIPE, SIG_IGN);
    struct sigaction sa = {};
    sa.sa_handler = on_fatal_signal;
    sigaction(SIGALRM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    alarm(kRunLimitSeconds);

    // The phone inherits this limit: the daemon needs a descriptor per
    // stream, and the echo server one per connection.
    rlimit files;
    if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        (void)setrlimit(RLIMIT_NOFILE, &files);
    }
    if (getrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_cur < (rlim_t)streams + 256)
        die("the descriptor limit is too low for " + std::to_string(streams) + " streams");

    char dir_template[] = "/var/tmp/bench_streams.XXXXXX";
    if (mkdtemp(dir_template) == nullptr)
        die("mkdtemp");
    std::string dir = dir_template;
    copy_to(g_dir, sizeof(g_dir), dir);
    setenv("ZORO_BUILD_DIR", ZORO_BUILD_DIR, 1);
    setenv("ZORO_EMU_OWNER", std::to_string(getpid()).c_str(), 1);

    Phone phone;
    phone.state = dir + "/phone";
    copy_to(g_stop_argv0, sizeof(g_stop_argv0), kEmu);
    copy_to(g_stop_argv2, sizeof(g_stop_argv2), phone.state);
    g_started = true;
    if (run({kEmu, "start", phone.state}) != 0)
        die("zoro-emu start");
    phone.connect();

    printf("streams over the emulated USB link (%s)\n\n", ZORO_BUILD_DIR);
    fflush(stdout);
    bool clean = scale(&phone, phone.state + "/root", streams);
    throughput(&phone, dir, size_mib << 20);
    latency(&phone, runs);

    wex_close(phone.conn);
    clean_up();
    printf("%s(%.0f s)\n", clean ? "" : "LEAKS FOUND, see above ", now_seconds() - begun);
    return 0;
}
