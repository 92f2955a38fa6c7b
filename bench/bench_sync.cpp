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
// directory, in memory (/dev/shm) when the machine allows, that is removed at
// the end; the phone is stopped. Usage:
//   bench_sync [--mib N] [--stream-mib N] [--turns N] [--dir PATH]
// (--turns: runs of each transfer, the fastest counting; default 2; --dir:
// the directory that holds the phone and the files instead, for instance
// /var/tmp to see what writing a pushed file to a disk durably costs)
#include <fcntl.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "bench_phone.h"
#include "packet_format.h"
#include "wex_client.h"
#include "wex_sync.h"

namespace {

constexpr int kTimeoutMs = 60000;
const char kPhoneFile[] = "/data/local/tmp/bench_sync";

// ---------------------------------------------------------------------------
// Files

void make_file(const std::string &path, uint64_t size) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) bench_die("create " + path);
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
        if (write(fd, block.data(), n) != (ssize_t)n) bench_die("write " + path);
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
// The phone

struct Phone {
    bench_phone emu;
    wex_conn *conn = nullptr;
    wex_sync_conn *carrier = nullptr;
    wex_sync *sync = nullptr;

    void connect(bool data_port) {
        conn = bench_phone_connect(&emu, kTimeoutMs);
        carrier = wex_sync_conn_new(conn, kTimeoutMs);
        char err[512];
        sync = wex_sync_open(carrier, err, sizeof(err));
        if (sync == nullptr) bench_die(err);
        if (wex_sync_uses_data_port(sync) != data_port)
            bench_die(data_port ? "the phone offers no data port"
                                : "the phone still uses the data port");
        emu.daemon = (pid_t)atoi(bench_phone_info(&emu, "pid").c_str());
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
        if (bench_phone_emu(&emu, "usb", {"data-port", on ? "on" : "off"}) != 0)
            bench_die("zoro-emu usb");
        char err[512];
        wex_conn *plug = wex_open_usb(bench_phone_info(&emu, "usb").c_str(), err, sizeof(err));
        if (plug == nullptr) bench_die(err);
        usleep(100000);
        wex_close(plug);
        usleep(300000);
        connect(on);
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
                    double *bound = nullptr, const link_bound_pinning *pin = nullptr) {
    char err[512];
    long ticks_per_second = sysconf(_SC_CLK_TCK);
    uint64_t ticks = bench_cpu_ticks(phone->emu.daemon);

    int fd = open(source.c_str(), O_RDONLY | O_CLOEXEC);
    double start = bench_now();
    if (wex_sync_push_file(phone->sync, fd, size, 0100644, kPhoneFile, nullptr, nullptr, err,
                           sizeof(err)) != 0)
        bench_die(std::string("push: ") + err);
    double pushed = bench_now() - start;
    close(fd);
    uint64_t used = bench_cpu_ticks(phone->emu.daemon) - ticks;
    if (bound != nullptr) *bound = std::max(*bound, bench_phone_bound(&phone->emu, pin));
    ticks = bench_cpu_ticks(phone->emu.daemon);

    int out = open(back.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    uint64_t got = 0;
    start = bench_now();
    if (wex_sync_pull_file(phone->sync, kPhoneFile, out, &got, nullptr, nullptr, err,
                           sizeof(err)) != 0)
        bench_die(std::string("pull: ") + err);
    double pulled = bench_now() - start;
    close(out);
    used += bench_cpu_ticks(phone->emu.daemon) - ticks;

    std::string on_phone = phone->emu.state + "/root" + kPhoneFile;
    if (!same_file(source, on_phone) || !same_file(source, back)) bench_die("files differ");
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
    if (wex_send(c, A_OPEN, local, 0, name, strlen(name) + 1) != 0) bench_die("floor: open");
    static wex_packet p;
    for (;;) {
        if (wex_recv(c, &p, kTimeoutMs) != 1) bench_die("floor: no answer");
        if (p.msg.arg1 != local) continue;
        if (p.msg.command == A_OKAY) return p.msg.arg0;
        if (p.msg.command == A_CLSE) bench_die(std::string("floor: refused ") + name);
    }
}

Floor measure_floor(Phone *phone, uint64_t size) {
    wex_conn *c = bench_phone_connect(&phone->emu, kTimeoutMs);
    static wex_packet p;
    static uint8_t payload[MAX_PAYLOAD];
    long packets = (long)(size / MAX_PAYLOAD);

    // Writes, one packet in flight. The zeros the stream offers are never
    // acknowledged, so it sends one packet of them and then waits.
    uint32_t remote = open_raw_stream(c, 1, "dev:/dev/zero");
    double start = bench_now();
    for (long i = 0; i < packets; i++) {
        if (wex_send(c, A_WRTE, 1, remote, payload, sizeof(payload)) != 0) bench_die("floor: send");
        do {
            if (wex_recv(c, &p, kTimeoutMs) != 1) bench_die("floor: receive");
        } while (!(p.msg.command == A_OKAY && p.msg.arg1 == 1));
    }
    double pushed = bench_now() - start;

    // Reads, acknowledging each packet at once.
    uint32_t reader = open_raw_stream(c, 2, "dev:/dev/zero");
    uint64_t got = 0;
    start = bench_now();
    while (got < size) {
        if (wex_recv(c, &p, kTimeoutMs) != 1) bench_die("floor: receive");
        if (p.msg.command != A_WRTE || p.msg.arg1 != 2) continue;
        got += p.msg.data_length;
        if (wex_send(c, A_OKAY, 2, reader, nullptr, 0) != 0) bench_die("floor: send");
    }
    double pulled = bench_now() - start;
    wex_close(c);
    usleep(300000); // the phone reopens its node for the next host
    return {(double)packets * (double)MAX_PAYLOAD / pushed, (double)got / pulled};
}

// ---------------------------------------------------------------------------
// Local references for the data port

// sendfile into a local stream socket, a receiver thread writing to a file.
double socket_reference(const std::string &source, const std::string &target, uint64_t size) {
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) bench_die("socketpair");
    int in = open(source.c_str(), O_RDONLY | O_CLOEXEC);
    int out = open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    double start = bench_now();
    std::thread receiver([&] {
        std::vector<char> buf(256 * 1024);
        for (ssize_t n; (n = read(pair[1], buf.data(), buf.size())) > 0;)
            if (write(out, buf.data(), (size_t)n) != n) bench_die("reference write");
    });
    for (uint64_t done = 0; done < size;) {
        ssize_t n =
            sendfile(pair[0], in, nullptr, (size_t)std::min<uint64_t>(size - done, 1 << 20));
        if (n <= 0) bench_die("reference sendfile");
        done += (uint64_t)n;
    }
    close(pair[0]);
    receiver.join();
    double elapsed = bench_now() - start;
    close(pair[1]);
    close(in);
    close(out);
    if (!same_file(source, target)) bench_die("reference copy differs");
    unlink(target.c_str());
    return (double)size / elapsed;
}

double copy_reference(const std::string &source, const std::string &target, uint64_t size) {
    int in = open(source.c_str(), O_RDONLY | O_CLOEXEC);
    int out = open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    double start = bench_now();
    for (uint64_t done = 0; done < size;) {
        ssize_t n = copy_file_range(in, nullptr, out, nullptr, (size_t)(size - done), 0);
        if (n <= 0) bench_die("copy_file_range");
        done += (uint64_t)n;
    }
    double elapsed = bench_now() - start;
    close(in);
    close(out);
    unlink(target.c_str());
    return (double)size / elapsed;
}

} // namespace

