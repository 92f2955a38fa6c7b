// Cost per delivered event of the event loop, against a bare poll loop over
// the same descriptors measured in the same run (and a bare epoll loop, shown
// for reference).
//
// Each scenario watches the reading ends of N socket pairs. A fixed subset of
// K pairs holds one byte each; every delivery reads that byte and writes it
// back through the pair's other end, so the same K descriptors are ready in
// every wait. One wait therefore delivers K events, and the figure is the
// time per delivered event, handler work (one read, one write) included.
//
// Every measurement is a fixed number of waits, chosen from a short
// calibration run so that it lasts about 150 ms; the three loops take turns
// five times and the fastest turn of each counts, which keeps the noise of a
// shared machine out of the ratio. The whole run takes well under 20 s.
#include "fdevent.h"

#include <errno.h>
#include <poll.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

namespace {

struct Pair {
    int watched;
    int peer;
    fdevent fde;
};

struct Scenario {
    int descriptors;
    int ready;
};

constexpr Scenario scenarios[] = {{10, 10}, {3000, 10}, {3000, 300}};
constexpr int repetitions = 5;
constexpr double target_seconds = 0.15;
constexpr long max_waits = 2000000;

double now_seconds() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec * 1e-9;
}

[[noreturn]] void die(const char *what) {
    fprintf(stderr, "bench_fdevent: %s: errno %d\n", what, errno);
    exit(1);
}

// Reads the pair's byte and writes it back, so the pair stays ready.
void pass_byte(const Pair &pair) {
    char byte;
    if (read(pair.watched, &byte, 1) != 1 || write(pair.peer, &byte, 1) != 1) {
        die("passing a byte");
    }
}

void on_ready(int, unsigned, void *context) {
    pass_byte(*static_cast<Pair *>(context));
}

// The descriptors of one scenario and what each loop needs to wait on them,
// built before any timing starts.
struct Bench {
    std::vector<Pair> pairs;
    std::vector<pollfd> poll_fds;
    int epoll_fd = -1;
    std::vector<epoll_event> epoll_ready;
};

using Loop = long (*)(Bench &, long waits);

long fdevent_loop(Bench &, long waits) {
    long events = 0;
    for (long i = 0; i < waits; i++) {
        events += fdevent_run_once();
    }
    return events;
}

long poll_loop(Bench &bench, long waits) {
    pollfd *fds = bench.poll_fds.data();
    nfds_t count = (nfds_t)bench.poll_fds.size();
    long events = 0;
    for (long i = 0; i < waits; i++) {
        int remaining = poll(fds, count, -1);
        if (remaining < 0) {
            die("poll");
        }
        for (nfds_t j = 0; j < count && remaining > 0; j++) {
            if (fds[j].revents != 0) {
                remaining--;
                pass_byte(bench.pairs[j]);
                events++;
            }
        }
    }
    return events;
}

long epoll_loop(Bench &bench, long waits) {
    long events = 0;
    for (long i = 0; i < waits; i++) {
        int count =
            epoll_wait(bench.epoll_fd, bench.epoll_ready.data(), (int)bench.epoll_ready.size(), -1);
        if (count < 0) {
            die("epoll_wait");
        }
        for (int j = 0; j < count; j++) {
            pass_byte(bench.pairs[bench.epoll_ready[(size_t)j].data.u64]);
        }
        events += count;
    }
    return events;
}

// Nanoseconds per delivered event of one run of `waits` waits.
double measure(Loop loop, Bench &bench, long waits) {
    double start = now_seconds();
    long events = loop(bench, waits);
    double elapsed = now_seconds() - start;
    if (events <= 0) {
        die("no events delivered");
    }
    return elapsed * 1e9 / (double)events;
}

void raise_fd_limit(int needed) {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) {
        die("getrlimit");
    }
    if (limit.rlim_cur >= (rlim_t)needed) {
        return;
    }
    if (limit.rlim_max < (rlim_t)needed) {
        fprintf(stderr, "bench_fdevent: needs %d descriptors, hard limit is %llu\n", needed,
                (unsigned long long)limit.rlim_max);
        exit(1);
    }
    limit.rlim_cur = (rlim_t)needed;
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0) {
        die("setrlimit");
    }
}

void run_scenario(const Scenario &scenario) {
    Bench bench;
    std::vector<Pair> &pairs = bench.pairs;
    pairs.resize((size_t)scenario.descriptors);
    bench.epoll_fd = epoll_create1(EPOLL_CLOEXEC);
    if (bench.epoll_fd < 0) {
        die("epoll_create1");
    }
    for (size_t i = 0; i < pairs.size(); i++) {
        Pair &pair = pairs[i];
        int fds[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
            die("socketpair");
        }
        pair.watched = fds[0];
        pair.peer = fds[1];
        fdevent_register(&pair.fde, pair.watched, on_ready, &pair);
        fdevent_add_interest(&pair.fde, EV_READ);
        bench.poll_fds.push_back(pollfd{pair.watched, POLLIN, 0});
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.u64 = i;
        if (epoll_ctl(bench.epoll_fd, EPOLL_CTL_ADD, pair.watched, &event) != 0) {
            die("epoll_ctl");
        }
    }
    bench.epoll_ready.resize(pairs.size());
    // The ready subset is spread over the whole range of descriptors.
    int stride = scenario.descriptors / scenario.ready;
    for (int i = 0; i < scenario.ready; i++) {
        if (write(pairs[(size_t)(i * stride)].peer, "x", 1) != 1) {
            die("write");
        }
    }

    const Loop loops[] = {fdevent_loop, poll_loop, epoll_loop};
    long waits[3];
    double best[3];
    for (int l = 0; l < 3; l++) {
        // Calibration: time a small run and scale it to the target duration.
        long trial = 200;
        double per_event = measure(loops[l], bench, trial);
        double per_wait = per_event * scenario.ready * 1e-9;
        waits[l] = std::clamp((long)(target_seconds / per_wait), 10L, max_waits);
        best[l] = per_event;
    }
    for (int r = 0; r < repetitions; r++) {
        for (int l = 0; l < 3; l++) {
            best[l] = std::min(best[l], measure(loops[l], bench, waits[l]));
        }
    }

    printf("%11d %7d %17.0f %17.0f %7.2f %17.0f\n", scenario.descriptors, scenario.ready, best[0],
           best[1], best[0] / best[1], best[2]);
    fflush(stdout);

    close(bench.epoll_fd);
    for (Pair &pair : pairs) {
        fdevent_unregister(&pair.fde);
        close(pair.peer);
    }
}

} // namespace

int main() {
    int most = 0;
    for (const Scenario &scenario : scenarios) {
        most = std::max(most, scenario.descriptors);
    }
    raise_fd_limit(2 * most + 64);

    printf("event loop: cost per delivered event (read 1 byte, write it back), best of %d\n",
           repetitions);
    printf("%11s %7s %17s %17s %7s %17s\n", "descriptors", "ready", "fdevent ns/event",
           "bare poll ns/ev", "ratio", "bare epoll ns/ev");
    for (const Scenario &scenario : scenarios) {
        run_scenario(scenario);
    }
    printf("ratio = fdevent / bare poll over the same descriptors; epoll for reference only\n");
    return 0;
}
