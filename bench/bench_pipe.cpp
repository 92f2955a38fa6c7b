// Pipes to the companion app and the framework channel on an emulated phone,
// over its USB link:
//
// - pipe throughput: the host sends 4 KiB messages on a pipe ("xfer-open:"),
//   the companion app stand-in echoes each, and the host reads the echoes;
//   against the same bytes through a "localfilesystem:" stream to an echo
//   socket of this program in the phone's /tmp (the daemon's plain stream
//   path, with no app link in between), in the same run. Goal: the pipe at
//   least 0.8 of the plain stream. The two flows take turns, five runs each
//   by default; the fastest run of each counts, which keeps the figures
//   apart from the machine's other load.
// - framework latency: "send_to_framework:" with a 100-byte command, from the
//   "OPEN" to the "CLSE" after the framework stand-in's echo, against the
//   same 100 bytes echoed through a "localfilesystem:" stream that is opened
//   and closed the same way; median and p90 of both and their ratio.
//
// Needs root (the emulated phone uses namespaces). The phone lives in a
// temporary directory under /var/tmp that is removed at the end.
// Usage: bench_pipe [--mib N] [--runs N] [--turns N]
#include <errno.h>
#include <inttypes.h>
#include <poll.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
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
constexpr unsigned kRunLimitSeconds = 170;
constexpr double kGoal = 0.8;
constexpr size_t kMessage = 4096;
constexpr size_t kCommand = 100;
const char kEchoPhonePath[] = "/tmp/bench_pipe_echo";

wex_conn *conn;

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

// Opens `name` on stream `local`; returns the phone's id.
uint32_t open_stream(uint32_t local, const std::string &name) {
    static wex_packet p;
    send(A_OPEN, local, 0, name.c_str(), name.size() + 1);
    for (;;) {
        recv(&p);
        if (p.msg.arg1 != local) continue;
        if (p.msg.command == A_OKAY) return p.msg.arg0;
        if (p.msg.command == A_CLSE) bench_die("the phone refused " + name);
    }
}

// A local-domain echo server on a thread of its own.
struct Echo {
    int listener = -1;
    std::atomic<bool> stop{false};
    std::thread thread;

    void start(const std::string &path) {
        listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address = {};
        address.sun_family = AF_UNIX;
        if (path.size() >= sizeof(address.sun_path)) bench_die("echo path too long: " + path);
        memcpy(address.sun_path, path.c_str(), path.size() + 1);
        unlink(path.c_str());
        if (listener < 0 ||
            bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof(address)) != 0 ||
            listen(listener, 16) != 0)
            bench_die("echo socket: " + std::string(strerror(errno)));
        thread = std::thread([this] { serve(); });
    }
    void serve() {
        std::vector<pollfd> fds = {{listener, POLLIN, 0}};
        char buf[65536];
        while (!stop.load()) {
            if (poll(fds.data(), fds.size(), 100) <= 0) continue;
            for (size_t i = fds.size(); i-- > 1;) {
                if (fds[i].revents == 0) continue;
                ssize_t r = read(fds[i].fd, buf, sizeof(buf));
                if (r > 0) {
                    ssize_t off = 0;
                    while (off < r) {
                        ssize_t w = write(fds[i].fd, buf + off, (size_t)(r - off));
                        if (w <= 0) break;
                        off += w;
                    }
                    if (off == r) continue;
                }
                close(fds[i].fd);
                fds.erase(fds.begin() + (long)i);
            }
            if (fds[0].revents != 0) {
                int c = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
                if (c >= 0) fds.push_back({c, POLLIN, 0});
            }
            for (pollfd &f : fds)
                f.revents = 0;
        }
        for (size_t i = 1; i < fds.size(); i++)
            close(fds[i].fd);
    }
    void finish() {
        stop = true;
        if (thread.joinable()) thread.join();
        close(listener);
    }
};

