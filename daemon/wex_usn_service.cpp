/*
 * Starts the activity manager with the sharing intents and tests whether an address on the shared
 * network can be reached. The three command services share run_am, which forks a child that execs
 * am_path on one end of a stream pair and hands a duplicate of the daemon's end, with the pid, to
 * wex_harvest_child. The caller gets the other end. usn_parse_address turns the "setusnaddress:"
 * text into the strings and mask length of the config intent. The two test services each wrap one
 * connect_test, then free their argument and close their stream.
 */
#include "wex_usn_service.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include "wex_child.h"
#include "wex_utils.h"
#include "zoro_log.h"

static const char AM_PATH[] = "/system/bin/am";
// The program the commands run; only tests change it.
static const char *am_path = AM_PATH;

void usn_set_am_for_test(const char *path) {
    am_path = path != nullptr ? path : AM_PATH;
}

// The messages of one command, which differ from command to command.
struct am_messages {
    // Logged when the stream pair cannot be made.
    const char *pair;
    const char *fork;
    // The child's message when execv returns.
    const char *exec;
    // Logged when the duplicate cannot be made, and given to wex_harvest_child too.
    const char *alloc;
    const char *thread; // null: not logged
};

static const am_messages OPEN_MESSAGES = {
    .pair = "unable to create usn pipe",
    .fork = "unable to fork for open network sharing",
    .exec = "Unable to exec 'am', bailing",
    .alloc = "unable to malloc wex_harvest_params",
    .thread = "unable to create wait subprocess thread",
};
static const am_messages CLOSE_MESSAGES = {
    .pair = "unable to create usn pipe",
    .fork = "unable to fork for close network sharing",
    .exec = "unable to exec 'am', bailing",
    .alloc = "unable malloc usn_harvest_params",
    .thread = nullptr,
};
static const am_messages ADDRESS_MESSAGES = {
    .pair = "unable to create usb network sharing socketpair",
    .fork = "unable to fork for set network sharing address",
    .exec = "unable to exec 'am', bailing",
    .alloc = "unable malloc wex_harvest_params",
    .thread = nullptr,
};

// Runs am with `argv` (null-terminated, argv[0] "am") on a new stream pair;
// returns the daemon's end or -1.
static int run_am(const char *const *argv, const am_messages *messages) {
    int fds[2];
    if (make_socket_pair(fds) != 0) {
        LOG_ERROR("%s", messages->pair);
        return -1;
    }
    pid_t pid = fork();
    if (pid < 0) {
        LOG_ERROR("%s", messages->fork);
        close(fds[0]);
        close(fds[1]);
        return -1;
    }
    // The child closes the daemon's end, so only the parent holds it.
    if (pid == 0) {
        wex_child_prepare();
        close(fds[0]);
        (void)wex_child_keep_fd(fds[1]);
        // am_path is run as given, with no search-path lookup; argv[0] is only the name am sees.
        execv(am_path, const_cast<char *const *>(argv));
        // Reached only when execv fails.
        CHILD_FATAL("%s", messages->exec);
    }
    // The parent drops the child's end, so that end lives on only in am and whatever am starts.
    close(fds[1]);
    // The stream and the reaping thread each own a descriptor of the
    // daemon's end; the thread's is closed, and the stream ended, once am
    // has exited.
    int harvest_fd = fcntl(fds[0], F_DUPFD_CLOEXEC, 0);
    if (harvest_fd < 0) {
        LOG_ERROR("%s", messages->alloc);
        close(fds[0]);
        return -1;
    }
    // On failure both of the daemon's descriptors are closed, so the caller never gets a stream
    // without a reaper.
    if (wex_harvest_child(pid, harvest_fd, messages->alloc, messages->thread) != 0) {
        close(harvest_fd);
        close(fds[0]);
        return -1;
    }
    return fds[0];
}

int openusn_service() {
    // Static, so the array outlives the call; it differs from closeusn_service's only in "true".
    static const char *const argv[] = {
        "am",   "startservice", "-a",   "nelo.intent.action.USB_SHARE_NET_ENABLE",
        "--ez", "enable",       "true", nullptr};
    return run_am(argv, &OPEN_MESSAGES);
}

int closeusn_service() {
    static const char *const argv[] = {
        "am",   "startservice", "-a",    "nelo.intent.action.USB_SHARE_NET_ENABLE",
        "--ez", "enable",       "false", nullptr};
    return run_am(argv, &CLOSE_MESSAGES);
}

// Leading one bits of the 8-bit value `part`.
static int leading_ones(int part) {
    int n = 0;
    // Counting stops at the first zero bit: 252 gives 6, 0x7f gives 0, and at most 8 steps run.
    for (uint8_t v = (uint8_t)part; v & 0x80; v = (uint8_t)(v << 1))
        n++;
    return n;
}

