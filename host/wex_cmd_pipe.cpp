#include "wex_cmd_pipe.h"

#include <errno.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "host_util.h"
#include "wex_streams.h"

namespace {

enum {
    SLOT_DIGITS = 4,
    READ_CHUNK = 4096,
};

int fail(const char *format, const char *detail) {
    fprintf(stderr, "wex: ");
    fprintf(stderr, format, detail);
    fputc('\n', stderr);
    return 1;
}

// Appends one pipe message holding `data` to `out`.
void frame(std::string *out, const char *data, size_t len) {
    char field[4] = {(char)(len >> 24), (char)(len >> 16), (char)(len >> 8), (char)len};
    out->append(field, 4);
    out->append(data, len);
}

struct pipe_state {
    wex_conn *c;
    uint32_t local_id;
    uint32_t remote_id;
    std::string slot;     // the slot digits received so far
    std::string to_phone; // framed bytes not yet sent
    std::string line;     // an unfinished input line
    bool in_flight;       // a "WRTE" waits for its "OKAY"
    bool input_done;
    bool closed; // the phone closed the stream
    int64_t input_done_at;
};

// Handles one packet of the stream. Returns -1 when the link failed.
int handle(pipe_state *s, const wex_packet &p) {
    if (p.msg.arg1 != s->local_id) return 0;
    if (p.msg.command == A_OKAY) {
        s->in_flight = false;
    } else if (p.msg.command == A_CLSE) {
        s->closed = true;
    } else if (p.msg.command == A_WRTE) {
        const char *data = reinterpret_cast<const char *>(p.data);
        size_t len = p.msg.data_length;
        // The first four bytes are the slot number.
        while (s->slot.size() < SLOT_DIGITS && len > 0) {
            s->slot += *data++;
            len--;
            if (s->slot.size() == SLOT_DIGITS) {
                printf("%s\n", s->slot.c_str());
                fflush(stdout);
            }
        }
        if (len > 0 && host_util_write_all(STDOUT_FILENO, data, len) != 0) return -1;
        if (wex_send(s->c, A_OKAY, s->local_id, s->remote_id, nullptr, 0) != 0) return -1;
    }
    return 0;
}

// Reads what standard input has and frames it. Returns -1 on a read error.
int take_input(pipe_state *s, bool raw) {
    char buffer[READ_CHUNK];
    ssize_t n = read(STDIN_FILENO, buffer, sizeof(buffer));
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return 0;
    if (n < 0) return -1;
    if (n == 0) {
        s->input_done = true;
        s->input_done_at = host_util_now_ms();
        if (!s->line.empty()) frame(&s->to_phone, s->line.data(), s->line.size());
        s->line.clear();
        return 0;
    }
    if (raw) {
        frame(&s->to_phone, buffer, (size_t)n);
        return 0;
    }
    s->line.append(buffer, (size_t)n);
    size_t start = 0;
    for (size_t nl; (nl = s->line.find('\n', start)) != std::string::npos; start = nl + 1)
        frame(&s->to_phone, s->line.data() + start, nl + 1 - start);
    s->line.erase(0, start);
    return 0;
}

} // namespace

int wex_pipe_open(wex_conn *c, const char *argument, bool raw, int linger_ms, int timeout_ms) {
    std::string name = std::string("xfer-open:") + argument;
    char err[512];
    pipe_state s = {c, 1, 0, "", "", "", false, false, false, 0};
    int opened =
        wex_open_stream(c, s.local_id, name.c_str(), &s.remote_id, timeout_ms, err, sizeof(err));
    if (opened <= 0) return fail("%s", err);
    wex_packet *p = static_cast<wex_packet *>(malloc(sizeof(wex_packet)));
    if (p == nullptr) return fail("%s", "out of memory");
    int result = 0;
    int64_t quiet_since = host_util_now_ms();
    // Until the slot number has come, the phone may still be starting the
    // app: the wait is bounded by the timeout.
    int64_t slot_deadline = host_util_now_ms() + timeout_ms;
    while (!s.closed) {
        bool have_slot = s.slot.size() == SLOT_DIGITS;
        if (!have_slot && host_util_now_ms() >= slot_deadline) {
            result = fail("no slot number from the phone for the pipe %s", argument);
            break;
        }
        if (have_slot && !s.in_flight && !s.to_phone.empty()) {
            size_t n =
                s.to_phone.size() < (size_t)MAX_PAYLOAD ? s.to_phone.size() : (size_t)MAX_PAYLOAD;
            if (wex_send(c, A_WRTE, s.local_id, s.remote_id, s.to_phone.data(), n) != 0) {
                result = fail("cannot send to the phone: %s", strerror(errno));
                break;
            }
            s.to_phone.erase(0, n);
            s.in_flight = true;
        }
        bool sending = !s.to_phone.empty() || s.in_flight;
        int64_t quiet =
            host_util_now_ms() - (quiet_since > s.input_done_at ? quiet_since : s.input_done_at);
        if (have_slot && s.input_done && !sending && quiet >= linger_ms) break;
        pollfd fds[2] = {{wex_fd(c), POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
        // Input is taken only while nothing waits to be sent: the phone's
        // pace holds standard input back.
        nfds_t count = have_slot && !s.input_done && !sending ? 2 : 1;
        if (poll(fds, count, 100) < 0 && errno != EINTR) {
            result = fail("poll: %s", strerror(errno));
            break;
        }
        if (fds[0].revents != 0) {
            int r = wex_recv(c, p, timeout_ms);
            if (r == 0) break; // the link ended: so did the pipe
            if (r < 0 || handle(&s, *p) != 0) {
                result = fail("cannot talk to the phone: %s", strerror(errno));
                break;
            }
            quiet_since = host_util_now_ms();
        }
        if (count == 2 && fds[1].revents != 0 && take_input(&s, raw) != 0) {
            result = fail("cannot read standard input: %s", strerror(errno));
            break;
        }
    }
    free(p);
    if (result == 0 && s.slot.size() < SLOT_DIGITS)
        result = fail("the phone refused the pipe %s", argument);
    if (!s.closed) (void)!wex_send(c, A_CLSE, s.local_id, s.remote_id, nullptr, 0);
    return result;
}
