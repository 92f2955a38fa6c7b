// Speed of file sync on an emulated phone over its USB link, each figure a
// ratio to a limit measured in the same run:
//
// - through the stream (no data port): push and pull of one file against the
//   one-packet-in-flight bound of the same kind of link: a host end that sends
//   a 24-byte header and a 4096-byte payload as two transfers and waits for a
//   24-byte acknowledgement from a device end that does nothing else. The
//   bound's ends, the host (this program) and the daemon are pinned alike, in
//   two settings: all on one CPU, and host and device on different CPUs.
// - through the data port: push and pull of the same file against moving it
//   through a local socket outside the daemon (sendfile into the socket, a
//   receiver writing it to a file), with a plain copy_file_range for
//   reference.
//
// Also the daemon's CPU time per MiB moved, from /proc/PID/stat.
//
// Needs root (the emulated phone uses namespaces). Files live in a temporary
// directory that is removed at the end; the phone is stopped. Usage:
//   bench_sync [--mib N] [--stream-mib N]
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "packet_format.h"
#include "usb_gadget.h"
#include "usb_link.h"
#include "wex_client.h"
#include "wex_sync.h"

namespace {

constexpr double kBoundSeconds = 1.5;
constexpr int kTimeoutMs = 60000;
const char kPhoneFile[] = "/data/local/tmp/bench_sync";

pid_t g_owner = -1; // the benchmark's own process, not a forked helper

double now_seconds() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec * 1e-9;
}

// The run's temporary directory, removed (and its phone stopped) on the way
// out, whichever way that is.
std::string g_dir;

void clean_up();

[[noreturn]] void die(const std::string &what) {
    fflush(stdout);
    fprintf(stderr, "bench_sync: %s\n", what.c_str());
    if (getpid() == g_owner) clean_up();
    _exit(1);
}

// Runs a command; returns its exit status and standard output.
int run(const std::vector<std::string> &argv, std::string *out = nullptr) {
    int pipefd[2];
    if (pipe2(pipefd, O_CLOEXEC) != 0) die("pipe");
    pid_t pid = fork();
    if (pid < 0) die("fork");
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
    if (out != nullptr) *out = text;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

const std::string kEmu = ZORO_SOURCE_DIR "/emulator/zoro-emu";

std::string info(const std::string &state, const std::string &key) {
    std::string out;
    if (run({kEmu, "info", state, key}, &out) != 0) die("zoro-emu info " + key);
    return out;
}

// ---------------------------------------------------------------------------
// CPUs

void set_affinity(pid_t tid, int cpu) {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (cpu < 0) {
        for (int i = 0; i < CPU_SETSIZE; i++)
            CPU_SET(i, &set);
    } else {
        CPU_SET(cpu, &set);
    }
    (void)sched_setaffinity(tid, sizeof(set), &set);
}

// Pins every thread of `pid` (threads it starts later inherit it).
void pin_process(pid_t pid, int cpu) {
    std::string dir = "/proc/" + std::to_string(pid) + "/task";
    DIR *d = opendir(dir.c_str());
    if (d == nullptr) return;
    for (dirent *e; (e = readdir(d)) != nullptr;)
        if (e->d_name[0] != '.') set_affinity((pid_t)atoi(e->d_name), cpu);
    closedir(d);
}

std::string read_text(const std::string &path) {
    std::string out;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return out;
    char buf[4096];
    for (ssize_t n; (n = read(fd, buf, sizeof(buf))) > 0;)
        out.append(buf, (size_t)n);
    close(fd);
    return out;
}

// The process whose command line holds both `a` and `b`, or -1.
pid_t find_process(const std::string &a, const std::string &b) {
    DIR *d = opendir("/proc");
    pid_t found = -1;
    for (dirent *e; d != nullptr && (e = readdir(d)) != nullptr;) {
        if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
        std::string cmd = read_text(std::string("/proc/") + e->d_name + "/cmdline");
        if (cmd.find(a) != std::string::npos && cmd.find(b) != std::string::npos) {
            found = (pid_t)atoi(e->d_name);
            break;
        }
    }
    if (d != nullptr) closedir(d);
    return found;
}

// User and system time of a process, in clock ticks.
uint64_t cpu_ticks(pid_t pid) {
    std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
    size_t close_paren = stat.rfind(')');
    if (close_paren == std::string::npos) return 0;
    // Fields after the command: state is field 3; utime and stime are 14, 15.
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

// ---------------------------------------------------------------------------
// Files

void make_file(const std::string &path, uint64_t size) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) die("create " + path);
    std::vector<uint64_t> block(1 << 17); // 1 MiB
    uint64_t x = 0x9E3779B97F4A7C15ull;
    for (uint64_t done = 0; done < size;) {
        for (uint64_t &w : block) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            w = x;
        }
        size_t n = (size_t)std::min<uint64_t>(size - done, block.size() * 8);
        if (write(fd, block.data(), n) != (ssize_t)n) die("write " + path);
        done += n;
    }
    close(fd);
}

