// wex: the host tool. Connects to a phone over its USB link and runs one
// command.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "identity.h"
#include "wex_client.h"

namespace {

struct options {
    const char *usb_path;
    const char *identity_path;
    int timeout_ms;
};

struct command {
    const char *name;
    const char *usage;
    const char *help;
    int (*run)(const options *opts, int argc, char **argv);
};

int run_get_state(const options *opts, int argc, char **argv);
int run_keygen(const options *opts, int argc, char **argv);
int run_help(const options *opts, int argc, char **argv);

constexpr command commands[] = {
    {"get-state", "get-state", "print the phone's state (device, recovery, ...)", run_get_state},
    {"keygen", "keygen identity DIR", "make a 1024-bit identity key pair in DIR", run_keygen},
    {"help", "help", "show this help", run_help},
};

void print_usage(FILE *out) {
    fprintf(out,
            "usage: wex [OPTIONS] COMMAND [ARGS]\n"
            "\n"
            "options:\n"
            "  -u, --usb PATH        host end of the phone's USB link (default: $WEX_USB)\n"
            "  --identity FILE       identity private key (default: $WEX_IDENTITY, else\n"
            "                        ~/.wex/wex_identity.key)\n"
            "  --timeout SECONDS     longest wait for the phone (default: %d)\n"
            "  -h, --help            show this help\n"
            "\n"
            "commands:\n",
            WEX_DEFAULT_TIMEOUT_MS / 1000);
    for (const command &c : commands)
        fprintf(out, "  %-21s %s\n", c.usage, c.help);
}

int fail(const char *format, const char *detail) {
    fprintf(stderr, "wex: ");
    fprintf(stderr, format, detail);
    fputc('\n', stderr);
    return 1;
}

int run_get_state(const options *opts, int argc, char **) {
    if (argc != 1) return fail("%s takes no arguments", "get-state");
    const char *usb_path = opts->usb_path != nullptr ? opts->usb_path : getenv("WEX_USB");
    if (usb_path == nullptr || usb_path[0] == 0)
        return fail("%s", "no phone given: use -u PATH or set WEX_USB");

    char identity[4096];
    const char *identity_path = opts->identity_path;
    if (identity_path == nullptr) {
        if (wex_default_identity_path(identity, sizeof(identity)) != 0)
            return fail("%s", "no identity key: use --identity FILE or set WEX_IDENTITY");
        identity_path = identity;
    }

    wex_target target = {usb_path, identity_path, opts->timeout_ms};
    char err[512];
    wex_conn *c = wex_connect(&target, err, sizeof(err));
    if (c == nullptr) return fail("%s", err);
    printf("%s\n", wex_state(c));
    wex_close(c);
    return fflush(stdout) == 0 ? 0 : 1;
}

int run_keygen(const options *, int argc, char **argv) {
    if (argc != 3 || strcmp(argv[1], "identity") != 0)
        return fail("usage: wex %s", "keygen identity DIR");
    char err[512];
    if (identity_keygen(argv[2], err, sizeof(err)) != 0) return fail("%s", err);
    printf("wrote %s/wex_identity.key, %s/wex_pub.key and %s/wexversion\n", argv[2], argv[2],
           argv[2]);
    return 0;
}

int run_help(const options *, int, char **) {
    print_usage(stdout);
    return 0;
}

// Seconds, possibly fractional, to milliseconds; -1 when not a positive number.
int parse_timeout(const char *text) {
    char *end = nullptr;
    errno = 0;
    double seconds = strtod(text, &end);
    if (errno != 0 || end == text || *end != 0 || !(seconds > 0) || seconds > 86400) return -1;
    return (int)(seconds * 1000 + 0.5);
}

} // namespace

int main(int argc, char **argv) {
    options opts = {nullptr, nullptr, WEX_DEFAULT_TIMEOUT_MS};
    int i = 1;
    for (; i < argc && argv[i][0] == '-'; i++) {
        const char *arg = argv[i];
        bool has_value = i + 1 < argc;
        if (strcmp(arg, "-h") == 0 || strcmp(arg, "--help") == 0) {
            print_usage(stdout);
            return 0;
        }
        if ((strcmp(arg, "-u") == 0 || strcmp(arg, "--usb") == 0) && has_value) {
            opts.usb_path = argv[++i];
        } else if (strcmp(arg, "--identity") == 0 && has_value) {
            opts.identity_path = argv[++i];
        } else if (strcmp(arg, "--timeout") == 0 && has_value) {
            opts.timeout_ms = parse_timeout(argv[++i]);
            if (opts.timeout_ms < 0) return fail("invalid timeout %s (seconds expected)", argv[i]);
        } else {
            fprintf(stderr, "wex: unknown option or missing value: %s\n\n", arg);
            print_usage(stderr);
            return 1;
        }
    }
    if (i == argc) {
        print_usage(stderr);
        return 1;
    }
    for (const command &c : commands) {
        if (strcmp(argv[i], c.name) == 0) return c.run(&opts, argc - i, argv + i);
    }
    fprintf(stderr, "wex: unknown command %s (see wex --help)\n", argv[i]);
    return 1;
}
