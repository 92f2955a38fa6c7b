// The wex host server against direct mode, on one emulated phone over its
// USB link, each as a ratio to the other measured in the same run:
//
// - a sequence of `wex shell true` commands: through the server a command
//   skips the attach and the identity handshake (goal: at least 3 times as
//   many commands per second as direct);
// - a push of one file through the data port: through the server the
//   command borrows the data port and moves the bytes itself (goal: at
//   least 0.95 of the direct push's rate).
//
// The runs alternate between the two modes, the fastest of each counting:
// other work on the machine slows a run, never speeds it up.
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "bench_phone.h"

namespace {

void make_file(const std::string &path, uint64_t size) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) bench_die("create " + path);
    std::vector<uint64_t> block(1 << 17); // 1 MiB
    uint64_t x = 0x2545F4914F6CDD1Dull;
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

// Runs wex with `args` after the phone's options; dies when it fails.
void wex(const std::vector<std::string> &args) {
    std::vector<std::string> argv = {WEX_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string out;
    int status = bench_run(argv, &out);
    if (status != 0) bench_die("wex " + args.back() + " exited " + std::to_string(status));
}

// Seconds for `count` commands `wex [--no-server] shell true`.
double shells(int count, bool direct) {
    std::vector<std::string> args = {"shell", "true"};
    if (direct) args.insert(args.begin(), "--no-server");
    double start = bench_now();
    for (int i = 0; i < count; i++)
        wex(args);
    return bench_now() - start;
}

// Bytes per second of one push of `path`.
double push(const std::string &path, uint64_t size, bool direct) {
    std::vector<std::string> args = {"push", path, "/sdcard/bench"};
    if (direct) args.insert(args.begin(), "--no-server");
    double start = bench_now();
    wex(args);
    return (double)size / (bench_now() - start);
}

// The server holds the link, which then refuses direct commands: it is
// started and ended around the runs through it.
void server_on() {
    wex({"start-server"});
    wex({"get-state"}); // attached and authenticated from here
}

void server_off() {
    wex({"kill-server"});
}

} // namespace

int main(int argc, char **argv) {
    uint64_t mib = 256;
    int shells_count = 100, turns = 2;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (strcmp(argv[i], "--mib") == 0)
            mib = strtoull(argv[i + 1], nullptr, 10);
        else if (strcmp(argv[i], "--shells") == 0)
            shells_count = atoi(argv[i + 1]);
        else if (strcmp(argv[i], "--turns") == 0)
            turns = atoi(argv[i + 1]);
    }
    if (mib < 1 || shells_count < 1 || turns < 1) bench_die("sizes and turns must be positive");
    if (geteuid() != 0) bench_die("needs root: the emulated phone uses namespaces");
    signal(SIGPIPE, SIG_IGN);
    bench_phone_catch_signals(900);

    bench_phone phone;
    uint64_t size = mib << 20;
    std::string parent = bench_memory_dir(3 * size + (256u << 20));
    bench_phone_make_dir(&phone, parent);
    std::string source = phone.dir + "/source";
    make_file(source, size);
    bench_phone_start(&phone, {});
    std::string socket = phone.dir + "/server/server.sock";
    setenv("WEX_SERVER_SOCKET", socket.c_str(), 1);
    setenv("WEX_USB", bench_phone_info(&phone, "usb").c_str(), 1);
    setenv("WEX_IDENTITY", bench_phone_info(&phone, "identity_key").c_str(), 1);
    unsetenv("WEX_NO_SERVER");

    printf("wex through its host server against direct mode, one emulated phone over USB;\n"
           "files in %s, the fastest of %d turns counting\n\n",
           parent.c_str(), turns);
    fflush(stdout);
    double direct_shells = 1e9, server_shells = 1e9, direct_push = 0, server_push = 0;
    for (int turn = 0; turn < turns; turn++) {
        direct_shells = std::min(direct_shells, shells(shells_count, true));
        direct_push = std::max(direct_push, push(source, size, true));
        server_on();
        server_shells = std::min(server_shells, shells(shells_count, false));
        server_push = std::max(server_push, push(source, size, false));
        server_off();
    }
    printf("%d x `wex shell true`: direct %.2f s, through the server %.2f s\n", shells_count,
           direct_shells, server_shells);
    printf("  commands per second, server / direct: %.2f (goal: at least 3)\n",
           direct_shells / server_shells);
    printf("push of %llu MiB through the data port: direct %.0f MiB/s, through the server "
           "%.0f MiB/s\n",
           (unsigned long long)mib, bench_mib(direct_push), bench_mib(server_push));
    printf("  rate, server / direct: %.2f (goal: at least 0.95)\n", server_push / direct_push);
    bench_phone_stop();
    return 0;
}