// The bytes the host writes for a flow, repeating with period `unit`.
struct Source {
    std::string unit;
    size_t position = 0;
    // The next `n` bytes.
    std::string take(size_t n) {
        std::string out;
        while (out.size() < n) {
            size_t k = std::min(n - out.size(), unit.size() - position);
            out.append(unit, position, k);
            position = (position + k) % unit.size();
        }
        return out;
    }
};

// Pumps `to_send` bytes of `source` on a stream with one "WRTE" in flight,
// as the protocol allows, until `to_receive` bytes have come back. Returns
// the seconds it took.
double pump(uint32_t local, uint32_t remote, Source *source, uint64_t to_send,
            uint64_t to_receive) {
    static wex_packet p;
    uint64_t sent = 0, received = 0;
    bool in_flight = false;
    double start = bench_now();
    while (received < to_receive) {
        if (!in_flight && sent < to_send) {
            std::string chunk =
                source->take((size_t)std::min<uint64_t>(MAX_PAYLOAD, to_send - sent));
            send(A_WRTE, local, remote, chunk.data(), chunk.size());
            sent += chunk.size();
            in_flight = true;
        }
        recv(&p);
        if (p.msg.arg1 != local) continue;
        if (p.msg.command == A_OKAY) {
            in_flight = false;
        } else if (p.msg.command == A_WRTE) {
            received += p.msg.data_length;
            send(A_OKAY, local, remote);
        } else if (p.msg.command == A_CLSE) {
            bench_die("the phone closed the stream during the flow");
        }
    }
    return bench_now() - start;
}

uint32_t next_local = 1;

// Echo rate of a pipe in payload MiB/s (the 4-byte length fields are not
// counted).
double pipe_rate(uint64_t bytes) {
    static wex_packet p;
    uint32_t local = next_local++;
    uint32_t remote = open_stream(local, "xfer-open:bench");
    // The slot number comes first.
    size_t got = 0;
    while (got < 4) {
        recv(&p);
        if (p.msg.arg1 != local) continue;
        if (p.msg.command == A_CLSE) bench_die("the phone refused the pipe");
        if (p.msg.command != A_WRTE) continue;
        got += p.msg.data_length;
        send(A_OKAY, local, remote);
    }
    if (got != 4) bench_die("the pipe's slot number came with data");
    Source source;
    source.unit = std::string("\0\0\x10\0", 4) + std::string(kMessage, 'p');
    uint64_t messages = bytes / kMessage;
    double seconds = pump(local, remote, &source, messages * (kMessage + 4), messages * kMessage);
    send(A_CLSE, local, remote);
    return (double)(messages * kMessage) / seconds;
}

double stream_rate(uint64_t bytes) {
    uint32_t local = next_local++;
    uint32_t remote = open_stream(local, std::string("localfilesystem:") + kEchoPhonePath);
    Source source;
    source.unit = std::string(kMessage, 's');
    uint64_t messages = bytes / kMessage;
    double seconds = pump(local, remote, &source, messages * kMessage, messages * kMessage);
    send(A_CLSE, local, remote);
    return (double)(messages * kMessage) / seconds;
}

double percentile(std::vector<double> v, double q) {
    std::sort(v.begin(), v.end());
    size_t i = (size_t)(q * (double)(v.size() - 1) + 0.5);
    return v[std::min(i, v.size() - 1)];
}

// One round trip: open `name`, write `data` when given, read until the
// phone closes the stream (closing it from here once `expect` bytes came).
double round_trip(const std::string &name, const std::string &data, size_t expect) {
    static wex_packet p;
    uint32_t local = next_local++;
    double start = bench_now();
    uint32_t remote = open_stream(local, name);
    if (!data.empty()) send(A_WRTE, local, remote, data.data(), data.size());
    size_t got = 0;
    for (;;) {
        recv(&p);
        if (p.msg.arg1 != local) continue;
        if (p.msg.command == A_CLSE) break;
        if (p.msg.command != A_WRTE) continue;
        got += p.msg.data_length;
        send(A_OKAY, local, remote);
        if (data.empty() || got < expect) continue;
        send(A_CLSE, local, remote);
        // The phone answers the close with its own.
    }
    if (got != expect) bench_die("a round trip brought back " + std::to_string(got) + " bytes");
    return bench_now() - start;
}

