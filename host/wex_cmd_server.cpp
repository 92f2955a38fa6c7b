/*
 * Client side of the background wex server reached through a local socket path. Each command
 * resolves the path, dials it (`dial_server` starts a detached server when nothing listens), and
 * sends one text request: a command word line and then "key=value" lines. It prints the body or
 * the server's reason. `wex_server_connect` turns an "open" exchange into a relayed connection,
 * and `wex_cmd_server` runs the server in this process.
 */
#include "wex_cmd_server.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "host_util.h"
#include "wex_server.h"
#include "wex_server_proto.h"

namespace {

// Always returns 1, so a caller can return its result as the exit status.
int complain(const std::string &text) {
    fprintf(stderr, "wex: %s\n", text.c_str());
    return 1;
}

// Exit status 2 for a wrong command line, unlike the 1 used for failures.
int usage(const char *text) {
    fprintf(stderr, "usage: wex %s\n", text);
    return 2;
}

bool server_path(char *out, size_t cap) {
    // Zero from `wex_server_socket_path` means the path fit into `cap`.
    if (wex_server_socket_path(out, cap) == 0) return true;
    complain("the server's socket path is too long (set WEX_SERVER_SOCKET)");
    return false;
}

// Whether a server answers on `path`.
bool server_answers(const char *path) {
    int sock = wex_server_dial(path);
    if (sock < 0) return false;
    std::string body;
    // Waits up to 2000 ms for the reply; only an "ok" reply counts, so a server that replies with
    // a reason counts as not answering.
    int r = wex_server_exchange(sock, "ping\n", &body, nullptr, 2000);
    close(sock);
    return r == 1;
}

// `path` as the server sees it: it runs in a directory of its own.
std::string absolute(const char *path) {
    // A null path gives "", and an empty or absolute one is returned unchanged; a relative one is
    // joined to the working directory, e.g. "keys/id" in "/home/u" gives "/home/u/keys/id", and is
    // left relative if `getcwd` fails.
    if (path == nullptr || path[0] == 0 || path[0] == '/') return path != nullptr ? path : "";
    char cwd[4096];
    if (getcwd(cwd, sizeof(cwd)) == nullptr) return path;
    return std::string(cwd) + "/" + path;
}

// Starts a server in the background, detached from this process, with its
// output going to PATH.log. Returns 0 once it answers, or -1 after printing
// why.
int spawn_server(const char *path) {
    char err[512];
    // The socket's directory is checked before anything is forked.
    if (wex_server_check_dir(path, err, sizeof(err)) != 0) {
        complain(err);
        return -1;
    }
    std::string log = std::string(path) + ".log";
    pid_t child = fork();
    if (child < 0) {
        complain(std::string("fork: ") + strerror(errno));
        return -1;
    }
    if (child == 0) {
        // A grandchild in a session of its own: the server outlives this
        // command and its terminal, and nobody has to reap it.
        if (setsid() < 0 || fork() != 0) _exit(0);
        int null_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
        // The log is truncated on each start and readable only by its owner (0600).
        int log_fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (null_fd < 0 || log_fd < 0) _exit(1);
        dup2(null_fd, STDIN_FILENO);
        dup2(log_fd, STDOUT_FILENO);
        dup2(log_fd, STDERR_FILENO);
        // Out of the command's directory, which it must not keep busy; the
        // paths it reads from the environment are made absolute first.
        for (const char *name : {"WEX_IDENTITY", "WEX_WIRELESS_KEY", "WEX_USB_DIR"}) {
            // Relative values of these variables would break once the directory changes to "/", so
            // they are rewritten as absolute paths first.
            const char *value = getenv(name);
            if (value != nullptr && value[0] != 0 && value[0] != '/')
                setenv(name, absolute(value).c_str(), 1);
        }
        if (chdir("/") != 0) _exit(1);
        char *argv[] = {const_cast<char *>("wex"), const_cast<char *>("server"), nullptr};
        // Runs this same executable again as "wex server"; reaching `_exit(127)` means the exec
        // failed.
        execv("/proc/self/exe", argv);
        _exit(127);
    }
    int status;
    // Reaps only the first child, which exits at once; the server itself is not a child of this
    // process.
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    int64_t deadline = host_util_now_ms() + WEX_SERVER_START_MS;
    // Pings every 20 ms until `WEX_SERVER_START_MS` has passed.
    while (host_util_now_ms() < deadline) {
        if (server_answers(path)) return 0;
        usleep(20 * 1000);
    }
    complain(std::string("the wex server did not start; see ") + log);
    return -1;
}

// Connects to the running server, starting one when none listens. Returns
// the socket, or -1 after printing why.
int dial_server(const char *path) {
    int sock = wex_server_dial(path);
    if (sock >= 0) return sock;
    // ENOENT (no socket file) and ECONNREFUSED (a file with no listener) mean that no server runs;
    // any other error is reported without starting one.
    if (errno != ENOENT && errno != ECONNREFUSED) {
        complain(std::string("cannot reach the wex server at ") + path + ": " + strerror(errno));
        return -1;
    }
    if (spawn_server(path) != 0) return -1;
    // Only one redial after a successful start.
    sock = wex_server_dial(path);
    if (sock < 0)
        complain(std::string("cannot reach the wex server at ") + path + ": " + strerror(errno));
    return sock;
}

std::string target_fields(const wex_server_target *t) {
    std::string text;
    // An empty value, or one holding a line feed, is silently left out of the request.
    auto add = [&](const char *key, const std::string &value) {
        // A value is one line of the request.
        if (!value.empty() && value.find('\n') == std::string::npos)
            text += std::string(key) + "=" + value + "\n";
    };
    add("serial", t->serial != nullptr ? t->serial : "");
    // Paths are made absolute because the server works in "/".
    add("usb", absolute(t->usb_path));
    add("tcp", t->tcp_address != nullptr ? t->tcp_address : "");
    add("identity", absolute(t->identity_path));
    add("wireless", absolute(t->wireless_key_path));
    // The timeout is always sent, even when it is 0.
    text += "timeout=" + std::to_string(t->timeout_ms) + "\n";
    if (t->stream_only) text += "stream=1\n";
    return text;
}

// Sends one request and prints a failure. Returns 1 for "ok", 0 after
// printing the server's reason, -1 after printing why the exchange failed.
int ask(const char *path, const std::string &request, std::string *body, int timeout_ms) {
    int sock = dial_server(path);
    if (sock < 0) return -1;
    int r = wex_server_exchange(sock, request, body, nullptr, timeout_ms);
    // Saved because `close` may change errno before the message is built.
    int saved = errno;
    close(sock);
    if (r < 0) {
        complain(std::string("no answer from the wex server: ") + strerror(saved));
        return -1;
    }
    // A reply with a reason is printed here, and 0 is still returned to the caller.
    if (r == 0) complain(*body);
    return r;
}

} // namespace

