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
// time. Usage: bench_streams [--streams N] [--mib N] [--runs N] [--turns N]
// (--turns: runs of each throughput flow, the fastest counting; default 2)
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
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "bench_phone.h"
#include "packet_format.h"
#include "wex_client.h"

namespace {

constexpr int kPacketWaitMs = 10000;
constexpr int kBatch = 32; // streams handled per batch, to keep the link's queues short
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
    if (dir == nullptr) bench_die("cannot read " + path);
    for (dirent *e; (e = readdir(dir)) != nullptr;) {
        if (e->d_name[0] == '.') continue;
        d.count++;
        d.highest = std::max(d.highest, atoi(e->d_name));
    }
    closedir(dir);
    return d;
}

// A "Name:   value kB" field of /proc/PID/status.
long status_kib(pid_t pid, const char *field) {
    std::string status = bench_read_text("/proc/" + std::to_string(pid) + "/status");
    size_t at = status.find(std::string("\n") + field + ":");
    if (at == std::string::npos) bench_die(std::string("no ") + field + " for the daemon");
    return strtol(status.c_str() + at + strlen(field) + 2, nullptr, 10);
}

double ticks_to_ms(uint64_t ticks) {
    return (double)ticks * 1000.0 / (double)sysconf(_SC_CLK_TCK);
}

// ---------------------------------------------------------------------------
// The phone and its connection

struct Phone {
    bench_phone emu;
    wex_conn *conn = nullptr;

    void send(uint32_t command, uint32_t arg0, uint32_t arg1, const void *data = nullptr,
              size_t len = 0) {
        if (wex_send(conn, command, arg0, arg1, data, len) != 0)
            bench_die(std::string("send: ") + strerror(errno));
    }
    void recv(wex_packet *p) {
        int r = wex_recv(conn, p, kPacketWaitMs);
        if (r == 0) bench_die("the phone ended the connection");
        if (r < 0) bench_die(std::string("receive: ") + strerror(errno));
    }
    void open(uint32_t local, const std::string &name) {
        send(A_OPEN, local, 0, name.c_str(), name.size() + 1);
    }
    // Receives the next packet for stream `local`, passing over the others;
    // false once it is the phone's "CLSE" of that stream.
    bool recv_on(uint32_t local, wex_packet *p) {
        do {
            recv(p);
        } while (p->msg.arg1 != local);
        return p->msg.command != A_CLSE;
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
        if (path.size() >= sizeof(address.sun_path)) bench_die("echo path too long: " + path);
        memcpy(address.sun_path, path.c_str(), path.size() + 1);
        unlink(path.c_str());
        if (listener < 0 ||
            bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof(address)) != 0 ||
            listen(listener, 4096) != 0)
            bench_die("echo socket: " + std::string(strerror(errno)));
        poller = epoll_create1(EPOLL_CLOEXEC);
        epoll_event ev = {};
        ev.events = EPOLLIN;
        ev.data.fd = listener;
        if (poller < 0 || epoll_ctl(poller, EPOLL_CTL_ADD, listener, &ev) != 0) bench_die("epoll");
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
                if (r > 0 && write(fd, buf, (size_t)r) == r) continue;
                if (r < 0 && errno == EINTR) continue;
                (void)epoll_ctl(poller, EPOLL_CTL_DEL, fd, nullptr);
                close(fd);
                ended++;
            }
        }
    }

    void finish() {
        stop = true;
        if (thread.joinable()) thread.join();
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
            if (i < 0) continue;
            if (p.msg.command == A_CLSE)
                bench_die("the phone refused " + name + " (stream " + std::to_string(first + i) +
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
            if (i < 0) continue;
            if (p.msg.command == A_OKAY && !acknowledged[(size_t)(i - begin)]) {
                acknowledged[(size_t)(i - begin)] = true;
                waiting--;
            } else if (p.msg.command == A_WRTE) {
                phone->send(A_OKAY, p.msg.arg1, p.msg.arg0);
                std::string &got = echoed[(size_t)i];
                got.append(reinterpret_cast<const char *>(p.data), p.msg.data_length);
                std::string want = message(i);
                if (got.size() > want.size() || want.compare(0, got.size(), got) != 0)
                    bench_die("stream " + std::to_string(first + i) + " echoed something else");
                if (got.size() == want.size()) waiting--;
            } else if (p.msg.command == A_CLSE) {
                bench_die("stream " + std::to_string(first + i) + " closed early");
            }
        }
    }

    Sample open = sample(phone->emu.daemon);

    long ended_before = echo->ended.load();
    for (int begin = 0; begin < count; begin += kBatch) {
        int end = std::min(count, begin + kBatch);
        for (int i = begin; i < end; i++)
            phone->send(A_CLSE, first + (uint32_t)i, remote[(size_t)i]);
        for (int waiting = end - begin; waiting > 0;) {
            phone->recv(&p);
            if (p.msg.command == A_CLSE && index_of(p.msg.arg1, begin, end) >= 0) waiting--;
        }
    }
    // The daemon has closed its ends once the echo server has seen them go.
    for (int i = 0; i < 100 && echo->ended.load() - ended_before < count; i++)
        usleep(100000);
    if (echo->ended.load() - ended_before < count)
        bench_die("the daemon kept " + std::to_string(count - (echo->ended.load() - ended_before)) +
                  " echo connections open after their streams closed");
    return open;
}

