// wex: the host tool. Connects to a phone over its USB link or TCP and runs
// one command.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "hostkeys.h"
#include "identity.h"
#include "wex_client.h"
#include "wex_cmd_backup.h"
#include "wex_cmd_devices.h"
#include "wex_cmd_pipe.h"
#include "wex_cmd_device_services.h"
#include "wex_cmd_sharenet.h"
#include "wex_cmd_props.h"
#include "wex_cmd_server.h"
#include "wex_cmd_sync.h"
#include "wex_discovery.h"
#include "wex_streams.h"

namespace {

// Parsed global flags, filled in by main. A null pointer means the flag was not given. Environment
// fallbacks are applied later, not here: in connect_phone, server_target, run_forward and
// run_devices. The first three fields have no default initializer, so main sets them by aggregate
// initialization.
struct options {
    const char *usb_path;
    const char *identity_path;
    // Milliseconds, from --timeout through parse_timeout, or WEX_DEFAULT_TIMEOUT_MS when the flag
    // is absent.
    int timeout_ms;
    const char *tcp_address = nullptr;       // -t HOST[:PORT]
    const char *debug_key_path = nullptr;    // --debug-key FILE
    const char *wireless_key_path = nullptr; // --wireless-key FILE
    const char *serial = nullptr;            // -s SERIAL
    bool no_server = false;                  // --no-server
};

// One row of the command table. print_usage prints usage and help. run receives argv starting at
// the command word, so argc counts that word: for "pipe open ARG", argv[0] is "pipe" and ARG is
// argv[2].
struct command {
    const char *name;
    const char *usage;
    const char *help;
    int (*run)(const options *opts, int argc, char **argv);
};

// These are declared ahead because the commands table and run_server_command refer to them before
// their definitions.
int run_get_state(const options *opts, int argc, char **argv);
int run_shell(const options *opts, int argc, char **argv);
int run_forward(const options *opts, int argc, char **argv);
int run_reboot(const options *opts, int argc, char **argv);
int run_root(const options *opts, int argc, char **argv);
int run_usb(const options *opts, int argc, char **argv);
int run_tcpip(const options *opts, int argc, char **argv);
int run_getprop(const options *opts, int argc, char **argv);
int run_setprop(const options *opts, int argc, char **argv);
int run_version(const options *opts, int argc, char **argv);
int run_framework(const options *opts, int argc, char **argv);
int run_pipe_open(const options *opts, int argc, char **argv);
int run_pipe_close(const options *opts, int argc, char **argv);
int run_keygen(const options *opts, int argc, char **argv);
int run_help(const options *opts, int argc, char **argv);
int run_devices(const options *opts, int argc, char **argv);
wex_conn *connect_phone(const options *opts, bool stream_only = false);
wex_server_target server_target(const options *opts);

// A command that goes through the host server.
template <int (*run)(const wex_server_target *, int, char **)>
int run_server_command(const options *opts, int argc, char **argv) {
    // The target is built from the raw options only. No phone is connected here; the wex_cmd
    // function deals with the host server itself.
    wex_server_target target = server_target(opts);
    return run(&target, argc, argv);
}

// The file commands check their arguments before they connect.
wex_conn *connect_for_command(const void *opts, bool stream_only) {
    // This recovers the options pointer that wex_cmd_env carries as an opaque context. Every env
    // built in this file stores an options pointer, either opts or run_devices' local copy, which
    // lives until the command returns.
    return connect_phone(static_cast<const options *>(opts), stream_only);
}

template <int (*run)(const wex_cmd_env *, int, char **)>
int run_file_command(const options *opts, int argc, char **argv) {
    // The env hands the command a connect callback rather than a connection. The command therefore
    // decides whether and when to reach the phone, passing stream_only through to connect_phone.
    wex_cmd_env env = {connect_for_command, opts, opts->timeout_ms};
    return run(&env, argc, argv);
}

// main scans this table from the top and runs the first row that command_matches accepts, and
// print_usage lists the rows in this same order. The two-word rows "pipe open" and "pipe close"
// need argv[1] to match as well.
constexpr command commands[] = {
    {"get-state", "get-state", "print the phone's state (device, recovery, ...)", run_get_state},
    {"shell", "shell [-T] [COMMAND...]",
     "run COMMAND on the phone (exit status: its own), or an interactive shell without one; "
     "-T: no terminal line-end conversion",
     run_shell},
    {"forward", "forward tcp:LOCAL tcp:REMOTE",
     "carry connections to local port LOCAL to the phone's port REMOTE (also --list, "
     "--remove tcp:LOCAL, --remove-all)",
     run_forward},
    {"reboot", "reboot [REASON]", "reboot the phone, passing REASON", run_reboot},
    {"root", "root", "restart the phone's daemon as root", run_root},
    {"usb", "usb", "restart the phone's daemon in USB mode", run_usb},
    {"tcpip", "tcpip PORT", "restart the phone's daemon listening on TCP port PORT", run_tcpip},
    {"getprop", "getprop NAME", "print the phone's property NAME", run_getprop},
    {"setprop", "setprop NAME VALUE", "set the phone's property NAME to VALUE", run_setprop},
    {"version", "version", "print the version of the phone's service set", run_version},
    {"framework", "framework TEXT...",
     "send TEXT to the phone's Android framework and print its answer", run_framework},
    {"pipe open", "pipe open [--raw] ARG",
     "open a pipe to the companion app; print its slot, relay stdin and stdout", run_pipe_open},
    {"pipe close", "pipe close TEXT:SLOT", "ask the companion app to close pipe SLOT",
     run_pipe_close},
    {"keygen", "keygen [--force] KIND PATH",
     "make a key (identity DIR, debug PATH, wireless PATH); keygen alone lists the kinds",
     run_keygen},
    {"push", "push LOCAL... REMOTE", "copy files or directory trees to the phone",
     run_file_command<wex_cmd_push>},
    {"pull", "pull REMOTE... LOCAL", "copy files or directory trees from the phone",
     run_file_command<wex_cmd_pull>},
    {"ls", "ls REMOTE...", "list directories on the phone", run_file_command<wex_cmd_ls>},
    {"stat", "stat REMOTE...", "show the type, mode, size and time of paths on the phone",
     run_file_command<wex_cmd_stat>},
    {"mv", "mv SOURCE TARGET", "move a path on the phone", run_file_command<wex_cmd_mv>},
    {"rm", "rm REMOTE...", "remove files or directory trees on the phone",
     run_file_command<wex_cmd_rm>},
    {"mkdir", "mkdir REMOTE...", "make directories on the phone, parents included",
     run_file_command<wex_cmd_mkdir>},
    {"backup", "backup REMOTE LOCALDIR",
     "save a tree of the phone with modes, owners and times in LOCALDIR",
     run_file_command<wex_cmd_backup>},
    {"restore", "restore LOCALDIR REMOTE [--wipe]",
     "write a backup back in restore mode (--wipe: empty REMOTE first)",
     run_file_command<wex_cmd_restore>},
    {"exit-restore", "exit-restore",
     "take the phone out of restore mode (after a restore that was cut off)",
     run_file_command<wex_cmd_exit_restore>},
    {"backup-list", "backup-list OPTIONS PATH",
     "the phone's backup listing of PATH (options of l, a, R, d, s, n, F)",
     run_file_command<wex_cmd_backup_list>},
    {"du", "du PATH", "total bytes of PATH and everything below it", run_file_command<wex_cmd_du>},
    {"df", "df PATH", "size, used and free bytes of the file system holding PATH",
     run_file_command<wex_cmd_df>},
    {"devices", "devices [-l] [--net] [--wait S] [--watch]",
     "list the phones the server holds; --net (or --wait, --watch): also those on the network",
     run_devices},
    {"connect", "connect HOST[:PORT]", "have the server connect to a phone over TCP",
     run_server_command<wex_cmd_connect>},
    {"disconnect", "disconnect [HOST[:PORT]|PATH]", "have the server let go of phones",
     run_server_command<wex_cmd_disconnect>},
    {"start-server", "start-server", "start the host server in the background",
     run_server_command<wex_cmd_start_server>},
    {"kill-server", "kill-server", "end the host server", run_server_command<wex_cmd_kill_server>},
    {"server", "server", "run the host server in the foreground",
     run_server_command<wex_cmd_server>},
    {"screenshot", "screenshot FILE.png", "save the phone's screen as a PNG file",
     run_file_command<wex_cmd_screenshot>},
    {"control", "control PROGRAM", "run PROGRAM on the phone until it ends",
     run_file_command<wex_cmd_control>},
    {"ota", "ota PACKAGE", "install the update package PACKAGE that is on the phone",
     run_file_command<wex_cmd_ota>},
    {"switch-system", "switch-system", "restart the phone into its other system",
     run_file_command<wex_cmd_switch_system>},
    {"ota-prop", "ota-prop NAME", "print the system updater's setting NAME",
     run_file_command<wex_cmd_ota_prop>},
    {"share-net", "share-net [on|...]",
     "give the phone the PC's network through a TAP interface; address, check",
     run_file_command<wex_cmd_share_net>},
    {"help", "help", "show this help", run_help},
};

// The default timeout is shown in whole seconds by integer division, so any fraction of a second
// is dropped.
void print_usage(FILE *out) {
    fprintf(out,
            "usage: wex [OPTIONS] COMMAND [ARGS]\n"
            "\n"
            "options:\n"
            "  -u, --usb PATH        host end of the phone's USB link (default: $WEX_USB)\n"
            "  -t, --tcp HOST[:PORT] connect over TCP, port 6666 by default (default:\n"
            "                        $WEX_TCP, which wins over $WEX_USB); a DEVICE-ID\n"
            "                        instead reaches the phone announcing it\n"
            "  --identity FILE       identity private key (default: $WEX_IDENTITY, else\n"
            "                        ~/.wex/wex_identity.key)\n"
            "  --debug-key FILE      authenticate with this debug key (private key PEM)\n"
            "                        instead of the identity key\n"
            "  --wireless-key FILE   wireless private key for TCP connections (default:\n"
            "                        $WEX_WIRELESS_KEY, else ~/.wex/wex_wireless.key,\n"
            "                        made on first use)\n"
            "  --timeout SECONDS     longest wait for the phone (default: %d)\n"
            "  -s, --serial SERIAL   the phone with this serial number (default: $WEX_SERIAL)\n"
            "  --no-server           talk to the phone directly, not through the host server\n"
            "                        (also when $WEX_NO_SERVER is set)\n"
            "  --version             print wex's version\n"
            "  -h, --help            show this help\n"
            "  A long option also takes its value as --OPTION=VALUE.\n"
            "\n"
            "commands:\n",
            WEX_DEFAULT_TIMEOUT_MS / 1000);
    // Usage strings longer than 21 characters push their help text further right instead of being
    // cut.
    for (const command &c : commands)
        fprintf(out, "  %-21s %s\n", c.usage, c.help);
}

// The format takes at most one %s, filled with detail. The function always returns 1, so callers
// can write return fail(...) to report and exit in one step.
int fail(const char *format, const char *detail) {
    fprintf(stderr, "wex: ");
    fprintf(stderr, format, detail);
    fputc('\n', stderr);
    return 1;
}

// Connects to the phone the options name; prints why and returns null when
// it cannot.
wex_conn *connect_phone(const options *opts, bool stream_only) {
    // Only the explicit flags conflict. For the environment variables, WEX_TCP simply wins over
    // WEX_USB below.
    if (opts->usb_path != nullptr && opts->tcp_address != nullptr) {
        fail("%s", "give either -u or -t, not both");
        return nullptr;
    }
    const char *usb_path = opts->usb_path;
    const char *tcp_address = opts->tcp_address;
    // An empty WEX_TCP counts as unset. WEX_USB is read only when WEX_TCP is unset or empty, which
    // is how TCP takes priority.
    if (usb_path == nullptr && tcp_address == nullptr) {
        tcp_address = getenv("WEX_TCP");
        if (tcp_address != nullptr && tcp_address[0] == 0) tcp_address = nullptr;
        if (tcp_address == nullptr) usb_path = getenv("WEX_USB");
    }
    // A missing phone is an error only on the direct route, which is taken when a debug key is
    // given or the server is not wanted. Through the server, the target may carry neither a path
    // nor an address.
    if (tcp_address == nullptr && (usb_path == nullptr || usb_path[0] == 0) &&
        (opts->debug_key_path != nullptr || !wex_server_wanted(opts->no_server))) {
        fail("%s", "no phone given: use -u PATH or -t HOST[:PORT], or set WEX_USB or WEX_TCP");
        return nullptr;
    }
    // An empty USB path, whether from -u "" or an empty WEX_USB, is treated as absent from here
    // on.
    if (usb_path != nullptr && usb_path[0] == 0) usb_path = nullptr;

    // identity_path may point into this buffer. It stays valid because every target that uses it
    // is consumed before this function returns.
    char identity[4096];
    const char *identity_path = opts->identity_path;
    // A debug key replaces the identity key.
    if (identity_path == nullptr && opts->debug_key_path == nullptr) {
        if (wex_default_identity_path(identity, sizeof(identity)) != 0) {
            fail("%s", "no identity key: use --identity FILE or set WEX_IDENTITY");
            return nullptr;
        }
        identity_path = identity;
    }

    // -t also takes the DEVICE-ID a phone announces on the network.
    char resolved[256];
    if (tcp_address != nullptr) {
        // The discovery search lasts for the timeout capped at 2000 ms: a 500 ms timeout searches
        // for 500 ms, a 30 s one for 2000 ms. If nothing resolves, the text is used as HOST[:PORT]
        // as given.
        int search_ms = opts->timeout_ms < 2000 ? opts->timeout_ms : 2000;
        if (wex_discovery_resolve_target(tcp_address, search_ms, resolved, sizeof(resolved)))
            tcp_address = resolved;
    }
    // This is the same server test used by run_forward. The USB path, TCP address and identity
    // fields from server_target are replaced with the values resolved above: environment
    // fallbacks, the discovered address and the default identity path.
    if (opts->debug_key_path == nullptr && wex_server_wanted(opts->no_server)) {
        wex_server_target t = server_target(opts);
        t.usb_path = usb_path;
        t.tcp_address = tcp_address;
        t.identity_path = identity_path;
        t.stream_only = stream_only;
        return wex_server_connect(&t);
    }
    // Aggregate initialization sets the first three fields, and the rest are assigned one by one.
    // On failure, wex_connect's message in err is printed through fail.
    wex_target target = {usb_path, identity_path, opts->timeout_ms};
    target.tcp_address = tcp_address;
    target.debug_key_path = opts->debug_key_path;
    target.wireless_key_path = opts->wireless_key_path;
    target.stream_only = stream_only;
    char err[512];
    wex_conn *c = wex_connect(&target, err, sizeof(err));
    if (c == nullptr) fail("%s", err);
    return c;
}

// Only the serial falls back to its environment variable (WEX_SERIAL) here. usb_path, tcp_address
// and identity_path are copied raw and may be null, and callers that need resolved values
// overwrite them.
wex_server_target server_target(const options *opts) {
    wex_server_target t = {};
    t.serial = opts->serial != nullptr ? opts->serial : getenv("WEX_SERIAL");
    t.usb_path = opts->usb_path;
    t.tcp_address = opts->tcp_address;
    t.identity_path = opts->identity_path;
    t.wireless_key_path = opts->wireless_key_path;
    t.timeout_ms = opts->timeout_ms;
    return t;
}

int run_get_state(const options *opts, int argc, char **) {
    // argc counts the command word, so 1 means no arguments.
    if (argc != 1) return fail("%s takes no arguments", "get-state");
    wex_conn *c = connect_phone(opts);
    if (c == nullptr) return 1;
    printf("%s\n", wex_state(c));
    wex_close(c);
    // A failed flush of stdout, such as a write error on a closed pipe, turns into exit status 1.
    return fflush(stdout) == 0 ? 0 : 1;
}

int run_shell(const options *opts, int argc, char **argv) {
    // The words of the command are joined with spaces, as a shell would see
    // them typed.
    int first = 1;
    // -T is recognized only as the first word after shell. A later -T belongs to the remote
    // command.
    bool no_terminal = argc > 1 && strcmp(argv[1], "-T") == 0;
    if (no_terminal) first = 2;
    std::string command;
    for (int i = first; i < argc; i++) {
        // For example, wex shell ls -l /sdcard sends "ls -l /sdcard". An empty string asks for an
        // interactive shell.
        if (i > first) command += ' ';
        command += argv[i];
    }
    wex_conn *c = connect_phone(opts);
    // With a command, the exit status is that command's own, so a failure to connect returns 255
    // there. The interactive case returns 1.
    if (c == nullptr) return command.empty() ? 1 : 255;
    int result = wex_shell(c, command.c_str(), no_terminal, opts->timeout_ms);
    wex_close(c);
    return result;
}

// Runs a service that answers with a text; `name` is the whole service name.
int run_reply_service(const options *opts, const std::string &name) {
    wex_conn *c = connect_phone(opts);
    if (c == nullptr) return 1;
    // The result is wex_service_reply's status, and the connection is closed whatever it was.
    int result = wex_service_reply(c, name.c_str(), opts->timeout_ms);
    wex_close(c);
    return result;
}

int run_reboot(const options *opts, int argc, char **argv) {
    if (argc > 2) return fail("usage: wex %s", "reboot [REASON]");
    // Without a reason the service name is just "reboot:".
    return run_reply_service(opts, std::string("reboot:") + (argc == 2 ? argv[1] : ""));
}

int run_root(const options *opts, int argc, char **) {
    if (argc != 1) return fail("%s takes no arguments", "root");
    return run_reply_service(opts, "root:");
}

int run_usb(const options *opts, int argc, char **) {
    if (argc != 1) return fail("%s takes no arguments", "usb");
    return run_reply_service(opts, "usb:");
}

int run_tcpip(const options *opts, int argc, char **argv) {
    char *end = nullptr;
    // Both a missing argument and trailing text are rejected: "5555x" stops strtol at 'x', and an
    // empty string leaves end at argv[1]. The port is range-checked, but the original text is what
    // gets sent. Usage errors here exit with 2, not fail's 1.
    long port = argc == 2 ? strtol(argv[1], &end, 10) : 0;
    if (argc != 2 || end == argv[1] || *end != 0 || port < 1 || port > 65535) {
        fprintf(stderr, "usage: wex tcpip PORT (a TCP port from 1 to 65535)\n");
        return 2;
    }
    return run_reply_service(opts, std::string("tcpip:") + argv[1]);
}

int run_getprop(const options *opts, int argc, char **argv) {
    if (argc != 2) return fail("usage: wex %s", "getprop NAME");
    wex_conn *c = connect_phone(opts);
    if (c == nullptr) return 1;
    int result = wex_getprop(c, argv[1], opts->timeout_ms);
    wex_close(c);
    return result;
}

int run_setprop(const options *opts, int argc, char **argv) {
    if (argc != 3) return fail("usage: wex %s", "setprop NAME VALUE");
    wex_conn *c = connect_phone(opts);
    if (c == nullptr) return 1;
    int result = wex_setprop(c, argv[1], argv[2], opts->timeout_ms);
    wex_close(c);
    return result;
}

int run_version(const options *opts, int argc, char **) {
    if (argc != 1) return fail("%s takes no arguments", "version");
    wex_conn *c = connect_phone(opts);
    if (c == nullptr) return 1;
    int result = wex_version(c, opts->timeout_ms);
    wex_close(c);
    return result;
}

// The words of TEXT are joined with spaces into one command; the framework's
// answer is printed as it comes, without a newline added.
int run_framework(const options *opts, int argc, char **argv) {
    // For example, wex framework get status sends "send_to_framework:get status".
    if (argc < 2) return fail("usage: wex %s", "framework TEXT...");
    std::string text;
    for (int i = 1; i < argc; i++) {
        if (i > 1) text += ' ';
        text += argv[i];
    }
    return run_reply_service(opts, "send_to_framework:" + text);
}

// After the end of its input, a pipe stays open until the phone has been
// quiet this long, so that the app's last answers arrive.
constexpr int PIPE_LINGER_MS = 1000;

int run_pipe_open(const options *opts, int argc, char **argv) {
    // --raw counts only as the second word after open, with exactly one argument after it. In both
    // forms ARG is the last word, argv[argc - 1].
    bool raw = argc == 4 && strcmp(argv[2], "--raw") == 0;
    if (argc != 3 && !raw) return fail("usage: wex %s", "pipe open [--raw] ARG");
    wex_conn *c = connect_phone(opts);
    if (c == nullptr) return 1;
    int result = wex_pipe_open(c, argv[argc - 1], raw, PIPE_LINGER_MS, opts->timeout_ms);
    wex_close(c);
    return result;
}

int run_pipe_close(const options *opts, int argc, char **argv) {
    if (argc != 3) return fail("usage: wex %s", "pipe close TEXT:SLOT");
    // argv[2] is passed through unchecked after the "xfer-close:" prefix.
    return run_reply_service(opts, std::string("xfer-close:") + argv[2]);
}

// The port of a "tcp:PORT" argument, or -1.
int tcp_port(const char *text) {
    // For example, "tcp:8080" gives 8080. "tcp:" fails because strtol consumes nothing, "tcp:80x"
    // fails on the trailing x, and "udp:80" or "tcp:0" give -1.
    if (strncmp(text, "tcp:", 4) != 0) return -1;
    char *end = nullptr;
    long port = strtol(text + 4, &end, 10);
    if (end == text + 4 || *end != 0 || port < 1 || port > 65535) return -1;
    return (int)port;
}

int run_forward(const options *opts, int argc, char **argv) {
    // Through the server, forwards live in it and this command returns.
    if (opts->debug_key_path == nullptr && wex_server_wanted(opts->no_server)) {
        wex_server_target target = server_target(opts);
        if (target.usb_path == nullptr && target.tcp_address == nullptr) {
            const char *tcp = getenv("WEX_TCP");
            if (tcp != nullptr && tcp[0] != 0)
                target.tcp_address = tcp;
            else
                target.usb_path = getenv("WEX_USB");
        }
        return wex_cmd_server_forward(&target, argc, argv);
    }
    if (argc != 3 || tcp_port(argv[1]) < 0 || tcp_port(argv[2]) < 0)
        return fail("usage: wex %s", "forward tcp:LOCAL tcp:REMOTE");
    wex_conn *c = connect_phone(opts);
    if (c == nullptr) return 1;
    // The local side is passed as a number and the remote side as its full "tcp:PORT" text.
    int result = wex_forward(c, tcp_port(argv[1]), argv[2], opts->timeout_ms);
    wex_close(c);
    return result;
}

struct key_kind {
    const char *name;
    const char *argument;
    const char *help;
};

// run_keygen tells the identity kind apart by its address as the first element, so that row must
// stay first.
constexpr key_kind key_kinds[] = {
    {"identity", "DIR", "a 1024-bit identity key pair for a phone and its hosts, in DIR"},
    {"debug", "PATH", "a 2048-bit debug key: PATH (private) and PATH.pub (public)"},
    {"wireless", "PATH", "a 2048-bit wireless key: PATH (private) and PATH.pub (public)"},
};

bool exists(const std::string &path) {
    struct stat st;
    // This uses lstat, so a dangling symbolic link counts as existing. Any failure, including a
    // permission error, counts as absent.
    return lstat(path.c_str(), &st) == 0;
}

// `keygen [--force] KIND PATH`, and `keygen` alone to list the kinds. An
// existing key is never replaced without --force.
int run_keygen(const options *, int argc, char **argv) {
    bool force = false;
    std::vector<const char *> args;
    for (int i = 1; i < argc; i++) {
        // --force is accepted anywhere among the words. The other words keep their order as KIND
        // then PATH.
        if (strcmp(argv[i], "--force") == 0)
            force = true;
        else
            args.push_back(argv[i]);
    }
    // The kinds are listed only when no words are given at all. "keygen --force" alone falls
    // through to the usage error.
    if (args.empty() && !force) {
        printf("wex keygen [--force] KIND PATH makes a key of one of these kinds:\n");
        for (const key_kind &k : key_kinds)
            printf("  %-8s %-4s  %s\n", k.name, k.argument, k.help);
        return 0;
    }
    const key_kind *kind = nullptr;
    for (const key_kind &k : key_kinds)
        if (!args.empty() && strcmp(args[0], k.name) == 0) kind = &k;
    if (kind == nullptr || args.size() != 2) {
        fprintf(stderr, "usage: wex keygen [--force] identity DIR | debug PATH | wireless PATH\n");
        return 2;
    }
    std::string path = args[1];
    // The identity kind writes two files inside DIR. The other kinds write PATH and PATH.pub:
    // debug ~/k becomes ~/k and ~/k.pub. Every file is checked before anything is generated, so an
    // existing file stops the command with nothing written.
    bool identity = kind == &key_kinds[0];
    std::vector<std::string> files =
        identity ? std::vector<std::string>{path + "/wex_identity.key", path + "/wex_pub.key"}
                 : std::vector<std::string>{path, path + ".pub"};
    for (const std::string &file : files)
        if (!force && exists(file))
            return fail("%s exists on the PC; wex keygen --force replaces it", file.c_str());
    char err[512];
    if (identity) {
        if (identity_keygen(path.c_str(), err, sizeof(err)) != 0) return fail("%s", err);
        printf("wrote %s/wex_identity.key, %s/wex_pub.key and %s/wexversion\n", path.c_str(),
               path.c_str(), path.c_str());
        return 0;
    }
    // Debug and wireless keys are both 2048-bit RSA keys in the same files.
    if (hostkeys_generate(path.c_str(), err, sizeof(err)) != 0) return fail("%s", err);
    printf("wrote %s and %s.pub\n", path.c_str(), path.c_str());
    return 0;
}

// The USB phone is listed when a link is named (-u or WEX_USB).
// `devices`: the phones the host server holds. With --net, --wait or
// --watch (or without the server), the phone on the USB link named and the
// phones found on the local network instead; only then does wex broadcast.
int run_devices(const options *opts, int argc, char **argv) {
    bool network = false;
    // Any of the three flags anywhere in the arguments turns on the network search. Their values,
    // such as S after --wait, stay in argv for wex_cmd_find_devices.
    for (int i = 1; i < argc; i++)
        if (strcmp(argv[i], "--net") == 0 || strcmp(argv[i], "--wait") == 0 ||
            strcmp(argv[i], "--watch") == 0)
            network = true;
    if (!network && wex_server_wanted(opts->no_server)) {
        wex_server_target target = server_target(opts);
        return wex_cmd_devices(&target, argc, argv);
    }
    // This local copy drops -t and fills usb_path from WEX_USB when -u was not given. Connections
    // made through the env then target the USB link, and the same path is passed as the phone to
    // list.
    options usb = *opts;
    usb.tcp_address = nullptr;
    if (usb.usb_path == nullptr) usb.usb_path = getenv("WEX_USB");
    wex_cmd_env env = {connect_for_command, &usb, opts->timeout_ms};
    return wex_cmd_find_devices(&env, usb.usb_path, network, argc, argv);
}

int run_help(const options *, int, char **) {
    print_usage(stdout);
    return 0;
}

// A row named "WORD" matches the command word alone; a row named "WORD SUB"
// matches the command word followed by SUB.
bool command_matches(const command &c, int argc, char **argv) {
    // For "pipe open", n is 4. argv[0] must be exactly "pipe", which is why the check on
    // argv[0][n] is there: it rejects "pipes". argv[1] must then be "open", and the argc test
    // guards the read of argv[1].
    const char *space = strchr(c.name, ' ');
    if (space == nullptr) return strcmp(argv[0], c.name) == 0;
    size_t n = (size_t)(space - c.name);
    return argc > 1 && strncmp(argv[0], c.name, n) == 0 && argv[0][n] == 0 &&
           strcmp(argv[1], space + 1) == 0;
}

// Seconds, possibly fractional, to milliseconds; -1 when not a positive number.
int parse_timeout(const char *text) {
    char *end = nullptr;
    // errno is cleared so that an overflow reported by strtod as ERANGE is caught. !(seconds > 0)
    // also rejects NaN. The one-day cap keeps the milliseconds well inside an int. For example,
    // "2.25" becomes 2250.
    errno = 0;
    double seconds = strtod(text, &end);
    if (errno != 0 || end == text || *end != 0 || !(seconds > 0) || seconds > 86400) return -1;
    return (int)(seconds * 1000 + 0.5);
}

} // namespace

