/*
 * Runs the zoro-emu tool as a child process for each phone operation, through run_command, which
 * feeds standard input and collects both outputs under a deadline. Phone owns one state directory.
 * Create, start, stop, getprop, setprop, info, device and exec each build an argument list of a
 * subcommand followed by that directory, then call emu, which prints stderr when a command fails.
 * Start and stop scan the run subdirectory for sanitizer reports and rename each one, so it fails
 * a test only once. The wait helpers poll the logcat file or /proc every 20 ms through wait_until.
 */
#include "phone.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <regex>
#include <sstream>

// Read by emu_environment, which copies the test's own environment into each child.
extern char **environ;

namespace {

const char ZORO_EMU[] = ZORO_SOURCE_DIR "/emulator/zoro-emu";

// A monotonic clock keeps deadlines unaffected when the wall clock is changed.
long long now_ms() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

// Where the sanitizers of the phone's programs write their reports: the
// phone's run directory, seen inside the sandbox as /dev/__emulator__. Each
// process writes "sanitizer.PID"; Phone::check_sanitizer_reports reads them.
const char SANITIZER_LOG_PATH[] = "log_path=/dev/__emulator__/sanitizer";
const char *const SANITIZER_VARIABLES[] = {"ASAN_OPTIONS=", "UBSAN_OPTIONS=", "TSAN_OPTIONS="};

// The environment for zoro-emu: the build under test, this process as the
// phone's owner so that a phone outliving a killed test is stopped, and the
// sanitizers' options with the report file added (a sanitized build's
// reports would otherwise be lost in the logcat).
std::vector<std::string> emu_environment() {
    std::vector<std::string> env;
    // One string per entry of SANITIZER_VARIABLES, at the same index.
    std::string options[std::size(SANITIZER_VARIABLES)]; // fields as set, each with a ':'
    for (char **e = environ; *e; ++e) {
        std::string entry = *e;
        // These two are dropped here and added again at the end, so the child always gets the
        // values set by this process rather than inherited ones.
        if (entry.rfind("ZORO_BUILD_DIR=", 0) == 0 || entry.rfind("ZORO_EMU_OWNER=", 0) == 0)
            continue;
        bool sanitizer = false;
        for (size_t i = 0; i < std::size(SANITIZER_VARIABLES); i++) {
            size_t prefix = strlen(SANITIZER_VARIABLES[i]);
            if (entry.compare(0, prefix, SANITIZER_VARIABLES[i]) != 0) continue;
            // The sandbox does not show the machine's files, so a
            // suppressions file (for the test processes) is left out.
            std::istringstream fields(entry.substr(prefix));
            // Example: "ASAN_OPTIONS=detect_leaks=1:suppressions=x.supp" keeps "detect_leaks=1:"
            // and ends up as "ASAN_OPTIONS=detect_leaks=1:log_path=/dev/__emulator__/sanitizer".
            for (std::string field; std::getline(fields, field, ':');)
                if (!field.empty() && field.rfind("suppressions=", 0) != 0)
                    options[i] += field + ":";
            sanitizer = true;
        }
        if (!sanitizer) env.push_back(entry);
    }
    // All three variables are emitted even when unset in this process, for example as
    // "UBSAN_OPTIONS=log_path=/dev/__emulator__/sanitizer".
    for (size_t i = 0; i < std::size(SANITIZER_VARIABLES); i++)
        env.push_back(SANITIZER_VARIABLES[i] + options[i] + SANITIZER_LOG_PATH);
    env.push_back(std::string("ZORO_BUILD_DIR=") + ZORO_BUILD_DIR);
    env.push_back("ZORO_EMU_OWNER=" + std::to_string(getpid()));
    return env;
}

// Adds to *count without resetting it. A null re means a plain substring search for needle, and a
// line with several matches counts once.
void count_lines(const std::string &text, const std::regex *re, const std::string &needle,
                 int *count) {
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        if (re ? std::regex_search(line, *re) : line.find(needle) != std::string::npos) ++*count;
    }
}

} // namespace