bool scale(Phone *phone, const std::string &root, int count) {
    Echo echo;
    echo.start(root + kEchoPhonePath);
    Sample idle = sample(phone->emu.daemon);
    Sample open = open_carry_close(phone, &echo, 1, count);
    Sample after1 = sample(phone->emu.daemon);
    Sample open2 = open_carry_close(phone, &echo, 1 + (uint32_t)count, count);
    Sample after2 = sample(phone->emu.daemon);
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
    if (!high_ok) printf("  NOTE: the daemon's descriptors stayed below 1024\n");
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
        bench_die("pseudo-terminal");
    char slave_name[64];
    if (ptsname_r(*master, slave_name, sizeof(slave_name)) != 0) bench_die("ptsname");
    pid_t pid = fork();
    if (pid == 0) {
        link_bound_pin_thread(0, cpu);
        setsid();
        int slave = open(slave_name, O_RDWR | O_CLOEXEC);
        if (slave < 0) _exit(1);
        dup2(slave, STDIN_FILENO);
        dup2(slave, STDOUT_FILENO);
        dup2(slave, STDERR_FILENO);
        execl("/bin/sh", "/bin/sh", "-c", command, (char *)nullptr);
        _exit(127);
    }
    if (pid < 0) bench_die("fork");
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
    double start = bench_now();
    pid_t pid = start_on_terminal(command.c_str(), cpu, &master);
    static uint8_t buf[MAX_PAYLOAD];
    uint64_t got = 0;
    for (ssize_t n; got < size && (n = read(master, buf, sizeof(buf))) > 0;)
        got += (uint64_t)n;
    double elapsed = bench_now() - start;
    close(master);
    int status;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (have_saved) (void)sched_setaffinity(0, sizeof(saved), &saved);
    if (got != size)
        bench_die("the terminal gave " + std::to_string(got) + " bytes, not " +
                  std::to_string(size));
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
    uint64_t daemon_ticks = bench_cpu_ticks(phone->emu.daemon);
    uint64_t link_ticks = bench_cpu_ticks(phone->emu.link);
    double start = bench_now();
    phone->open(local, service);
    bool closing = false;
    while (phone->recv_on(local, &p)) {
        if (p.msg.command != A_WRTE || closing) continue;
        if (memcmp(p.data, zeros, p.msg.data_length) != 0)
            bench_die(service + " sent something else than zeros");
        f.bytes += p.msg.data_length;
        f.packets++;
        if (p.msg.data_length < MAX_PAYLOAD) f.short_packets++;
        if (endless && f.bytes >= size) {
            f.seconds = bench_now() - start;
            phone->send(A_CLSE, local, p.msg.arg0);
            closing = true;
            continue;
        }
        phone->send(A_OKAY, local, p.msg.arg0);
    }
    if (!closing) f.seconds = bench_now() - start;
    f.daemon_ms = ticks_to_ms(bench_cpu_ticks(phone->emu.daemon) - daemon_ticks);
    f.link_ms = ticks_to_ms(bench_cpu_ticks(phone->emu.link) - link_ticks);
    if (endless ? f.bytes < size : f.bytes != size)
        bench_die(service + " gave " + std::to_string(f.bytes) + " bytes, not " +
                  std::to_string(size));
    return f;
}

void print_flow(const char *what, const Flow &f, double bound, bool goal) {
    double rate = (double)f.bytes / f.seconds;
    double ratio = rate / bound;
    double moved = bench_mib((double)f.bytes);
    printf("    %-16s %12.1f %7.2f %-8s %7.2f %9.2f %9.0f %6ld\n", what, bench_mib(rate), ratio,
           goal ? (ratio >= kGoal ? "met" : "NOT MET") : "", f.daemon_ms / moved, f.link_ms / moved,
           (double)f.bytes / (double)f.packets, f.short_packets);
}

// The faster of two runs of the same flow.
Flow faster(const Flow &a, const Flow &b) {
    if (a.seconds <= 0) return b;
    return (double)b.bytes / b.seconds > (double)a.bytes / a.seconds ? b : a;
}