int main(int argc, char **argv) {
    // This sets usb_path, identity_path and timeout_ms in order. The remaining fields take their
    // default initializers.
    options opts = {nullptr, nullptr, WEX_DEFAULT_TIMEOUT_MS};
    int i = 1;
    // Parsing stops at the first word that does not start with '-', which is taken as the command.
    // Anything after it belongs to the command.
    for (; i < argc && argv[i][0] == '-'; i++) {
        // "--name=value" is "--name value".
        std::string name = argv[i];
        const char *inline_value = nullptr;
        size_t eq = name.find('=');
        // Only long options are split at '='. "--timeout=5" becomes name "--timeout" with value
        // "5", while "-t=host" stays whole and is reported as unknown.
        if (name.compare(0, 2, "--") == 0 && eq != std::string::npos) {
            inline_value = argv[i] + eq + 1;
            name.resize(eq);
        }
        const char *arg = name.c_str();
        // has_value checks only that a next word exists. value() then consumes it by advancing i,
        // so that word is not read again as an option.
        bool has_value = inline_value != nullptr || i + 1 < argc;
        auto value = [&]() { return inline_value != nullptr ? inline_value : argv[++i]; };
        // Flags that take no value, given with "=", fall through to the unknown-option error.
        if (inline_value == nullptr && (strcmp(arg, "-h") == 0 || strcmp(arg, "--help") == 0)) {
            print_usage(stdout);
            return 0;
        }
        if (inline_value == nullptr && strcmp(arg, "--version") == 0) {
            printf("wex %s (protocol version %d)\n", WEX_VERSION, BANNER_VERSION);
            return 0;
        }
        if (inline_value == nullptr && strcmp(arg, "--no-server") == 0) {
            opts.no_server = true;
        } else if ((strcmp(arg, "-u") == 0 || strcmp(arg, "--usb") == 0) && has_value) {
            opts.usb_path = value();
        } else if ((strcmp(arg, "-t") == 0 || strcmp(arg, "--tcp") == 0) && has_value) {
            opts.tcp_address = value();
        } else if ((strcmp(arg, "-s") == 0 || strcmp(arg, "--serial") == 0) && has_value) {
            opts.serial = value();
        } else if (strcmp(arg, "--wireless-key") == 0 && has_value) {
            opts.wireless_key_path = value();
        } else if (strcmp(arg, "--debug-key") == 0 && has_value) {
            opts.debug_key_path = value();
        } else if (strcmp(arg, "--identity") == 0 && has_value) {
            opts.identity_path = value();
        } else if (strcmp(arg, "--timeout") == 0 && has_value) {
            const char *text = value();
            opts.timeout_ms = parse_timeout(text);
            if (opts.timeout_ms < 0) return fail("invalid timeout %s (seconds expected)", text);
        } else {
            // The whole word is printed, including any "=value".
            fprintf(stderr, "wex: unknown option or missing value: %s\n\n", argv[i]);
            print_usage(stderr);
            return 2;
        }
    }
    // Options without a command print the usage on stderr and exit with 1.
    if (i == argc) {
        print_usage(stderr);
        return 1;
    }
    for (const command &c : commands) {
        // The command sees argv from its own word on, so every run function counts the command
        // word in argc.
        if (command_matches(c, argc - i, argv + i)) return c.run(&opts, argc - i, argv + i);
    }
    fprintf(stderr, "wex: unknown command %s (see wex --help)\n", argv[i]);
    return 1;
}
