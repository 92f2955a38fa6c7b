// bench_devices: the device services on an emulated phone, each against a
// limit measured in the same run.
//
// - network sharing: a TCP upload from the phone's shell to a server on the
//   PC through usbnet0, the debug link and the PC's TAP interface, against
//   the daemon's own stream throughput for raw bytes ("dev:/dev/zero" read
//   by the host, the same amount) — goal: at least 0.7;
// - ping round-trip time through the bridge against ping over the phone's
//   veth pair (both reported);
// - a screenshot of the phone's 720x1280 screen (noise, so the PNG is large):
//   from "OPEN" of "screenshot:" to its last byte, against running
//   `screencap -p` on the same framebuffer here, its output read by this
//   program — goal: at most 1.3 times.
// Every figure is the fastest of its runs: other work on the machine slows a
// run, never speeds it up.
//
// Needs root (the emulated phone uses namespaces). Its files live in a
// temporary directory under /var/tmp that is removed at the end, and the
// phone is stopped, also when a step fails or the run overstays its time.
// Usage: bench_devices [--mib N] [--turns N] [--shots N]
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "bench_phone.h"
#include "packet_format.h"
#include "wex_client.h"

namespace {

constexpr int kWaitMs = 20000;
constexpr double kShareNetGoal = 0.7;
constexpr double kScreenshotGoal = 1.3;
const std::string kEmu = ZORO_SOURCE_DIR "/emulator/zoro-emu";
const std::string kWex = ZORO_BUILD_DIR "/host/wex";
const std::string kPeer = ZORO_BUILD_DIR "/tests/e2e/sharenet_peer";
const std::string kScreencap = ZORO_BUILD_DIR "/emulator/screencap";

// A program started in the background, ended by its pid.
pid_t spawn(const std::vector<std::string> &argv, const std::string &output) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    std::vector<char *> args;
    for (const std::string &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ) != 0)
        bench_die("cannot start " + argv[0]);
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

void end(pid_t pid) {
    kill(pid, SIGTERM);
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
}

std::vector<std::string> wex_argv(const bench_phone *phone) {
    return {kWex, "-u", bench_phone_info(phone, "usb"), "--identity",
            bench_phone_info(phone, "identity_key")};
}

// Opens `service` on stream `local`; returns the phone's id.
uint32_t open_stream(wex_conn *c, uint32_t local, const std::string &service) {
    static wex_packet p;
    std::string name = service + '\0';
    if (wex_send(c, A_OPEN, local, 0, name.data(), name.size()) != 0)
        bench_die("cannot open " + service);
    for (int i = 0; i < 1000; i++) {
        if (wex_recv(c, &p, kWaitMs) != 1) break;
        if (p.msg.arg1 != local) continue;
        if (p.msg.command == A_OKAY) return p.msg.arg0;
        break;
    }
    bench_die("the phone refused " + service);
}

// Reads `size` bytes of "dev:/dev/zero" as the host; bytes per second.
double raw_stream(const bench_phone *phone, uint64_t size) {
    static wex_packet p;
    wex_conn *c = bench_phone_connect(phone, kWaitMs);
    double start = bench_now();
    uint32_t remote = open_stream(c, 1, "dev:/dev/zero");
    uint64_t got = 0;
    while (got < size) {
        if (wex_recv(c, &p, kWaitMs) != 1) bench_die("dev:/dev/zero ended early");
        if (p.msg.arg1 != 1 || p.msg.command != A_WRTE) continue;
        got += p.msg.data_length;
        if (wex_send(c, A_OKAY, 1, remote, nullptr, 0) != 0) bench_die("cannot acknowledge");
    }
    double seconds = bench_now() - start;
    wex_close(c);
    return (double)got / seconds;
}