void throughput(Phone *phone, uint64_t size, int turns) {
    std::string shell = "shell:head -c " + std::to_string(size) + " /dev/zero";
    printf("throughput: \"%s\" read by the host, against one packet in flight\n"
           "            on a second link of the same kind (24 + 4096 bytes, 24-byte "
           "acknowledgement);\n"
           "            \"dev:/dev/zero\" (the same amount) is the stream path without the "
           "pseudo-terminal;\n"
           "            \"terminal alone\" is the pseudo-terminal without the link\n",
           shell.c_str());
    printf("    %-16s %12s %7s %-8s %7s %9s %9s %6s\n", "", "MiB/s", "ratio", "goal", "daemon",
           "link", "bytes", "short");
    printf("    %-16s %12s %7s %-8s %7s %9s %9s %6s\n", "", "", "", "", "ms/MiB", "ms/MiB",
           "/packet", "");
    // The link's process stays beside the host in both settings: left free,
    // where the scheduler puts it swings every figure, the bound's included.
    const link_bound_pinning settings[] = {{"one CPU", 0, 0, 0}, {"two CPUs", 0, 1, 0}};
    uint32_t local = 100000;
    for (const link_bound_pinning &pin : settings) {
        // The bound is taken before and after each turn of the streams, and
        // the fastest run of each counts: other work on the machine slows a
        // run, never speeds it up.
        double bound = bench_phone_bound(&phone->emu, &pin);
        Flow f, raw;
        double terminal = 0;
        for (int turn = 0; turn < turns; turn++) {
            bench_phone_pin(&phone->emu, &pin);
            f = faster(f, read_stream(phone, local++, shell, size, false));
            raw = faster(raw, read_stream(phone, local++, "dev:/dev/zero", size, true));
            terminal = std::max(terminal,
                                terminal_alone(shell.substr(strlen("shell:")), size, pin.device));
            bound = std::max(bound, bench_phone_bound(&phone->emu, &pin));
        }
        std::string link_cpu = pin.link < 0 ? "any" : std::to_string(pin.link);
        printf("  %s (host on CPU %d, daemon on CPU %d, link on CPU %s): bound %.1f MiB/s\n",
               pin.name, pin.host, pin.device, link_cpu.c_str(), bench_mib(bound));
        print_flow("shell", f, bound, true);
        print_flow("dev:/dev/zero", raw, bound, false);
        printf("    %-16s %12.1f %7.2f   (the same command on a pseudo-terminal here, no link)\n",
               "terminal alone", bench_mib(terminal), terminal / bound);
        fflush(stdout);
    }
    bench_phone_pin(&phone->emu, nullptr);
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
    double start = bench_now();
    int master = -1;
    pid_t pid = start_on_terminal("true", -1, &master);
    int status;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    close(master);
    return bench_now() - start;
}

void latency(Phone *phone, int runs) {
    static wex_packet p;
    std::vector<double> times, reference;
    uint32_t local = 200000;
    for (int i = 0; i < runs; i++, local++) {
        double start = bench_now();
        phone->open(local, "shell:true");
        while (phone->recv_on(local, &p)) {
            if (p.msg.command == A_WRTE) phone->send(A_OKAY, local, p.msg.arg0);
        }
        times.push_back(bench_now() - start);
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

} // namespace

int main(int argc, char **argv) {
    int streams = 2000, runs = 50, turns = 2;
    uint64_t size_mib = 256;
    for (int i = 1; i < argc; i++) {
        bool has_value = i + 1 < argc;
        if (strcmp(argv[i], "--streams") == 0 && has_value)
            streams = atoi(argv[++i]);
        else if (strcmp(argv[i], "--mib") == 0 && has_value)
            size_mib = strtoull(argv[++i], nullptr, 10);
        else if (strcmp(argv[i], "--runs") == 0 && has_value)
            runs = atoi(argv[++i]);
        else if (strcmp(argv[i], "--turns") == 0 && has_value)
            turns = atoi(argv[++i]);
        else {
            fprintf(stderr,
                    "usage: bench_streams [--streams N] [--mib N] [--runs N] [--turns N]\n");
            return 2;
        }
    }
    if (streams < 1 || runs < 1 || turns < 1 || size_mib < 1) {
        fprintf(stderr, "bench_streams: counts must be positive\n");
        return 2;
    }
    if (geteuid() != 0) bench_die("needs root: the emulated phone uses namespaces");
    if (std::thread::hardware_concurrency() < 2) bench_die("needs two CPUs");
    double begun = bench_now();

    signal(SIGPIPE, SIG_IGN);
    bench_phone_catch_signals(kRunLimitSeconds);

    // The phone inherits this limit: the daemon needs a descriptor per
    // stream, and the echo server one per connection.
    rlimit files;
    if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        (void)setrlimit(RLIMIT_NOFILE, &files);
    }
    if (getrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_cur < (rlim_t)streams + 256)
        bench_die("the descriptor limit is too low for " + std::to_string(streams) + " streams");

    Phone phone;
    bench_phone_make_dir(&phone.emu);
    bench_phone_start(&phone.emu, {});
    phone.conn = bench_phone_connect(&phone.emu, kPacketWaitMs);

    printf("streams over the emulated USB link (%s)\n\n", ZORO_BUILD_DIR);
    fflush(stdout);
    bool clean = scale(&phone, phone.emu.state + "/root", streams);
    throughput(&phone, size_mib << 20, turns);
    latency(&phone, runs);

    wex_close(phone.conn);
    bench_phone_stop();
    printf("%s(%.0f s)\n", clean ? "" : "LEAKS FOUND, see above ", bench_now() - begun);
    return 0;
}