CommandResult run_command(const std::vector<std::string> &argv, const std::string &input,
                          int timeout_ms) {
    CommandResult result;
    int in[2], out[2], err[2];
    // O_CLOEXEC keeps these ends out of other children. The dup2 actions below create fds 0 to 2
    // without the flag, so the child still gets its three streams.
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
        result.err = "pipe failed"; // only when descriptors run out; the test fails
        return result;
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    std::vector<char *> args;
    for (const std::string &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    std::vector<std::string> env = emu_environment();
    std::vector<char *> envp;
    for (std::string &e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t pid;
    // posix_spawnp searches PATH when args[0] has no slash. It returns an error number instead of
    // setting errno, hence strerror(rc).
    int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // The parent must close the child's ends, or reads on out[0] and err[0] would never see end of
    // file after the child exits.
    close(in[0]);
    close(out[1]);
    close(err[1]);
    if (rc != 0) {
        close(in[1]);
        close(out[0]);
        close(err[0]);
        result.err = std::string("cannot run ") + argv[0] + ": " + strerror(rc);
        return result;
    }

    // Feed the input and collect both outputs without blocking on either.
    signal(SIGPIPE, SIG_IGN);
    size_t fed = 0;
    int in_fd = in[1];
    // With no input, closing at once gives the child end of file immediately.
    if (input.empty()) {
        close(in_fd);
        in_fd = -1;
    }
    const long long deadline = now_ms() + timeout_ms;
    bool open_out = true, open_err = true;
    while (open_out || open_err) {
        long long left = deadline - now_ms();
        if (left <= 0) {
            kill(pid, SIGKILL);
            result.err += "\n[killed after " + std::to_string(timeout_ms) + " ms]";
            break;
        }
        // poll ignores negative descriptors, so closed outputs and finished input drop out of the
        // set.
        struct pollfd pfds[3] = {{open_out ? out[0] : -1, POLLIN, 0},
                                 {open_err ? err[0] : -1, POLLIN, 0},
                                 {in_fd, POLLOUT, 0}};
        // On EINTR, every revents stays 0 and the loop simply polls again with the time left.
        if (poll(pfds, 3, (int)left) < 0 && errno != EINTR) break;
        char buf[4096];
        for (int i = 0; i < 2; ++i) {
            if (!pfds[i].revents) continue;
            ssize_t n = read(pfds[i].fd, buf, sizeof(buf));
            if (n > 0)
                (i == 0 ? result.out : result.err).append(buf, (size_t)n);
            else if (n == 0 || errno != EINTR)
                (i == 0 ? open_out : open_err) = false;
        }
        if (in_fd >= 0 && pfds[2].revents) {
            ssize_t n = write(in_fd, input.data() + fed, input.size() - fed);
            if (n > 0) fed += (size_t)n;
            // A failed write, such as EPIPE after the child closes its input, abandons the rest of
            // the input.
            if (n < 0 || fed == input.size()) {
                close(in_fd);
                in_fd = -1;
            }
        }
    }
    if (in_fd >= 0) close(in_fd);
    close(out[0]);
    close(err[0]);
    int status = 0;
    // Also reaps a child killed at the deadline.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // Example: a child killed by SIGKILL (9) gives status 137. The -1 default remains only when
    // spawning fails.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}

std::string read_file(const std::string &path) {
    std::string data;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return data;
    char buf[65536];
    ssize_t n;
    // Stops at end of file or at the first read error, returning what was read so far.
    while ((n = read(fd, buf, sizeof(buf))) > 0)
        data.append(buf, (size_t)n);
    close(fd);
    return data;
}

bool wait_until(const std::function<bool()> &condition, int timeout_ms) {
    const long long deadline = now_ms() + timeout_ms;
    for (;;) {
        // The condition is checked before the deadline, so it runs at least once even with a
        // timeout of 0.
        if (condition()) return true;
        if (now_ms() >= deadline) return false;
        usleep(20000);
    }
}

Phone::Phone() {
    // Shared by all Phones in the process. Combined with the pid, it keeps names unique across
    // concurrent test processes, for example ".../4321-3".
    static std::atomic<int> counter{0};
    std::filesystem::create_directories(ZORO_E2E_RUN_DIR);
    // Short names keep socket paths under the state directory well within
    // the 108-byte limit of local socket addresses.
    state_ = std::string(ZORO_E2E_RUN_DIR) + "/" + std::to_string(getpid()) + "-" +
             std::to_string(++counter);
}

Phone::~Phone() {
    stop();
    // PhoneTest::TearDown sets keep when the test failed.
    if (keep) {
        fprintf(stderr, "phone state kept in %s\n", state_.c_str());
    } else {
        std::error_code ignored;
        std::filesystem::remove_all(state_, ignored);
    }
}

std::string Phone::path(const std::string &phone_path) const {
    // Example: "/cache/zoro.log" maps to state_ + "/root/cache/zoro.log".
    return state_ + "/root" + phone_path;
}

CommandResult Phone::emu(const std::vector<std::string> &args, const std::string &input) const {
    std::vector<std::string> argv{ZORO_EMU};
    argv.insert(argv.end(), args.begin(), args.end());
    CommandResult r = run_command(argv, input);
    // Only failures that wrote to stderr are printed, prefixed with the subcommand.
    if (r.status != 0 && !r.err.empty())
        fprintf(stderr, "zoro-emu %s: %s\n", args.empty() ? "" : args[0].c_str(), r.err.c_str());
    return r;
}

bool Phone::create(const std::vector<std::string> &options) {
    std::vector<std::string> args{"create", state_};
    args.insert(args.end(), options.begin(), options.end());
    return emu(args).status == 0;
}

void Phone::check_sanitizer_reports() const {
    std::error_code ignored;
    // The error_code overload turns a missing run directory into an empty loop instead of an
    // exception.
    for (const auto &entry : std::filesystem::directory_iterator(state_ + "/run", ignored)) {
        std::string name = entry.path().filename().string();
        // Files already renamed with ".reported" are skipped.
        if (name.rfind("sanitizer.", 0) != 0 || name.find(".reported") != std::string::npos)
            continue;
        ADD_FAILURE() << "sanitizer report of a program on the phone (" << entry.path().string()
                      << "):\n"
                      << read_file(entry.path().string());
        // Reported once; the phone's next start clears the run directory.
        std::filesystem::rename(entry.path(), entry.path().string() + ".reported", ignored);
    }
}

bool Phone::start(const PhoneOptions &options) {
    // Reports still left from the previous run are raised before the start clears the run
    // directory.
    check_sanitizer_reports();
    std::vector<std::string> args{"start", state_};
    if (options.recovery) args.push_back("--recovery");
    if (!options.usb) args.push_back("--no-usb");
    if (!options.data_port) args.push_back("--no-data-port");
    return emu(args).status == 0;
}

bool Phone::stop() {
    if (!std::filesystem::exists(state_ + "/phone")) return true; // never created
    bool stopped = emu({"stop", state_}).status == 0;
    // Checked after stopping, so reports written while programs exit are included.
    check_sanitizer_reports();
    return stopped;
}

std::string Phone::getprop(const std::string &name) const {
    std::string out = emu({"getprop", state_, name}).out;
    // Drops the single trailing newline of the tool's output, so "" means no value.
    if (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

bool Phone::setprop(const std::string &name, const std::string &value) const {
    return emu({"setprop", state_, name, value}).status == 0;
}

std::string Phone::info(const std::string &key) const {
    std::string out = emu({"info", state_, key}).out;
    if (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

int Phone::daemon_pid() const {
    std::string pid = info("pid");
    // atoi gives 0 for non-numeric output, which wait_for_daemon_idle treats as not running
    // because it requires pid > 0.
    return pid.empty() ? -1 : atoi(pid.c_str());
}

int Phone::wait_for_daemon_idle(int timeout_ms) const {
    int pid = -1;
    bool idle = wait_until(
        [&] {
            // Re-read on each poll, so the pid returned is that of the daemon that was found idle.
            pid = daemon_pid();
            // The kernel names where the main thread sleeps; poll and epoll
            // waits both carry "poll" in the name.
            return pid > 0 && read_file("/proc/" + std::to_string(pid) + "/wchan").find("poll") !=
                                  std::string::npos;
        },
        timeout_ms);
    return idle ? pid : -1;
}

std::string Phone::logcat() const {
    return read_file(state_ + "/logcat");
}

bool Phone::wait_for_logcat(const std::string &text, int count, int timeout_ms) const {
    return wait_until(
        [&] {
            int found = 0;
            // Each poll rereads the whole logcat file and counts from zero.
            count_lines(logcat(), nullptr, text, &found);
            return found >= count;
        },
        timeout_ms);
}

bool Phone::wait_for_logcat_line(const std::string &pattern, int count, int timeout_ms) const {
    // Compiled once, outside the polling loop. An invalid pattern throws std::regex_error here.
    const std::regex re(pattern);
    return wait_until(
        [&] {
            int found = 0;
            count_lines(logcat(), &re, "", &found);
            return found >= count;
        },
        timeout_ms);
}

CommandResult Phone::device(const std::vector<std::string> &cmd, const std::string &input) const {
    // "--" separates zoro-emu's own arguments from the command run on the phone.
    std::vector<std::string> args{"device", state_, "--"};
    args.insert(args.end(), cmd.begin(), cmd.end());
    return emu(args, input);
}

CommandResult Phone::exec(const std::vector<std::string> &cmd, const std::string &input) const {
    std::vector<std::string> args{"exec", state_, "--"};
    args.insert(args.end(), cmd.begin(), cmd.end());
    return emu(args, input);
}

void PhoneTest::SetUp() {
    // Phones need network namespaces and mounts.
    if (geteuid() != 0) GTEST_SKIP() << "emulated phones need root";
}

void PhoneTest::TearDown() {
    if (HasFailure()) {
        // Set before stopping, so the destructor leaves the state directory for inspection.
        phone.keep = true;
        fprintf(stderr, "logcat of %s:\n%s\n", phone.state().c_str(), phone.logcat().c_str());
    }
    // Stopping while the test is still current makes shutdown sanitizer reports fail this test.
    phone.stop();
}
