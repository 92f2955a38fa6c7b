// Wireless discovery on emulated phones, two figures:
//
// 1. `wex devices --wait 1` in the PC namespace of two announcing phones on
//    one network: the time from its start to its second line (the complete
//    list), against the 1-second goal, and its whole run.
// 2. The discovery engine of one phone under a flood of M-SEARCH datagrams
//    (100,000 in 10 s by default) from the PC side: answers received against
//    searches sent, the daemon's CPU time, its RSS before and after two
//    floods (growth would show a leak).
//
// Runs as root (network namespaces). Options: --runs N (list runs, default
// 5), --searches N, --seconds S.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "bench_phone.h"

namespace {

const char EMU[] = ZORO_SOURCE_DIR "/emulator/zoro-emu";
const char WEX[] = ZORO_BUILD_DIR "/host/wex";
const char SEARCH[] = "M-SEARCH * HTTP/1.1\r\nMAN: torvik:zorp/1.0\r\n"
                      "SERVICE-TYPE: _zodevice._tcp\r\n\r\n";

std::string info(const std::string &state, const std::string &key) {
    std::string out;
    if (bench_run({EMU, "info", state, key}, &out) != 0) bench_die("zoro-emu info " + key);
    return out;
}

// Switches announcing on over USB and waits until the daemon announces.
void announce(const std::string &state, const std::string &text) {
    if (bench_run({EMU, "setprop", state, "emu.framework.wireless", text}) != 0)
        bench_die("setprop emu.framework.wireless");
    if (bench_run({WEX, "-u", info(state, "usb"), "--identity", info(state, "identity_key"),
                   "setprop", "wex.wireless.enable", "true"}) != 0)
        bench_die("wex setprop wex.wireless.enable true");
    double deadline = bench_now() + 10;
    std::string value;
    while (bench_run({EMU, "getprop", state, "wex.wireless.enable"}, &value) == 0 &&
           value != "true") {
        if (bench_now() > deadline) bench_die("the phone did not start announcing");
        usleep(20000);
    }
}

// One run of `wex devices --wait 1` in network namespace `netns`: the
// seconds to its second line and to its end, and its line count.
void list_once(const std::string &netns, double *to_list, double *total, int *lines) {
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) bench_die("pipe");
    double start = bench_now();
    pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], STDOUT_FILENO);
        execl("/usr/sbin/ip", "ip", "netns", "exec", netns.c_str(), WEX, "devices", "--wait", "1",
              (char *)nullptr);
        execl("/sbin/ip", "ip", "netns", "exec", netns.c_str(), WEX, "devices", "--wait", "1",
              (char *)nullptr);
        _exit(127);
    }
    close(out[1]);
    *lines = 0;
    *to_list = -1;
    char buf[4096];
    ssize_t n;
    while ((n = read(out[0], buf, sizeof(buf))) > 0) {
        for (ssize_t i = 0; i < n; i++) {
            if (buf[i] != '\n') continue;
            if (++*lines == 2) *to_list = bench_now() - start;
        }
    }
    close(out[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    *total = bench_now() - start;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) bench_die("wex devices failed");
}

long rss_kib(pid_t pid) {
    std::string status = bench_read_text("/proc/" + std::to_string(pid) + "/status");
    size_t at = status.find("VmRSS:");
    return at == std::string::npos ? -1 : atol(status.c_str() + at + 6);
}

// Sends `count` searches to `address`:5454 paced over `seconds`, from a
// socket in network namespace `netns`, and counts the answers that come
// back (waiting one more second for the last ones).
void flood(const std::string &netns, const std::string &address, int count, double seconds,
           int *sent, int *answers) {
    // Only for the flood: the programs this benchmark runs afterwards (zoro-emu
    // stop) must not start inside the phone's network, which they tear down.
    int home = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    int ns = open(("/run/netns/" + netns).c_str(), O_RDONLY | O_CLOEXEC);
    if (home < 0 || ns < 0 || setns(ns, CLONE_NEWNET) != 0) bench_die("setns " + netns);
    close(ns);
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    int size = 8 << 20;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof(size));
    sockaddr_in to = {};
    to.sin_family = AF_INET;
    to.sin_port = htons(5454);
    inet_pton(AF_INET, address.c_str(), &to.sin_addr);
    *sent = *answers = 0;
    const double start = bench_now();
    const int slices = (int)(seconds * 100); // a burst every 10 ms
    char buf[11000];
    for (int slice = 0; slice <= slices + 100; slice++) {
        double slice_at = start + slice * 0.01;
        if (slice < slices) {
            int due = (int)((long long)count * (slice + 1) / slices);
            while (*sent < due) {
                if (sendto(fd, SEARCH, sizeof(SEARCH) - 1, 0, (sockaddr *)&to, sizeof(to)) < 0)
                    break;
                ++*sent;
            }
        }
        for (;;) {
            double left = slice_at + 0.01 - bench_now();
            pollfd p = {fd, POLLIN, 0};
            if (poll(&p, 1, left > 0 ? (int)(left * 1000) + 1 : 0) <= 0) break;
            while (recv(fd, buf, sizeof(buf), 0) > 0)
                ++*answers;
        }
    }
    close(fd);
    if (setns(home, CLONE_NEWNET) != 0) bench_die("setns back");
    close(home);
}

} // namespace