int main(int argc, char **argv) {
    uint64_t mib = 256, stream_mib = 256;
    int turns = 2;
    std::string chosen_dir;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (strcmp(argv[i], "--mib") == 0)
            mib = strtoull(argv[i + 1], nullptr, 10);
        else if (strcmp(argv[i], "--stream-mib") == 0)
            stream_mib = strtoull(argv[i + 1], nullptr, 10);
        else if (strcmp(argv[i], "--turns") == 0)
            turns = atoi(argv[i + 1]);
        else if (strcmp(argv[i], "--dir") == 0)
            chosen_dir = argv[i + 1];
    }
    if (turns < 1 || mib < 1 || stream_mib < 1) bench_die("sizes and turns must be positive");
    if (geteuid() != 0) bench_die("needs root: the emulated phone uses namespaces");
    if (std::thread::hardware_concurrency() < 2) bench_die("needs two CPUs");
    signal(SIGPIPE, SIG_IGN);
    double begun = bench_now();

    Phone phone;
    uint64_t size = mib << 20, stream_size = stream_mib << 20;
    // The source, the copy on the phone and the copy pulled back, with room
    // to spare.
    std::string parent = !chosen_dir.empty()
                             ? chosen_dir
                             : bench_memory_dir(3 * std::max(size, stream_size) + (256u << 20));
    bench_phone_make_dir(&phone.emu, parent);
    const std::string &dir = phone.emu.dir;
    std::string source = dir + "/source", stream_source = dir + "/stream_source";
    std::string back = dir + "/back";
    make_file(source, size);
    make_file(stream_source, stream_size);
    bench_phone_start(&phone.emu, {"--no-data-port"});

    printf("file sync over the emulated USB link, %llu MiB through the stream, %llu MiB "
           "through the data port;\nfiles in %s%s, the fastest of %d turns of each transfer "
           "counting\n\n",
           (unsigned long long)stream_mib, (unsigned long long)mib, parent.c_str(),
           parent != "/dev/shm" ? " (on disk: writeback may slow some runs)" : " (in memory)",
           turns);
    printf("through the stream, against one packet in flight (24 + 4096 bytes, 24-byte ack);\n"
           "\"dev:/dev/zero\" is the daemon's stream path alone, without the sync service:\n");
    fflush(stdout);
    // The link's process stays beside the host in both settings: left free,
    // where the scheduler puts it swings every figure, the bound's included.
    const link_bound_pinning settings[] = {{"one CPU", 0, 0, 0}, {"two CPUs", 0, 1, 0}};
    for (const link_bound_pinning &pin : settings) {
        bench_phone_pin(&phone.emu, &pin);
        // The bound is measured around each transfer and its best burst
        // counts, and so does the fastest turn of each transfer: the
        // machine's other work slows a burst, never speeds it up.
        double bound = bench_phone_bound(&phone.emu, &pin);
        Floor floor = {};
        Moved m = {};
        for (int turn = 0; turn < turns; turn++) {
            Floor f = measure_floor(&phone, std::min<uint64_t>(stream_size, 128u << 20));
            floor.push_rate = std::max(floor.push_rate, f.push_rate);
            floor.pull_rate = std::max(floor.pull_rate, f.pull_rate);
            phone.connect(false);
            Moved t = push_and_pull(&phone, stream_source, back, stream_size, &bound, &pin);
            phone.disconnect();
            m.push_rate = std::max(m.push_rate, t.push_rate);
            m.pull_rate = std::max(m.pull_rate, t.pull_rate);
            m.cpu_ms_per_mib =
                turn == 0 ? t.cpu_ms_per_mib : std::min(m.cpu_ms_per_mib, t.cpu_ms_per_mib);
            bound = std::max(bound, bench_phone_bound(&phone.emu, &pin));
        }
        printf("  %s: bound %.1f MiB/s\n", pin.name, bench_mib(bound));
        printf("    dev:/dev/zero  write %7.1f MiB/s = %.2f   read %7.1f MiB/s = %.2f\n",
               bench_mib(floor.push_rate), floor.push_rate / bound, bench_mib(floor.pull_rate),
               floor.pull_rate / bound);
        printf("    sync           push  %7.1f MiB/s = %.2f   pull %7.1f MiB/s = %.2f   "
               "daemon CPU %.2f ms/MiB\n",
               bench_mib(m.push_rate), m.push_rate / bound, bench_mib(m.pull_rate),
               m.pull_rate / bound, m.cpu_ms_per_mib);
        fflush(stdout);
    }

    bench_phone_pin(&phone.emu, nullptr);
    phone.switch_data_port(true);
    // Each side gets its turns and its fastest one counts, which keeps
    // writeback of earlier files and other work on the machine out of it.
    double reference = 0, copy = 0;
    Moved m = {};
    for (int turn = 0; turn < turns; turn++) {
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
           bench_mib(reference), bench_mib(m.push_rate), m.push_rate / reference,
           bench_mib(m.pull_rate), m.pull_rate / reference, m.cpu_ms_per_mib);
    printf("  copy_file_range of the same file: %.1f MiB/s\n", bench_mib(copy));

    phone.disconnect();
    bench_phone_stop();
    printf("\n(%.0f s)\n", bench_now() - begun);
    return 0;
}