bool wex_server_wanted(bool no_server) {
    if (no_server) return false;
    const char *env = getenv("WEX_NO_SERVER");
    // The server is wanted when WEX_NO_SERVER is unset, empty or "0"; any other value turns it
    // off, as does `no_server`.
    return env == nullptr || env[0] == 0 || strcmp(env, "0") == 0;
}

wex_conn *wex_server_connect(const wex_server_target *target) {
    char path[256];
    if (!server_path(path, sizeof(path))) return nullptr;
    int sock = dial_server(path);
    if (sock < 0) return nullptr;
    std::string body;
    // The server may first attach to the phone: its own wait is bounded by
    // the timeout, and this one a little later.
    int r = wex_server_exchange(sock, "open\n" + target_fields(target), &body, nullptr,
                                target->timeout_ms + 2000);
    if (r != 1) {
        int saved = errno;
        // errno is saved before `close`; on success the socket goes on to `wex_open_relayed`
        // instead.
        close(sock);
        if (r == 0)
            complain(body);
        else
            complain(std::string("no answer from the wex server: ") + strerror(saved));
        return nullptr;
    }
    std::string state = wex_server_field(body, "state");
    std::string banner = wex_server_field(body, "banner");
    std::string phone = wex_server_field(body, "phone");
    // "dataport" counts as set only when it is exactly "1"; the pointers in `info` point into
    // these local strings and stay valid only until this function returns.
    wex_relay_info info = {state.c_str(), banner.c_str(), wex_server_field(body, "dataport") == "1",
                           path, phone.c_str()};
    char err[256];
    wex_conn *c = wex_open_relayed(sock, &info, err, sizeof(err));
    if (c == nullptr) complain(err);
    return c;
}

int wex_cmd_start_server(const wex_server_target *, int argc, char **) {
    if (argc != 1) return usage("start-server");
    char path[256];
    if (!server_path(path, sizeof(path))) return 1;
    // Returns 0 without starting anything when a server already answers.
    if (server_answers(path)) return 0;
    return spawn_server(path) == 0 ? 0 : 1;
}

int wex_cmd_kill_server(const wex_server_target *, int argc, char **) {
    if (argc != 1) return usage("kill-server");
    char path[256];
    if (!server_path(path, sizeof(path))) return 1;
    int sock = wex_server_dial(path);
    // Any dial failure is taken as no server running, whatever errno says.
    if (sock < 0) return 0; // none runs
    std::string body;
    int r = wex_server_exchange(sock, "kill\n", &body, nullptr, 5000);
    close(sock);
    if (r != 1) return complain("the wex server did not take the request to end");
    // It has ended once its socket is gone.
    int64_t deadline = host_util_now_ms() + WEX_SERVER_START_MS;
    while (host_util_now_ms() < deadline) {
        // The end is detected by the socket file vanishing, checked every 10 ms.
        if (access(path, F_OK) != 0) return 0;
        usleep(10 * 1000);
    }
    return complain("the wex server did not end");
}

