/*
 * Implements the devices listing: it may first print one line for the USB phone by reading two of
 * its properties through `env->connect`, and then, when `network` is set, opens a discovery
 * handle, sends one search and either lists the phones heard before a deadline or reports found
 * and gone events until killed. `list` prints a phone that answered the search as soon as it is
 * heard. It holds a phone that was only heard announcing itself and prints it after the deadline,
 * unless a later event for the same address prints it or drops it.
 */
#include "wex_cmd_devices.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "host_util.h"
#include "wex_cmd_props.h"
#include "wex_discovery.h"

namespace {

enum {
    // Used when no `--wait` is given: two seconds.
    DEFAULT_WAIT_MS = 2000,
};

int usage() {
    fprintf(stderr, "usage: wex devices [-l] [--net] [--wait SECONDS] [--watch]\n");
    return 1;
}

// Fields are tab-separated, and each line is flushed at once so that lines printed while listening
// or watching show up as they happen.
void print_line(const char *prefix, const std::string &address, const char *name, const char *id,
                const char *state) {
    printf("%s%s\t%s\t%s\t%s\n", prefix, address.c_str(), name, id, state);
    fflush(stdout);
}

void print_phone(const char *prefix, const wex_phone &p) {
    std::string address = std::string(p.address) + ":" + std::to_string(p.port);
    print_line(prefix, address, p.name, p.id, p.answered ? "answers" : "no answer");
}

// The line of the phone on the USB link.
void print_usb_phone(const wex_cmd_env *env, const char *usb_path) {
    std::string address = std::string("usb:") + usb_path;
    // When the connection fails, the line still appears, with empty name and id and the state
    // "offline".
    wex_conn *c = env->connect(env->context, false);
    if (c == nullptr) {
        print_line("", address, "", "", "offline");
        return;
    }
    std::string name, id;
    // The serial number is asked for only if the name was read, and the state is "device" only
    // when both reads succeed; after a failure, whatever was read is still printed.
    bool ok = wex_getprop_value(c, "persist.sys.device_name", env->timeout_ms, &name) == 0 &&
              wex_getprop_value(c, "ro.serialno", env->timeout_ms, &id) == 0;
    wex_close(c);
    print_line("", address, name.c_str(), id.c_str(), ok ? "device" : "offline");
}

// Seconds, possibly fractional, to ms; -1 unless 0 <= seconds <= 3600.
int parse_wait(const char *text) {
    char *end = nullptr;
    double seconds = strtod(text, &end);
    // Rejects "abc" (nothing parsed), "2s" (trailing text) and NaN, which fails `seconds >= 0`;
    // for example, "1.5" passes.
    if (end == text || *end != 0 || !(seconds >= 0) || seconds > 3600) return -1;
    // Rounds to the nearest millisecond, so "1.5" gives 1500 and "0.0004" gives 0.
    return (int)(seconds * 1000 + 0.5);
}

int watch(wex_discovery *d) {
    for (;;) {
        int event = 0;
        wex_phone phone;
        // Each wait ends at most an hour ahead, and the loop simply waits again, so this returns
        // only on a discovery error; only `r == 1` prints a line.
        int r = wex_discovery_next(d, host_util_now_ms() + 3600 * 1000, &event, &phone);
        if (r < 0) {
            perror("wex: devices");
            return 1;
        }
        if (r == 1) print_phone(event == WEX_PHONE_FOUND ? "found\t" : "gone\t", phone);
    }
}

// Lists the phones heard within `wait_ms`: those answering the search as
// they answer, the others at the end.
int list(wex_discovery *d, int wait_ms) {
    std::vector<wex_phone> silent, printed;
    // Phones are matched by address alone; the port is not compared.
    auto index_in = [](const std::vector<wex_phone> &v, const char *address) {
        for (size_t i = 0; i < v.size(); i++)
            if (strcmp(v[i].address, address) == 0) return (long)i;
        return -1L;
    };
    int64_t deadline = host_util_now_ms() + wait_ms;
    for (;;) {
        int event = 0;
        wex_phone phone;
        int r = wex_discovery_next(d, deadline, &event, &phone);
        if (r < 0) {
            perror("wex: devices");
            return 1;
        }
        if (r == 0) break;
        long s = index_in(silent, phone.address);
        // Any new event for a held phone removes the old entry first, so the phone is then held
        // again with fresh data, printed, or dropped when it is gone.
        if (s >= 0) silent.erase(silent.begin() + s);
        // Gone events and repeats of an already printed phone print nothing.
        if (event == WEX_PHONE_GONE || index_in(printed, phone.address) >= 0) continue;
        if (phone.answered) {
            print_phone("", phone);
            printed.push_back(phone);
        } else {
            silent.push_back(phone);
        }
    }
    for (const wex_phone &phone : silent)
        print_phone("", phone);
    return 0;
}

} // namespace

int wex_cmd_find_devices(const wex_cmd_env *env, const char *usb_path, bool network, int argc,
                         char **argv) {
    int wait_ms = DEFAULT_WAIT_MS;
    bool watching = false;
    // `argv[0]` is the command word; "--net" is accepted but ignored here, since the caller passes
    // `network`.
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "--net") == 0) {
            continue;
        } else if (strcmp(argv[i], "--watch") == 0) {
            watching = true;
        } else if (strcmp(argv[i], "--wait") == 0 && i + 1 < argc) {
            // A `--wait` that is the last argument falls through to the usage message.
            wait_ms = parse_wait(argv[++i]);
            if (wait_ms < 0) return usage();
        } else {
            return usage();
        }
    }
    // An empty USB path is treated like none.
    if (usb_path != nullptr && usb_path[0] != 0) print_usb_phone(env, usb_path);
    if (!network) return 0;

    char err[512];
    wex_discovery *d = wex_discovery_open(err, sizeof(err));
    if (d == nullptr) {
        fprintf(stderr, "wex: %s\n", err);
        return 1;
    }
    wex_discovery_search(d);
    int result = watching ? watch(d) : list(d, wait_ms);
    wex_discovery_close(d);
    return result;
}
