// Speed of the backup services on an emulated phone over its USB link, each
// figure a ratio to a limit measured in the same run on the same files:
//
// - "backuplist:-lRa" of a tree of 100,000 entries, read by this program
//   through the link, against `find` printing the same fields (mode, owner,
//   group, size, time, name) of the same tree into a pipe this program reads
//   (goal: at most 1.5 times as long);
// - "backupstat:" of the same tree against `du -sb --apparent-size` (goal: at
//   most 1.5 times as long);
// - `wex backup` of 1 GiB in 10,000 files against `wex pull` of the same
//   tree (goal: at least 0.9 of its throughput).
//
// Needs root (the emulated phone uses namespaces). The phone and its files
// live in a temporary directory, in memory (/dev/shm) when the machine
// allows, removed at the end. Usage:
//   bench_backup [--entries N] [--mib N] [--files N] [--turns N]
// (--turns: runs of each measurement, the fastest counting; default 3)
//
// Wall-clock figures swing on a busy machine; the CPU time of each side is
// printed beside them.
#include <fcntl.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "bench_phone.h"
#include "wex_client.h"
#include "wex_sync.h"

namespace {

constexpr int kTimeoutMs = 120000;
const char kListTree[] = "/data/local/tmp/list_tree";
const char kBackupTree[] = "/data/local/tmp/backup_tree";

void make_file(const std::string &path, size_t size, uint64_t seed) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) bench_die("create " + path);
    if (size == 0) {
        close(fd);
        return;
    }
    std::string data(size, '\0');
    uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
    for (size_t i = 0; i < size; i += 8) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        memcpy(&data[i], &x, std::min<size_t>(8, size - i));
    }
    if (write(fd, data.data(), size) != (ssize_t)size) bench_die("write " + path);
    close(fd);
}

// `dirs` directories of `per_dir` files of `size` bytes under `top`.
void make_tree(const std::string &top, int dirs, int per_dir, size_t size) {
    if (mkdir(top.c_str(), 0755) != 0) bench_die("mkdir " + top);
    for (int d = 0; d < dirs; d++) {
        std::string dir = top + "/d" + std::to_string(d);
        if (mkdir(dir.c_str(), 0755) != 0) bench_die("mkdir " + dir);
        for (int f = 0; f < per_dir; f++)
            make_file(dir + "/f" + std::to_string(f), size, (uint64_t)d * 100003 + f);
    }
}

// Runs `argv` with its standard output into a pipe that this program reads
// to the end. Returns the seconds taken and the bytes read.
double time_pipe(const std::vector<std::string> &argv, uint64_t *bytes) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) bench_die("pipe");
    double start = bench_now();
    pid_t pid = fork();
    if (pid < 0) bench_die("fork");
    if (pid == 0) {
        dup2(fds[1], STDOUT_FILENO);
        std::vector<char *> args;
        for (const std::string &a : argv)
            args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        _exit(127);
    }
    close(fds[1]);
    static char buffer[1 << 16];
    *bytes = 0;
    for (ssize_t n; (n = read(fds[0], buffer, sizeof(buffer))) != 0;) {
        if (n < 0) bench_die("read from " + argv[0]);
        *bytes += (uint64_t)n;
    }
    close(fds[0]);
    int status;
    waitpid(pid, &status, 0);
    double elapsed = bench_now() - start;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) bench_die(argv[0] + " failed");
    return elapsed;
}

// Opens `name` on a new connection and reads its whole answer. Returns the
// seconds from the "OPEN" to the end of the stream; the answer goes to
// `answer` (or only its length to `*bytes` when `answer` is null).
double time_service(const bench_phone *phone, const std::string &name, uint64_t *bytes,
                    std::string *answer) {
    wex_conn *c = bench_phone_connect(phone, kTimeoutMs);
    wex_sync_conn *m = wex_sync_conn_new(c, kTimeoutMs);
    char err[512];
    bool refused = false;
    double start = bench_now();
    wex_sync *s = wex_sync_open_service(m, name.c_str(), &refused, err, sizeof(err));
    if (s == nullptr) bench_die(name + ": " + err);
    static char buffer[1 << 16];
    *bytes = 0;
    for (;;) {
        ssize_t n = wex_sync_read(s, buffer, sizeof(buffer));
        if (n < 0) bench_die(name + ": the stream failed");
        *bytes += (uint64_t)n;
        if (answer != nullptr) answer->append(buffer, (size_t)n);
        if (n < (ssize_t)sizeof(buffer)) break;
    }
    double elapsed = bench_now() - start;
    wex_sync_abort(s);
    wex_sync_conn_free(m);
    wex_close(c);
    return elapsed;
}