int main(int argc, char **argv) {
    int runs = 5, searches = 100000;
    double seconds = 10;
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "--runs") == 0 && i + 1 < argc) {
            runs = atoi(argv[++i]);
        } else if (strcmp(argv[i], "--searches") == 0 && i + 1 < argc) {
            searches = atoi(argv[++i]);
        } else if (strcmp(argv[i], "--seconds") == 0 && i + 1 < argc) {
            seconds = atof(argv[++i]);
        } else {
            fprintf(stderr, "usage: bench_discovery [--runs N] [--searches N] [--seconds S]\n");
            return 2;
        }
    }
    if (runs < 1 || searches < 1 || !(seconds > 0)) bench_die("bad option value");
    bench_phone_catch_signals(600);

    // Two phones on one network: the first through the shared harness, the
    // second beside it in the run's directory (its owner watchdog stops it
    // should this program die).
    bench_phone a;
    bench_phone_make_dir(&a);
    // The shared network's records go with the run's directory.
    setenv("ZORO_EMU_NET_DIR", (a.dir + "/nets").c_str(), 1);
    std::string net = "bench" + std::to_string(getpid());
    std::string b_state = a.dir + "/phone-b";
    if (bench_run({EMU, "create", a.state, "--net", net, "--device-name", "Bench A", "--serial",
                   "BENCH-A"}) != 0 ||
        bench_run({EMU, "create", b_state, "--net", net, "--device-name", "Bench B", "--serial",
                   "BENCH-B"}) != 0)
        bench_die("zoro-emu create");
    bench_phone_start(&a, {});
    if (bench_run({EMU, "start", b_state}) != 0) {
        bench_run({EMU, "stop", b_state});
        bench_die("zoro-emu start (second phone)");
    }
    announce(a.state, "bench A");
    announce(b_state, "bench B");
    std::string netns = info(a.state, "pc_netns");

    std::vector<double> to_list, totals;
    for (int i = 0; i < runs; i++) {
        double t = 0, total = 0;
        int lines = 0;
        list_once(netns, &t, &total, &lines);
        if (lines != 2 || t < 0)
            bench_die("wex devices listed " + std::to_string(lines) + " phones");
        to_list.push_back(t);
        totals.push_back(total);
    }
    std::sort(to_list.begin(), to_list.end());
    std::sort(totals.begin(), totals.end());
    double median = to_list[to_list.size() / 2];
    printf("wex devices --wait 1, 2 phones, %d runs:\n", runs);
    printf("  complete list after  %.3f s median (best %.3f, worst %.3f): %.3f of the 1 s goal\n",
           median, to_list.front(), to_list.back(), median / 1.0);
    printf("  whole run            %.3f s median\n", totals[totals.size() / 2]);

    // The flood goes to phone A; B stays quiet.
    bench_run({EMU, "stop", b_state});
    std::string address = info(a.state, "phone_addr");
    long ticks_per_s = sysconf(_SC_CLK_TCK);
    long rss_start = rss_kib(a.daemon);
    for (int round = 1; round <= 2; round++) {
        uint64_t cpu0 = bench_cpu_ticks(a.daemon);
        double t0 = bench_now();
        int sent = 0, answers = 0;
        flood(netns, address, searches, seconds, &sent, &answers);
        double wall = bench_now() - t0;
        double cpu = (double)(bench_cpu_ticks(a.daemon) - cpu0) / (double)ticks_per_s;
        printf("flood %d: %d M-SEARCH in %.1f s (%.0f/s), %d answers: %.3f of the searches\n",
               round, sent, wall, sent / wall, answers, (double)answers / sent);
        printf("  daemon CPU %.2f s: %.3f of one CPU over the flood, %.1f us per search\n", cpu,
               cpu / wall, cpu * 1e6 / sent);
        printf("  daemon RSS %ld KiB before the first flood, %ld KiB now\n", rss_start,
               rss_kib(a.daemon));
    }
    bench_phone_stop();
    return 0;
}