int wex_cmd_server(const wex_server_target *target, int argc, char **) {
    if (argc != 1) return usage("server");
    char path[256];
    if (!server_path(path, sizeof(path))) return 1;
    // The explicit identity path is used if given, else the default path, else an empty string;
    // `snprintf` cuts a longer path to 4095 bytes.
    char identity[4096] = "";
    if (target->identity_path != nullptr)
        snprintf(identity, sizeof(identity), "%s", target->identity_path);
    else if (wex_default_identity_path(identity, sizeof(identity)) != 0)
        identity[0] = 0;
    // WEX_USB_DIR comes straight from the environment; `spawn_server` makes it absolute before
    // starting the server.
    wex_server_config config = {path, identity, target->wireless_key_path, getenv("WEX_USB_DIR"),
                                target->timeout_ms};
    return wex_server_run(&config);
}

int wex_cmd_devices(const wex_server_target *target, int argc, char **argv) {
    // "-l" is the only accepted single argument.
    bool full = argc == 2 && strcmp(argv[1], "-l") == 0;
    if (argc > 2 || (argc == 2 && !full)) return usage("devices [-l]");
    char path[256];
    if (!server_path(path, sizeof(path))) return 1;
    std::string body;
    int r =
        ask(path, std::string("devices\n") + (full ? "long=1\n" : ""), &body, target->timeout_ms);
    if (r != 1) return 1;
    fputs(body.c_str(), stdout);
    return fflush(stdout) == 0 ? 0 : 1;
}

int wex_cmd_connect(const wex_server_target *target, int argc, char **argv) {
    if (argc != 2) return usage("connect HOST[:PORT]");
    char path[256];
    if (!server_path(path, sizeof(path))) return 1;
    wex_server_target t = *target;
    // Only the TCP address comes from the command line; the identity, wireless key and timeout are
    // kept from `target`.
    t.usb_path = nullptr;
    t.serial = nullptr;
    t.tcp_address = argv[1];
    std::string body;
    // Allows 2000 ms beyond the timeout, as the server may be dialing the phone.
    if (ask(path, "connect\n" + target_fields(&t), &body, target->timeout_ms + 2000) != 1) return 1;
    fputs(body.c_str(), stdout);
    return fflush(stdout) == 0 ? 0 : 1;
}

int wex_cmd_disconnect(const wex_server_target *target, int argc, char **argv) {
    if (argc > 2) return usage("disconnect [HOST[:PORT] | USB-PATH]");
    char path[256];
    if (!server_path(path, sizeof(path))) return 1;
    std::string request = "disconnect\n";
    // A path names a USB link, anything else a TCP address.
    if (argc == 2) request += std::string(argv[1][0] == '/' ? "usb=" : "tcp=") + argv[1] + "\n";
    std::string body;
    return ask(path, request, &body, target->timeout_ms) == 1 ? 0 : 1;
}

int wex_cmd_server_forward(const wex_server_target *target, int argc, char **argv) {
    const char *text = "forward tcp:LOCAL tcp:REMOTE | --list | --remove tcp:LOCAL | --remove-all";
    std::string request;
    // `--list` and `--remove-all` send only a command line, while `--remove` and the plain form
    // add "local=" and "remote=" fields; the plain form also adds the target's fields.
    if (argc == 2 && strcmp(argv[1], "--list") == 0)
        request = "forward-list\n";
    else if (argc == 2 && strcmp(argv[1], "--remove-all") == 0)
        request = "forward-remove-all\n";
    else if (argc == 3 && strcmp(argv[1], "--remove") == 0)
        request = std::string("forward-remove\nlocal=") + argv[2] + "\n";
    else if (argc == 3 && argv[1][0] != '-')
        request = std::string("forward\nlocal=") + argv[1] + "\nremote=" + argv[2] + "\n" +
                  target_fields(target);
    else
        return usage(text);
    // Requests of more than one line are refused when their last argument holds a line feed;
    // one-line requests skip this check.
    if (request.find('\n') != request.rfind('\n') && strchr(argv[argc - 1], '\n') != nullptr)
        return usage(text);
    char path[256];
    if (!server_path(path, sizeof(path))) return 1;
    std::string body;
    // Allows 2000 ms beyond the timeout, and prints the server's body as it is.
    if (ask(path, request, &body, target->timeout_ms + 2000) != 1) return 1;
    fputs(body.c_str(), stdout);
    return fflush(stdout) == 0 ? 0 : 1;
}