bool same_file(const std::string &a, const std::string &b) {
    int fa = open(a.c_str(), O_RDONLY | O_CLOEXEC), fb = open(b.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat sa, sb;
    bool same = fa >= 0 && fb >= 0 && fstat(fa, &sa) == 0 && fstat(fb, &sb) == 0 &&
                sa.st_size == sb.st_size;
    if (same && sa.st_size > 0) {
        void *ma = mmap(nullptr, (size_t)sa.st_size, PROT_READ, MAP_PRIVATE, fa, 0);
        void *mb = mmap(nullptr, (size_t)sb.st_size, PROT_READ, MAP_PRIVATE, fb, 0);
        same = ma != MAP_FAILED && mb != MAP_FAILED && memcmp(ma, mb, (size_t)sa.st_size) == 0;
        if (ma != MAP_FAILED) munmap(ma, (size_t)sa.st_size);
        if (mb != MAP_FAILED) munmap(mb, (size_t)sb.st_size);
    }
    if (fa >= 0) close(fa);
    if (fb >= 0) close(fb);
    return same;
}

// ---------------------------------------------------------------------------
// The one-packet-in-flight bound of the link

struct Pinning {
    const char *name;
    int host;   // CPU of the host end, -1 for any
    int device; // CPU of the device end (the daemon)
    int link;   // CPU of the link program
};

// Bytes of payload per second that one packet in flight carries.
double measure_bound(const std::string &dir, const Pinning &pin) {
    std::string device = dir + "/bound_device", host = dir + "/bound_host";
    pid_t link = fork();
    if (link < 0) die("fork");
    if (link == 0) {
        int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (null >= 0) dup2(null, STDERR_FILENO);
        execl(ZORO_USBLINK, ZORO_USBLINK, "--device", device.c_str(), "--host", host.c_str(),
              (char *)nullptr);
        _exit(127);
    }
    for (int i = 0; i < 500 && access(host.c_str(), F_OK) != 0; i++)
        usleep(10000);
    set_affinity(link, pin.link);

    pid_t child = fork();
    if (child < 0) die("fork");
    if (child == 0) {
        set_affinity(0, pin.device);
        int fd = usb_gadget_open(device.c_str());
        if (fd < 0) _exit(1);
        uint8_t header[PACKET_HEADER_SIZE], payload[MAX_PAYLOAD], ack[PACKET_HEADER_SIZE] = {};
        for (;;) {
            if (read(fd, header, sizeof(header)) <= 0) break;
            if (read(fd, payload, sizeof(payload)) <= 0) break;
            if (write(fd, ack, sizeof(ack)) != (ssize_t)sizeof(ack)) break;
        }
        _exit(0);
    }

    set_affinity(0, pin.host);
    char err[256];
    usb_link *l = usb_link_attach(host.c_str(), err, sizeof(err));
    if (l == nullptr) die(std::string("bound: ") + err);
    uint8_t header[PACKET_HEADER_SIZE] = {}, payload[MAX_PAYLOAD] = {}, ack[PACKET_HEADER_SIZE];
    auto one = [&] {
        if (usb_link_send(l, header, sizeof(header)) != 0 ||
            usb_link_send(l, payload, sizeof(payload)) != 0 ||
            usb_link_recv(l, ack, sizeof(ack), kTimeoutMs) != (ssize_t)sizeof(ack))
            die("bound: transfer failed");
    };
    for (int i = 0; i < 500; i++)
        one();
    long count = 0;
    double start = now_seconds(), elapsed = 0;
    while (elapsed < kBoundSeconds) {
        for (int i = 0; i < 256; i++)
            one();
        count += 256;
        elapsed = now_seconds() - start;
    }
    usb_link_detach(l);
    waitpid(child, nullptr, 0);
    kill(link, SIGTERM);
    waitpid(link, nullptr, 0);
    set_affinity(0, -1);
    return (double)count * (double)MAX_PAYLOAD / elapsed;
}

// ---------------------------------------------------------------------------
// The phone

struct Phone {
    std::string dir; // the run's temporary directory
    std::string state;
    pid_t daemon = -1;
    pid_t link = -1;
    wex_conn *conn = nullptr;
    wex_sync_conn *carrier = nullptr;
    wex_sync *sync = nullptr;

    void connect(bool data_port) {
        std::string usb = info(state, "usb"), key = info(state, "identity_key");
        wex_target target = {usb.c_str(), key.c_str(), kTimeoutMs};
        char err[512];
        conn = wex_connect(&target, err, sizeof(err));
        if (conn == nullptr) die(err);
        carrier = wex_sync_conn_new(conn, kTimeoutMs);
        sync = wex_sync_open(carrier, err, sizeof(err));
        if (sync == nullptr) die(err);
        if (wex_sync_uses_data_port(sync) != data_port)
            die(data_port ? "the phone offers no data port" : "the phone still uses the data port");
        daemon = (pid_t)atoi(info(state, "pid").c_str());
        link = find_process("zoro-usblink", state);
    }
    void disconnect() {
        if (sync != nullptr) (void)wex_sync_close(sync);
        sync = nullptr;
        wex_sync_conn_free(carrier);
        carrier = nullptr;
        wex_close(conn);
        conn = nullptr;
    }
    // The data port is asked for at each opening of the gadget node: switch
    // it, then end the opening that waits for a host, so that the next one
    // sees it.
    void switch_data_port(bool on) {
        disconnect();
        if (run({kEmu, "usb", state, "data-port", on ? "on" : "off"}) != 0) die("zoro-emu usb");
        char err[512];
        wex_conn *plug = wex_open_usb(info(state, "usb").c_str(), err, sizeof(err));
        if (plug == nullptr) die(err);
        usleep(100000);
        wex_close(plug);
        usleep(300000);
        connect(on);
    }

    // A connection without a sync stream, for raw packets.
    wex_conn *connect_raw() {
        std::string usb = info(state, "usb"), key = info(state, "identity_key");
        wex_target target = {usb.c_str(), key.c_str(), kTimeoutMs};
        char err[512];
        wex_conn *c = wex_connect(&target, err, sizeof(err));
        if (c == nullptr) die(err);
        return c;
    }
};

struct Moved {
    double push_rate; // bytes per second
    double pull_rate;
    double cpu_ms_per_mib; // the daemon's, over both directions
};

// Pushes `source` to the phone and pulls it back into `back`; checks both
// copies. With `bound`, the link's bound is measured again between the two
// (outside the daemon's CPU count) and the best burst kept there.
Moved push_and_pull(Phone *phone, const std::string &source, const std::string &back, uint64_t size,
                    double *bound = nullptr, const Pinning &pin = {}) {
    char err[512];
    long ticks_per_second = sysconf(_SC_CLK_TCK);
    uint64_t ticks = cpu_ticks(phone->daemon);

    int fd = open(source.c_str(), O_RDONLY | O_CLOEXEC);
    double start = now_seconds();
    if (wex_sync_push_file(phone->sync, fd, size, 0100644, kPhoneFile, nullptr, nullptr, err,
                           sizeof(err)) != 0)
        die(std::string("push: ") + err);
    double pushed = now_seconds() - start;
    close(fd);
    uint64_t used = cpu_ticks(phone->daemon) - ticks;
    if (bound != nullptr) {
        *bound = std::max(*bound, measure_bound(phone->dir, pin));
        set_affinity(0, pin.host);
    }
    ticks = cpu_ticks(phone->daemon);

    int out = open(back.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    uint64_t got = 0;
    start = now_seconds();
    if (wex_sync_pull_file(phone->sync, kPhoneFile, out, &got, nullptr, nullptr, err,
                           sizeof(err)) != 0)
        die(std::string("pull: ") + err);
    double pulled = now_seconds() - start;
    close(out);
    used += cpu_ticks(phone->daemon) - ticks;

    std::string on_phone = phone->state + "/root" + kPhoneFile;
    if (!same_file(source, on_phone) || !same_file(source, back)) die("files differ");
    unlink(on_phone.c_str());
    unlink(back.c_str());
    double mib = 2.0 * (double)size / (1 << 20);
    return {(double)size / pushed, (double)size / pulled,
            (double)used * 1000.0 / (double)ticks_per_second / mib};
}

// ---------------------------------------------------------------------------
// The daemon's own stream path, without the sync service: a "dev:/dev/zero"
// stream takes whatever is written to it and gives zeros without end.

struct Floor {
    double push_rate;
    double pull_rate;
};

uint32_t open_raw_stream(wex_conn *c, uint32_t local, const char *name) {
    if (wex_send(c, A_OPEN, local, 0, name, strlen(name) + 1) != 0) die("floor: open");
    static wex_packet p;
    for (;;) {
        if (wex_recv(c, &p, kTimeoutMs) != 1) die("floor: no answer");
        if (p.msg.arg1 != local) continue;
        if (p.msg.command == A_OKAY) return p.msg.arg0;
        if (p.msg.command == A_CLSE) die(std::string("floor: refused ") + name);
    }
}

Floor measure_floor(Phone *phone, uint64_t size) {
    wex_conn *c = phone->connect_raw();
    static wex_packet p;
    static uint8_t payload[MAX_PAYLOAD];
    long packets = (long)(size / MAX_PAYLOAD);

    // Writes, one packet in flight. The zeros the stream offers are never
    // acknowledged, so it sends one packet of them and then waits.
    uint32_t remote = open_raw_stream(c, 1, "dev:/dev/zero");
    double start = now_seconds();
    for (long i = 0; i < packets; i++) {
        if (wex_send(c, A_WRTE, 1, remote, payload, sizeof(payload)) != 0) die("floor: send");
        do {
            if (wex_recv(c, &p, kTimeoutMs) != 1) die("floor: receive");
        } while (!(p.msg.command == A_OKAY && p.msg.arg1 == 1));
    }
    double pushed = now_seconds() - start;

    // Reads, acknowledging each packet at once.
    uint32_t reader = open_raw_stream(c, 2, "dev:/dev/zero");
    uint64_t got = 0;
    start = now_seconds();
    while (got < size) {
        if (wex_recv(c, &p, kTimeoutMs) != 1) die("floor: receive");
        if (p.msg.command != A_WRTE || p.msg.arg1 != 2) continue;
        got += p.msg.data_length;
        if (wex_send(c, A_OKAY, 2, reader, nullptr, 0) != 0) die("floor: send");
    }
    double pulled = now_seconds() - start;
    wex_close(c);
    usleep(300000); // the phone reopens its node for the next host
    return {(double)packets * (double)MAX_PAYLOAD / pushed, (double)got / pulled};
}

// ---------------------------------------------------------------------------
// Local references for the data port

// sendfile into a local stream socket, a receiver thread writing to a file.
double socket_reference(const std::string &source, const std::string &target, uint64_t size) {
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) die("socketpair");
    int in = open(source.c_str(), O_RDONLY | O_CLOEXEC);
    int out = open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    double start = now_seconds();
    std::thread receiver([&] {
        std::vector<char> buf(256 * 1024);
        for (ssize_t n; (n = read(pair[1], buf.data(), buf.size())) > 0;)
            if (write(out, buf.data(), (size_t)n) != n) die("reference write");
    });
    for (uint64_t done = 0; done < size;) {
        ssize_t n =
            sendfile(pair[0], in, nullptr, (size_t)std::min<uint64_t>(size - done, 1 << 20));
        if (n <= 0) die("reference sendfile");
        done += (uint64_t)n;
    }
    close(pair[0]);
    receiver.join();
    double elapsed = now_seconds() - start;
    close(pair[1]);
    close(in);
    close(out);
    if (!same_file(source, target)) die("reference copy differs");
    unlink(target.c_str());
    return (double)size / elapsed;
}

double copy_reference(const std::string &source, const std::string &target, uint64_t size) {
    int in = open(source.c_str(), O_RDONLY | O_CLOEXEC);
    int out = open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    double start = now_seconds();
    for (uint64_t done = 0; done < size;) {
        ssize_t n = copy_file_range(in, nullptr, out, nullptr, (size_t)(size - done), 0);
        if (n <= 0) die("copy_file_range");
        done += (uint64_t)n;
    }
    double elapsed = now_seconds() - start;
    close(in);
    close(out);
    unlink(target.c_str());
    return (double)size / elapsed;
}

void clean_up() {
    if (g_dir.empty()) return;
    std::string dir = g_dir;
    g_dir.clear();
    (void)run({kEmu, "stop", dir + "/phone"});
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
}

double mib_per_s(double bytes_per_s) {
    return bytes_per_s / (1 << 20);
}

} // namespace