// A netmask part as the mask length counts it: decimal, truncated to 16
// bits, clamped to 0..255.
static int mask_part(const char *text, size_t length) {
    char digits[32];
    // The part is copied so that strtol stops at its end; at most 31 characters are kept.
    if (length >= sizeof(digits)) length = sizeof(digits) - 1;
    memcpy(digits, text, length);
    digits[length] = 0;
    long value = strtol(digits, nullptr, 10);
    // "70000" gives 4464 and so 255; "-1" and "65535" give 0xffff, read as -1 and so 0.
    int part = (int16_t)(uint16_t)((unsigned long)value & 0xffff);
    return part > 255 ? 255 : part < 0 ? 0 : part;
}

void usn_parse_address(const char *argument, usn_address *out) {
    // Zeroing first leaves every field terminated, since at most 63 bytes are copied into each.
    memset(out, 0, sizeof(*out));
    const char *at = argument;
    // "a::b" gives "a", "" and "b"; a trailing ':' adds nothing, because the loop stops at empty
    // text.
    for (int i = 0; i < USN_ADDRESS_FIELDS && *at != 0; i++) {
        const char *end = strchr(at, ':');
        size_t length = end != nullptr ? (size_t)(end - at) : strlen(at);
        size_t kept = length < USN_FIELD_MAX - 1 ? length : USN_FIELD_MAX - 1;
        memcpy(out->field[i], at, kept);
        if (end == nullptr) break;
        at = end + 1;
    }
    const char *mask = out->field[1];
    for (int part = 0; part < 4 && *mask != 0; part++) {
        const char *dot = strchr(mask, '.');
        size_t length = dot != nullptr ? (size_t)(dot - mask) : strlen(mask);
        out->masklen += leading_ones(mask_part(mask, length));
        if (dot == nullptr) break;
        mask = dot + 1;
    }
}

int setusnaddress_service(const char *argument) {
    usn_address address;
    usn_parse_address(argument, &address);
    char masklen[8];
    snprintf(masklen, sizeof(masklen), "%d", address.masklen);
    // On the stack, which is enough: the forked child has its own copy when it execs. Empty fields
    // are passed as empty strings.
    const char *const argv[] = {"am",
                                "startservice",
                                "-a",
                                "nelo.intent.action.USB_SHARE_NET_CONFIG",
                                "--es",
                                "hostip",
                                address.field[0],
                                "--es",
                                "gateway",
                                address.field[2],
                                "--ei",
                                "masklen",
                                masklen,
                                "--es",
                                "dns1",
                                address.field[3],
                                "--es",
                                "dns2",
                                address.field[4],
                                nullptr};
    return run_am(argv, &ADDRESS_MESSAGES);
}

// Connects once to "ADDRESS:PORT" at `target`, the connect bounded by
// `seconds` when positive. Returns the marker to answer.
static const char *connect_test(char *target, int seconds, bool bounded) {
    char *colon = strchr(target, ':');
    if (colon == nullptr) return WEX_BREAK;
    *colon = 0;
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        LOG_ERROR(" socket error");
        return WEX_BREAK;
    }
    if (bounded) {
        timeval timeout = {};
        timeout.tv_sec = seconds;
        // On Linux a blocking connect gives up after the send timeout; a timeout of 0 seconds sets
        // no bound.
        if (setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof(timeout)) != 0) {
            LOG_ERROR(" setsockopt error");
            close(fd);
            return WEX_BREAK;
        }
    }
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    // atoi then the 16-bit cast: "70000" becomes port 4464, and a port with no digits becomes 0.
    address.sin_port = htons((uint16_t)atoi(colon + 1));
    const char *answer = WEX_FINISH;
    // Only a dotted IPv4 address parses; a host name fails and is logged like a failed connect.
    if (inet_pton(AF_INET, target, &address.sin_addr) != 1 ||
        connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address)) != 0) {
        LOG_ERROR(" connect_retry error");
        answer = WEX_BREAK;
    }
    close(fd);
    return answer;
}

void check_usn_state_service(int fd, void *argument) {
    char *target = static_cast<char *>(argument);
    // Unbounded, so the wait lasts as long as the system's own connect timeout.
    send_msg(fd, connect_test(target, 0, false));
    close(fd);
    free(target);
}

void check_connect_service(int fd, void *argument) {
    char *target = static_cast<char *>(argument);
    // ADDRESS:PORT:SECONDS; the seconds are cut off before the connect.
    char *first = strchr(target, ':');
    char *second = first != nullptr ? strchr(first + 1, ':') : nullptr;
    const char *answer = WEX_BREAK;
    // Without a second ':' no connect is tried and the answer is "_###WEX_BREAK##_".
    if (second != nullptr) {
        *second = 0;
        answer = connect_test(target, atoi(second + 1), true);
    }
    send_msg(fd, answer);
    close(fd);
    free(target);
}