size_t count_lines(const std::string &text, char first) {
    size_t n = 0;
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) break;
        if (end > at && text[at] == first) n++;
        at = end + 1;
    }
    return n;
}

// Runs wex with `args` on the phone; returns the seconds taken.
double time_wex(const bench_phone *phone, const std::vector<std::string> &args) {
    std::vector<std::string> argv = {WEX_BIN,
                                     "-u",
                                     bench_phone_info(phone, "usb"),
                                     "--identity",
                                     bench_phone_info(phone, "identity_key"),
                                     "--timeout",
                                     "120"};
    argv.insert(argv.end(), args.begin(), args.end());
    double start = bench_now();
    std::string out;
    int status = bench_run(argv, &out);
    double elapsed = bench_now() - start;
    if (status != 0) bench_die("wex " + args[0] + " failed: " + out);
    return elapsed;
}

// CPU seconds of this program's children that have been waited for.
double children_cpu() {
    rusage usage;
    getrusage(RUSAGE_CHILDREN, &usage);
    return (double)usage.ru_utime.tv_sec + (double)usage.ru_utime.tv_usec / 1e6 +
           (double)usage.ru_stime.tv_sec + (double)usage.ru_stime.tv_usec / 1e6;
}

// CPU seconds of the daemon so far (clock ticks: 10 ms steps).
double daemon_cpu(const bench_phone *phone) {
    return (double)bench_cpu_ticks(phone->daemon) / (double)sysconf(_SC_CLK_TCK);
}

// The smaller of two CPU figures, where a negative one is not measured yet.
double least(double a, double b) {
    return a < 0 ? b : std::min(a, b);
}

} // namespace