// Uploads `size` bytes from the phone's shell to the PC-side server across
// the bridge; bytes per second from the server's acceptance of the
// connection to the last byte (starting the shell in the phone is left out).
double share_net_upload(const bench_phone *phone, uint64_t size) {
    std::string log = phone->dir + "/peer.log";
    pid_t server = spawn(
        {kEmu, "exec", phone->state, "--", kPeer, "serve", "10.0.2.2", "8080", "--discard"}, log);
    for (int i = 0; i < 1000 && bench_read_text(log).find("listening") == std::string::npos; i++)
        usleep(10000);
    std::string script = "exec 3<>/dev/tcp/10.0.2.2/8080 && { printf 'POST /upload "
                         "HTTP/1.0\\r\\nContent-Length: %d\\r\\n\\r\\n' " +
                         std::to_string(size) + "; head -c " + std::to_string(size) +
                         " /dev/zero; } >&3 && cat <&3 >/dev/null";
    int status = bench_run({kEmu, "device", phone->state, "--", "bash", "-c", script});
    int server_status = 0;
    while (waitpid(server, &server_status, 0) < 0 && errno == EINTR) {
    }
    std::string report = bench_read_text(log);
    unsigned long long got = 0;
    double seconds = 0;
    size_t line = report.find('\n');
    if (status != 0 || server_status != 0 || line == std::string::npos ||
        sscanf(report.c_str() + line + 1, "%llu - %lf", &got, &seconds) != 2 || got != size ||
        seconds <= 0)
        bench_die("the upload across the bridge failed: " + report);
    return (double)size / seconds;
}

// The average round-trip time of `ping` from the phone to `address`, ms.
double ping_ms(const bench_phone *phone, const std::string &address) {
    std::string out;
    if (bench_run({kEmu, "device", phone->state, "--", "ping", "-q", "-c", "50", "-i", "0.02", "-W",
                   "2", address},
                  &out) != 0)
        bench_die("ping " + address + " failed: " + out);
    size_t at = out.find("rtt min/avg/max/mdev = ");
    if (at == std::string::npos) bench_die("no round-trip times from ping");
    const char *text = out.c_str() + at + strlen("rtt min/avg/max/mdev = ");
    strtod(text, const_cast<char **>(&text));
    return strtod(text + 1, nullptr);
}

// Fills both pages of the framebuffer with noise.
void noisy_screen(const bench_phone *phone) {
    std::string fb = bench_phone_info(phone, "framebuffer");
    int fd = open(fb.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) bench_die("cannot open the framebuffer");
    std::vector<uint8_t> noise(720 * 2 * 1280 * 2);
    std::mt19937 random(7);
    for (uint8_t &b : noise)
        b = (uint8_t)random();
    if (write(fd, noise.data(), noise.size()) != (ssize_t)noise.size())
        bench_die("cannot fill the framebuffer");
    close(fd);
}

// One screenshot through the daemon, "OPEN" to the last byte; seconds and
// the picture's size.
double screenshot_once(wex_conn *c, uint32_t local, uint64_t *bytes) {
    static wex_packet p;
    double start = bench_now();
    uint32_t remote = open_stream(c, local, "screenshot:");
    *bytes = 0;
    for (;;) {
        if (wex_recv(c, &p, kWaitMs) != 1) bench_die("the screenshot stream failed");
        if (p.msg.arg1 != local) continue;
        if (p.msg.command == A_CLSE) break;
        if (p.msg.command != A_WRTE) continue;
        *bytes += p.msg.data_length;
        if (wex_send(c, A_OKAY, local, remote, nullptr, 0) != 0) bench_die("cannot acknowledge");
    }
    return bench_now() - start;
}

// `screencap -p` on the same framebuffer here, its output read to the end.
double screencap_here(const bench_phone *phone) {
    std::string fb = bench_phone_info(phone, "framebuffer");
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) bench_die("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::string env = "SCREENCAP_FB=" + fb;
    char *argv[] = {const_cast<char *>(kScreencap.c_str()), const_cast<char *>("-p"), nullptr};
    char *envp[] = {env.data(), nullptr};
    double start = bench_now();
    pid_t pid;
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv, envp) != 0) bench_die("screencap");
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    char buffer[65536];
    while (read(out[0], buffer, sizeof(buffer)) > 0) {
    }
    close(out[0]);
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return bench_now() - start;
}