void latency(int runs) {
    std::string command(kCommand, 'c');
    std::vector<double> channel, plain;
    for (int i = 0; i < runs; i++) {
        channel.push_back(round_trip("send_to_framework:" + command, "", kCommand));
        plain.push_back(
            round_trip(std::string("localfilesystem:") + kEchoPhonePath, command, kCommand));
    }
    double m = percentile(channel, 0.5), p90 = percentile(channel, 0.9);
    double rm = percentile(plain, 0.5), rp90 = percentile(plain, 0.9);
    printf("latency: a %zu-byte command to the framework and its echo back, %d runs\n", kCommand,
           runs);
    printf("  %-52s %9s %9s\n", "", "median", "p90");
    printf("  %-52s %6.2f ms %6.2f ms\n", "send_to_framework: OPEN to CLSE", m * 1e3, p90 * 1e3);
    printf("  %-52s %6.2f ms %6.2f ms\n", "same bytes, echo socket stream, OPEN to CLSE", rm * 1e3,
           rp90 * 1e3);
    printf("  %-52s %9.2f %9.2f\n\n", "ratio", m / rm, p90 / rp90);
}

} // namespace

int main(int argc, char **argv) {
    uint64_t mib = 16;
    int runs = 200, turns = 5;
    for (int i = 1; i < argc; i++) {
        bool has_value = i + 1 < argc;
        if (strcmp(argv[i], "--mib") == 0 && has_value)
            mib = strtoull(argv[++i], nullptr, 10);
        else if (strcmp(argv[i], "--runs") == 0 && has_value)
            runs = atoi(argv[++i]);
        else if (strcmp(argv[i], "--turns") == 0 && has_value)
            turns = atoi(argv[++i]);
        else {
            fprintf(stderr, "usage: bench_pipe [--mib N] [--runs N] [--turns N]\n");
            return 2;
        }
    }
    if (mib < 1 || runs < 1 || turns < 1) {
        fprintf(stderr, "bench_pipe: counts must be positive\n");
        return 2;
    }
    if (geteuid() != 0) bench_die("needs root: the emulated phone uses namespaces");
    double begun = bench_now();
    signal(SIGPIPE, SIG_IGN);
    bench_phone_catch_signals(kRunLimitSeconds);

    bench_phone phone;
    bench_phone_make_dir(&phone);
    bench_phone_start(&phone, {});
    conn = bench_phone_connect(&phone, kPacketWaitMs);
    Echo echo;
    echo.start(phone.state + "/root" + kEchoPhonePath);

    printf("pipes and the framework channel over the emulated USB link (%s)\n\n", ZORO_BUILD_DIR);
    uint64_t bytes = mib << 20;
    double pipe = 0, stream = 0;
    for (int turn = 0; turn < turns; turn++) {
        pipe = std::max(pipe, pipe_rate(bytes));
        stream = std::max(stream, stream_rate(bytes));
    }
    printf("throughput: %" PRIu64 " MiB echoed in %zu-byte messages, the fastest of %d runs\n", mib,
           kMessage, turns);
    printf("  %-52s %9s\n", "", "MiB/s");
    printf("  %-52s %9.1f\n", "pipe to the companion app and back", bench_mib(pipe));
    printf("  %-52s %9.1f\n", "stream to an echo socket and back (the limit)", bench_mib(stream));
    double ratio = pipe / stream;
    printf("  %-52s %9.2f (goal at least %.2f: %s)\n\n", "ratio", ratio, kGoal,
           ratio >= kGoal ? "met" : "NOT MET");
    fflush(stdout);

    latency(runs);

    echo.finish();
    wex_close(conn);
    bench_phone_stop();
    printf("(%.0f s)\n", bench_now() - begun);
    return 0;
}