int main(int argc, char **argv) {
    int entries = 100000, files = 10000, turns = 3;
    uint64_t mib = 1024;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (strcmp(argv[i], "--entries") == 0)
            entries = atoi(argv[i + 1]);
        else if (strcmp(argv[i], "--mib") == 0)
            mib = strtoull(argv[i + 1], nullptr, 10);
        else if (strcmp(argv[i], "--files") == 0)
            files = atoi(argv[i + 1]);
        else if (strcmp(argv[i], "--turns") == 0)
            turns = atoi(argv[i + 1]);
    }
    if (entries < 100 || files < 100 || mib < 1 || turns < 1)
        bench_die("--entries and --files at least 100, --mib and --turns at least 1");
    if (geteuid() != 0) bench_die("needs root: the emulated phone uses namespaces");
    signal(SIGPIPE, SIG_IGN);
    double begun = bench_now();

    bench_phone phone;
    uint64_t bytes = mib << 20;
    // The tree on the phone, its backup and its pull, with room to spare.
    std::string parent = bench_memory_dir(3 * bytes + (512u << 20));
    bench_phone_make_dir(&phone, parent);
    bench_phone_catch_signals(3600);
    bench_phone_start(&phone, {});
    std::string root = phone.state + "/root";

    // 100 entries per directory: the directories and their files.
    int dirs = entries / 100;
    make_tree(root + kListTree, dirs, 99, 0);
    int backup_dirs = std::max(1, files / 100);
    size_t file_size = (size_t)(bytes / (uint64_t)(backup_dirs * 100));
    make_tree(root + kBackupTree, backup_dirs, 100, file_size);
    printf("backup services over the emulated USB link; files in %s%s; the fastest of %d turns "
           "counting\n\n",
           parent.c_str(), parent == "/var/tmp" ? " (on disk)" : " (in memory)", turns);

    // Wall-clock time, and CPU time: the daemon's (all its threads, the
    // forwarding of the answer included) against the command's.
    double list = 1e9, find = 1e9, stat = 1e9, du = 1e9;
    double list_cpu = -1, find_cpu = -1, stat_cpu = -1, du_cpu = -1;
    uint64_t list_bytes = 0, find_bytes = 0, n = 0;
    for (int turn = 0; turn < turns; turn++) {
        std::string listing;
        double cpu = daemon_cpu(&phone);
        list = std::min(list, time_service(&phone, std::string("backuplist:-lRa:") + kListTree,
                                           &list_bytes, turn == 0 ? &listing : nullptr));
        list_cpu = least(list_cpu, daemon_cpu(&phone) - cpu);
        if (turn == 0 &&
            count_lines(listing, '1') + count_lines(listing, '3') != (size_t)dirs * 100)
            bench_die("the listing does not hold every entry");
        cpu = children_cpu();
        find = std::min(find, time_pipe({"find", root + kListTree, "-mindepth", "1", "-printf",
                                         "%m %U %G %s %T@ %f\\n"},
                                        &find_bytes));
        find_cpu = least(find_cpu, children_cpu() - cpu);
        std::string answer;
        cpu = daemon_cpu(&phone);
        stat = std::min(stat,
                        time_service(&phone, std::string("backupstat:") + kListTree, &n, &answer));
        stat_cpu = least(stat_cpu, daemon_cpu(&phone) - cpu);
        std::string du_out;
        cpu = children_cpu();
        double start = bench_now();
        if (bench_run({"/usr/bin/du", "-sb", "--apparent-size", root + kListTree}, &du_out) != 0)
            bench_die("du failed");
        du = std::min(du, bench_now() - start);
        du_cpu = least(du_cpu, children_cpu() - cpu);
        // Both count the same bytes.
        if (answer.find(":" + du_out.substr(0, du_out.find('\t')) + ":") == std::string::npos)
            bench_die("backupstat " + answer + " against du " + du_out);
    }
    printf("\"backuplist:-lRa\" of %d entries (%.1f MiB): %.3f s; find -printf (%.1f MiB): %.3f s; "
           "ratio %.2f (goal <= 1.5)\n",
           dirs * 100, bench_mib((double)list_bytes), list, bench_mib((double)find_bytes), find,
           list / find);
    printf("  CPU: daemon %.2f s, find %.2f s\n", list_cpu, find_cpu);
    // The listing crosses the link one packet at a time; what that alone
    // costs for its bytes, for reference.
    const link_bound_pinning anywhere = {"any CPU", -1, -1, -1};
    double bound = bench_phone_bound(&phone, &anywhere);
    printf("  (the link's one-packet-in-flight bound, %.1f MiB/s, moves the listing's bytes in "
           "%.3f s)\n",
           bench_mib(bound), (double)list_bytes / bound);
    printf("\"backupstat:\" of the same tree: %.3f s; du -sb --apparent-size: %.3f s; ratio %.2f "
           "(goal <= 1.5)\n",
           stat, du, stat / du);
    printf("  CPU: daemon %.2f s, du %.2f s\n", stat_cpu, du_cpu);
    fflush(stdout);

    double backup = 1e9, pull = 1e9;
    double backup_cpu[2] = {-1, -1}, pull_cpu[2] = {-1, -1}; // wex, daemon
    std::string saved = phone.dir + "/saved", pulled = phone.dir + "/pulled";
    // The two take turns going first, so that neither always finds the
    // other's pages to reclaim.
    for (int turn = 0; turn < 2 * turns; turn++) {
        bool backing_up = (turn & 1) == (turn / 2 & 1);
        double host = children_cpu(), device = daemon_cpu(&phone);
        double *cpu = backing_up ? backup_cpu : pull_cpu;
        if (backing_up)
            backup = std::min(backup, time_wex(&phone, {"backup", kBackupTree, saved}));
        else
            pull = std::min(pull, time_wex(&phone, {"pull", kBackupTree, pulled}));
        cpu[0] = least(cpu[0], children_cpu() - host);
        cpu[1] = least(cpu[1], daemon_cpu(&phone) - device);
        if (bench_run({"/usr/bin/rm", "-rf", backing_up ? saved : pulled}) != 0) bench_die("rm");
    }
    double moved = (double)file_size * backup_dirs * 100;
    printf("wex backup of %.0f MiB in %d files: %.1f MiB/s; wex pull: %.1f MiB/s; ratio %.2f "
           "(goal >= 0.9)\n",
           bench_mib(moved), backup_dirs * 100, bench_mib(moved) / backup, bench_mib(moved) / pull,
           pull / backup);
    printf("  CPU: wex backup %.2f s + daemon %.2f s; wex pull %.2f s + daemon %.2f s\n",
           backup_cpu[0], backup_cpu[1], pull_cpu[0], pull_cpu[1]);

    bench_phone_stop();
    printf("\n(%.0f s)\n", bench_now() - begun);
    return 0;
}