// The fastest of the runs: other work on the machine slows a run, never
// speeds it up.
double fastest(const std::vector<double> &v) {
    return *std::min_element(v.begin(), v.end());
}

} // namespace

int main(int argc, char **argv) {
    uint64_t mib = 64;
    int turns = 2, shots = 7;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (strcmp(argv[i], "--mib") == 0) mib = strtoull(argv[i + 1], nullptr, 10);
        if (strcmp(argv[i], "--turns") == 0) turns = atoi(argv[i + 1]);
        if (strcmp(argv[i], "--shots") == 0) shots = atoi(argv[i + 1]);
    }
    if (mib == 0 || turns < 1 || shots < 1) bench_die("usage: [--mib N] [--turns N] [--shots N]");
    bench_phone_catch_signals(600);
    bench_phone phone;
    bench_phone_make_dir(&phone);
    bench_phone_start(&phone, {});
    const uint64_t size = mib << 20;

    // Screenshots first, while the link is free.
    noisy_screen(&phone);
    std::vector<double> daemon_times, local_times;
    uint64_t png_bytes = 0;
    wex_conn *c = bench_phone_connect(&phone, kWaitMs);
    for (int i = 0; i < shots; i++) {
        daemon_times.push_back(screenshot_once(c, 10 + (uint32_t)i, &png_bytes));
        local_times.push_back(screencap_here(&phone));
    }
    wex_close(c);
    double shot = fastest(daemon_times), here = fastest(local_times);
    printf("screenshot 720x1280 (%.2f MiB PNG), fastest of %d:\n", bench_mib((double)png_bytes),
           shots);
    printf("    through the daemon  %8.1f ms\n    screencap -p here   %8.1f ms\n"
           "    ratio               %8.2f   goal at most %.1f: %s\n\n",
           shot * 1000, here * 1000, shot / here, kScreenshotGoal,
           shot / here <= kScreenshotGoal ? "met" : "NOT MET");
    fflush(stdout);

    // Network sharing: the raw stream and the bridge take turns on the link.
    double raw = 0, shared = 0;
    std::vector<std::string> on = wex_argv(&phone);
    on.insert(on.end(), {"share-net", "on"});
    if (bench_run(on) != 0) bench_die("wex share-net on failed");
    double ping_veth = ping_ms(&phone, "10.212.0.1"), ping_bridge = 0;
    for (int turn = 0; turn < turns; turn++) {
        raw = std::max(raw, raw_stream(&phone, size));
        std::vector<std::string> bridge = {kEmu, "exec", phone.state, "--"};
        for (const std::string &a : wex_argv(&phone))
            bridge.push_back(a);
        bridge.push_back("share-net");
        pid_t pid = spawn(bridge, phone.dir + "/bridge.log");
        std::string out;
        for (int i = 0; i < 50; i++) {
            if (bench_run(
                    {kEmu, "device", phone.state, "--", "ping", "-c", "1", "-W", "1", "10.0.2.2"},
                    &out) == 0)
                break;
            if (i == 49) bench_die("the phone never reached the PC across the bridge");
        }
        shared = std::max(shared, share_net_upload(&phone, size));
        double rtt = ping_ms(&phone, "10.0.2.2");
        ping_bridge = turn == 0 ? rtt : std::min(ping_bridge, rtt);
        end(pid);
        usleep(300000); // the link takes the next host once the last has gone
    }
    printf("network sharing, %llu MiB from the phone, best of %d:\n", (unsigned long long)mib,
           turns);
    printf("    dev:/dev/zero stream     %8.1f MiB/s\n    TCP across the bridge    %8.1f MiB/s\n"
           "    ratio                    %8.2f   goal at least %.1f: %s\n",
           bench_mib(raw), bench_mib(shared), shared / raw, kShareNetGoal,
           shared / raw >= kShareNetGoal ? "met" : "NOT MET");
    printf("ping round trip (average of 50):\n    through the bridge       %8.3f ms\n"
           "    over the veth pair       %8.3f ms\n    ratio                    %8.1f\n",
           ping_bridge, ping_veth, ping_bridge / ping_veth);
    bench_phone_stop();
    return 0;
}