int main(int argc, char **argv) {
    uint64_t mib = 256, stream_mib = 256;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (strcmp(argv[i], "--mib") == 0)
            mib = strtoull(argv[i + 1], nullptr, 10);
        else if (strcmp(argv[i], "--stream-mib") == 0)
            stream_mib = strtoull(argv[i + 1], nullptr, 10);
    }
    if (geteuid() != 0) die("needs root: the emulated phone uses namespaces");
    if (std::thread::hardware_concurrency() < 2) die("needs two CPUs");
    signal(SIGPIPE, SIG_IGN);
    double begun = now_seconds();

    char dir_template[] = "/var/tmp/bench_sync.XXXXXX";
    if (mkdtemp(dir_template) == nullptr) die("mkdtemp");
    std::string dir = dir_template;
    g_owner = getpid();
    g_dir = dir;
    setenv("ZORO_BUILD_DIR", ZORO_BUILD_DIR, 1);
    setenv("ZORO_EMU_OWNER", std::to_string(getpid()).c_str(), 1);

    uint64_t size = mib << 20, stream_size = stream_mib << 20;
    std::string source = dir + "/source", stream_source = dir + "/stream_source";
    std::string back = dir + "/back";
    make_file(source, size);
    make_file(stream_source, stream_size);

    Phone phone;
    phone.dir = dir;
    phone.state = dir + "/phone";
    if (run({kEmu, "start", phone.state, "--no-data-port"}) != 0) die("zoro-emu start");
    phone.daemon = (pid_t)atoi(info(phone.state, "pid").c_str());
    phone.link = find_process("zoro-usblink", phone.state);

    printf("file sync over the emulated USB link, %llu MiB through the stream, %llu MiB "
           "through the data port\n\n",
           (unsigned long long)stream_mib, (unsigned long long)mib);
    printf("through the stream, against one packet in flight (24 + 4096 bytes, 24-byte ack);\n"
           "\"dev:/dev/zero\" is the daemon's stream path alone, without the sync service:\n");
    fflush(stdout);
    const Pinning settings[] = {{"one CPU", 0, 0, 0}, {"two CPUs", 0, 1, -1}};
    for (const Pinning &pin : settings) {
        set_affinity(0, pin.host);
        pin_process(phone.daemon, pin.device);
        if (phone.link > 0) pin_process(phone.link, pin.link);
        // The bound is measured around each transfer and its best burst
        // counts: the machine's other work slows a burst, never speeds it up.
        double bound = measure_bound(dir, pin);
        set_affinity(0, pin.host);
        Floor floor = measure_floor(&phone, std::min<uint64_t>(stream_size, 128u << 20));
        phone.connect(false);
        Moved m = push_and_pull(&phone, stream_source, back, stream_size, &bound, pin);
        phone.disconnect();
        bound = std::max(bound, measure_bound(dir, pin));
        printf("  %s: bound %.1f MiB/s\n", pin.name, mib_per_s(bound));
        printf("    dev:/dev/zero  write %7.1f MiB/s = %.2f   read %7.1f MiB/s = %.2f\n",
               mib_per_s(floor.push_rate), floor.push_rate / bound, mib_per_s(floor.pull_rate),
               floor.pull_rate / bound);
        printf("    sync           push  %7.1f MiB/s = %.2f   pull %7.1f MiB/s = %.2f   "
               "daemon CPU %.2f ms/MiB\n",
               mib_per_s(m.push_rate), m.push_rate / bound, mib_per_s(m.pull_rate),
               m.pull_rate / bound, m.cpu_ms_per_mib);
        fflush(stdout);
    }

    set_affinity(0, -1);
    pin_process(phone.daemon, -1);
    if (phone.link > 0) pin_process(phone.link, -1);
    phone.switch_data_port(true);
    // Each side gets two turns and its faster one counts, which keeps
    // writeback of earlier files and other work on the machine out of it.
    double reference = 0, copy = 0;
    Moved m = {};
    for (int turn = 0; turn < 2; turn++) {
        reference = std::max(reference, socket_reference(source, back, size));
        copy = std::max(copy, copy_reference(source, back, size));
        Moved t = push_and_pull(&phone, source, back, size);
        m.push_rate = std::max(m.push_rate, t.push_rate);
        m.pull_rate = std::max(m.pull_rate, t.pull_rate);
        m.cpu_ms_per_mib =
            turn == 0 ? t.cpu_ms_per_mib : std::min(m.cpu_ms_per_mib, t.cpu_ms_per_mib);
    }
    printf("\nthrough the data port, against sendfile into a local socket and a receiver "
           "writing a file:\n");
    printf("  reference %7.1f MiB/s   push %7.1f MiB/s = %.2f   pull %7.1f MiB/s = %.2f   "
           "daemon CPU %.4f ms/MiB\n",
           mib_per_s(reference), mib_per_s(m.push_rate), m.push_rate / reference,
           mib_per_s(m.pull_rate), m.pull_rate / reference, m.cpu_ms_per_mib);
    printf("  copy_file_range of the same file: %.1f MiB/s\n", mib_per_s(copy));

    phone.disconnect();
    clean_up();
    printf("\n(%.0f s)\n", now_seconds() - begun);
    return 0;
}
