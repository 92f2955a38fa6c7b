/*
 * Reads and sets the phone's system properties and asks for the version, each through one service
 * stream on a connection that the caller owns and that is never closed here. `collect_answer`
 * opens local stream `STREAM_ID`, acknowledges each write with OKAY and accumulates the data until
 * the phone closes the stream. The public functions then compare the whole answer with the status
 * markers.
 */
#include "wex_cmd_props.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "host_util.h"
#include "wex_streams.h"

namespace {

// The phone's status markers, 16 characters each, sent as the whole answer.
constexpr char MARKER_FINISH[] = "_##WEX_FINISH##_";
constexpr char MARKER_BREAK[] = "_###WEX_BREAK##_";
constexpr char MARKER_EMPTY[] = "_###WEX_EMPTY##_";

enum : uint32_t {
    // A fixed local stream id, so these functions run one stream at a time on a connection.
    STREAM_ID = 1,
    // Far above any answer these services give; a longer one is cut off.
    ANSWER_MAX = 64 * 1024,
};

int fail(const char *format, const char *detail) {
    fprintf(stderr, "wex: ");
    fprintf(stderr, format, detail);
    fputc('\n', stderr);
    return 1;
}

// Opens `name` and collects what the phone writes until it closes the
// stream. Each wait for the phone lasts at most `timeout_ms`. Returns 0, or 1
// after printing why.
int collect_answer(wex_conn *c, const std::string &name, int timeout_ms, std::string *answer) {
    char err[512];
    uint32_t remote_id = 0;
    int opened =
        wex_open_stream(c, STREAM_ID, name.c_str(), &remote_id, timeout_ms, err, sizeof(err));
    // Zero or negative counts as a refused or failed open, with the reason in `err`.
    if (opened <= 0) return fail("%s", err);

    wex_packet *p = static_cast<wex_packet *>(malloc(sizeof(wex_packet)));
    if (p == nullptr) return fail("%s", "out of memory");
    int result = 1;
    // The deadline is reset after every write, so `timeout_ms` bounds each silence of the phone,
    // not the whole answer.
    int64_t deadline = host_util_now_ms() + timeout_ms;
    for (;;) {
        int r = wex_recv_until(c, p, deadline);
        if (r == 0) {
            fail("%s", "the phone closed the connection");
            break;
        }
        if (r < 0) {
            if (errno == ETIMEDOUT)
                fail("no answer from the phone to %s", name.c_str());
            else
                fail("cannot receive from the phone: %s", strerror(errno));
            break;
        }
        // Packets for other streams are skipped.
        if (p->msg.arg1 != STREAM_ID) continue;
        if (p->msg.command == A_CLSE) {
            result = 0;
            break;
        }
        if (p->msg.command != A_WRTE) continue;
        // Checked before appending: an answer beyond 64 KiB ends the exchange without an OKAY, and
        // `result` stays 1.
        if (answer->size() + p->msg.data_length > ANSWER_MAX) {
            fail("the phone's answer to %s is too long", name.c_str());
            break;
        }
        answer->append(reinterpret_cast<const char *>(p->data), p->msg.data_length);
        // Each OKAY lets the phone send its next write.
        if (wex_send(c, A_OKAY, STREAM_ID, remote_id, nullptr, 0) != 0) {
            fail("cannot send to the phone: %s", strerror(errno));
            break;
        }
        deadline = host_util_now_ms() + timeout_ms;
    }
    free(p);
    return result;
}

// Returns 1 when flushing standard output fails, e.g. when it has been closed.
int print_line(const std::string &text) {
    printf("%s\n", text.c_str());
    return fflush(stdout) == 0 ? 0 : 1;
}

} // namespace

int wex_getprop_value(wex_conn *c, const char *name, int timeout_ms, std::string *value) {
    std::string answer;
    if (collect_answer(c, std::string("getproperty:") + name, timeout_ms, &answer) != 0) return 1;
    // Only a whole-answer match counts: `MARKER_BREAK` fails, `MARKER_EMPTY` gives an empty value,
    // and any other text is taken verbatim as the value.
    if (answer == MARKER_BREAK) return fail("the phone cannot read the property %s", name);
    *value = answer == MARKER_EMPTY ? std::string() : answer;
    return 0;
}

int wex_getprop(wex_conn *c, const char *name, int timeout_ms) {
    std::string value;
    if (wex_getprop_value(c, name, timeout_ms, &value) != 0) return 1;
    return print_line(value);
}

int wex_setprop(wex_conn *c, const char *name, const char *value, int timeout_ms) {
    // The phone takes everything after the first ':' as the value.
    if (strchr(name, ':') != nullptr) return fail("a property name has no ':': %s", name);
    std::string answer;
    // E.g. name "a.b" with value "x:y" gives "setproperty:a.b:x:y"; since the name has no colon,
    // the phone's first-colon split keeps "x:y" whole.
    std::string service = std::string("setproperty:") + name + ":" + value;
    if (collect_answer(c, service, timeout_ms, &answer) != 0) return 1;
    // Only `MARKER_FINISH` is success; an empty or any other answer is reported as unexpected.
    if (answer == MARKER_FINISH) return 0;
    if (answer == MARKER_BREAK) return fail("the phone refused to set the property %s", name);
    return fail("unexpected answer from the phone: %s", answer.c_str());
}

int wex_version(wex_conn *c, int timeout_ms) {
    std::string answer;
    // The answer is printed as received, with no marker check.
    if (collect_answer(c, "getversion:", timeout_ms, &answer) != 0) return 1;
    return print_line(answer);
}
