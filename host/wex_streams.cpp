#include "wex_streams.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "host_util.h"
#include "wex_shell_status.h"

namespace {

int fail(const char *format, const char *detail) {
    fprintf(stderr, "wex: ");
    fprintf(stderr, format, detail);
    fputc('\n', stderr);
    return 1;
}

// One stream as the host sees it.
struct relay {
    uint32_t local_id;
    uint32_t remote_id;
    int in_fd;      // what is sent to the phone; -1 once it has ended
    int out_fd;     // where the phone's data goes
    bool in_flight; // a "WRTE" waits for its "OKAY"
    bool done;      // closed by either side
    bool owns_fds;  // close in_fd/out_fd when done (forwarded connections)
    bool eof_char;  // at the end of in_fd, send an end-of-file character
    wex_shell_status_filter *filter = nullptr; // the phone's data goes through it
};

void finish(relay *r) {
    if (r->done) return;
    r->done = true;
    if (r->owns_fds) {
        if (r->in_fd >= 0) close(r->in_fd);
        if (r->out_fd >= 0 && r->out_fd != r->in_fd) close(r->out_fd);
    }
    r->in_fd = -1;
}

// Writes what the phone sent, through the relay's status filter when it
// has one. Returns 0 or -1.
int write_out(relay *r, const uint8_t *data, size_t len) {
    if (r->filter == nullptr) return host_util_write_all(r->out_fd, data, len);
    std::string out;
    r->filter->feed(data, len, &out);
    return host_util_write_all(r->out_fd, reinterpret_cast<const uint8_t *>(out.data()), out.size());
}

// A send that fails because the phone closed the link is the end of the
// connection, as when it is read: the mode services end the daemon right
// after their reply, possibly before the acknowledgement of that reply.
bool phone_went_away(int err) {
    return err == EPIPE || err == ECONNRESET;
}

// Handles one packet from the phone for the relays in `relays`.
// Returns -1 when the connection failed.
int dispatch(wex_conn *c, const wex_packet &p, std::vector<relay> &relays) {
    relay *r = nullptr;
    for (relay &candidate : relays)
        if (candidate.local_id == p.msg.arg1 && !candidate.done) r = &candidate;
    if (r == nullptr) return 0; // a stream that has already gone
    switch (p.msg.command) {
    case A_OKAY:
        r->in_flight = false;
        break;
    case A_WRTE:
        if (write_out(r, p.data, p.msg.data_length) != 0) {
            (void)!wex_send(c, A_CLSE, r->local_id, r->remote_id, nullptr, 0);
            finish(r);
            break;
        }
        if (wex_send(c, A_OKAY, r->local_id, r->remote_id, nullptr, 0) != 0) return -1;
        break;
    case A_CLSE:
        finish(r);
        break;
    default:
        break;
    }
    return 0;
}

// Sends what `r->in_fd` has, at most one packet. Returns -1 when the
// connection failed.
int pump(wex_conn *c, relay *r) {
    uint8_t buffer[MAX_PAYLOAD];
    ssize_t n = read(r->in_fd, buffer, sizeof(buffer));
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return 0;
    if (n > 0) {
        r->in_flight = true;
        return wex_send(c, A_WRTE, r->local_id, r->remote_id, buffer, (size_t)n);
    }
    if (r->eof_char) {
        // The shell reads its end of input from the terminal: ^D.
        r->in_fd = -1;
        r->in_flight = true;
        const uint8_t eof = 4;
        return wex_send(c, A_WRTE, r->local_id, r->remote_id, &eof, 1);
    }
    int result = wex_send(c, A_CLSE, r->local_id, r->remote_id, nullptr, 0);
    finish(r);
    return result;
}

// Terminal state while a shell runs in raw mode.
termios saved_terminal;
volatile sig_atomic_t terminal_raw = 0;

void restore_terminal() {
    if (terminal_raw) {
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved_terminal);
        terminal_raw = 0;
    }
}

void restore_terminal_on_signal(int sig) {
    restore_terminal();
    signal(sig, SIG_DFL);
    raise(sig);
}

int make_terminal_raw() {
    if (tcgetattr(STDIN_FILENO, &saved_terminal) != 0) return -1;
    termios raw = saved_terminal;
    cfmakeraw(&raw);
    for (int sig : {SIGHUP, SIGINT, SIGQUIT, SIGTERM})
        signal(sig, restore_terminal_on_signal);
    atexit(restore_terminal);
    terminal_raw = 1;
    if (tcsetattr(STDIN_FILENO, TCSAFLUSH, &raw) != 0) {
        terminal_raw = 0;
        return -1;
    }
    return 0;
}

// Runs the relays until every one is done, the link ends or `listener`
// (when not -1) makes new ones through `accept_one`. Returns 0 when the
// relays ended, 1 when the link ended, -1 on a failure (reason in `err`).
int run_relays(wex_conn *c, std::vector<relay> &relays, int listener,
               int (*accept_one)(wex_conn *, int, std::vector<relay> &, int), int timeout_ms,
               std::string *err) {
    wex_packet *p = static_cast<wex_packet *>(malloc(sizeof(wex_packet)));
    if (p == nullptr) {
        *err = "out of memory";
        return -1;
    }
    int result = 0;
    for (;;) {
        bool any = listener >= 0;
        std::vector<pollfd> fds;
        std::vector<relay *> watched;
        fds.push_back({wex_fd(c), POLLIN, 0});
        if (listener >= 0) fds.push_back({listener, POLLIN, 0});
        for (relay &r : relays) {
            if (r.done) continue;
            any = true;
            if (r.in_fd >= 0 && !r.in_flight) {
                fds.push_back({r.in_fd, POLLIN, 0});
                watched.push_back(&r);
            }
        }
        if (!any) break;
        if (poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR) continue;
            *err = std::string("poll: ") + strerror(errno);
            result = -1;
            break;
        }
        if (fds[0].revents != 0) {
            int r = wex_recv(c, p, timeout_ms);
            if (r == 0) {
                result = 1;
                break;
            }
            if (r < 0) {
                *err = std::string("cannot receive from the phone: ") + strerror(errno);
                result = -1;
                break;
            }
            if (dispatch(c, *p, relays) != 0) {
                if (phone_went_away(errno)) {
                    result = 1;
                    break;
                }
                *err = std::string("cannot send to the phone: ") + strerror(errno);
                result = -1;
                break;
            }
        }
        size_t first = listener >= 0 ? 2 : 1;
        for (size_t i = first; i < fds.size(); i++) {
            relay *r = watched[i - first];
            if (fds[i].revents == 0 || r->done || r->in_flight) continue;
            if (pump(c, r) != 0) {
                if (phone_went_away(errno)) {
                    result = 1;
                    break;
                }
                *err = std::string("cannot send to the phone: ") + strerror(errno);
                result = -1;
                break;
            }
        }
        if (result != 0) break;
        // Last: accepting may grow the vector that `watched` points into.
        if (listener >= 0 && fds[1].revents != 0 &&
            accept_one(c, listener, relays, timeout_ms) != 0) {
            *err = "cannot open a stream to the phone";
            result = -1;
            break;
        }
        std::erase_if(relays, [](const relay &r) { return r.done; });
    }
    free(p);
    return result;
}

uint32_t next_local_id = 1;

constexpr char TERM_CHARS[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_.+";

} // namespace

int wex_open_stream(wex_conn *c, uint32_t local_id, const char *name, uint32_t *remote_id,
                    int timeout_ms, char *err, size_t errlen) {
    std::string text = std::string(name) + '\0';
    if (text.size() > MAX_PAYLOAD) {
        snprintf(err, errlen, "service name too long");
        return -1;
    }
    if (wex_send(c, A_OPEN, local_id, 0, text.data(), text.size()) != 0) {
        snprintf(err, errlen, "cannot send to the phone: %s", strerror(errno));
        return -1;
    }
    wex_packet *p = static_cast<wex_packet *>(malloc(sizeof(wex_packet)));
    if (p == nullptr) {
        snprintf(err, errlen, "out of memory");
        return -1;
    }
    int result = -1;
    int64_t deadline = host_util_now_ms() + timeout_ms;
    for (;;) {
        int64_t left = deadline - host_util_now_ms();
        if (left <= 0) {
            snprintf(err, errlen, "no answer from the phone to the request for %s", name);
            break;
        }
        int r = wex_recv(c, p, (int)left);
        if (r == 0) {
            snprintf(err, errlen, "the phone closed the connection");
            break;
        }
        if (r < 0) {
            snprintf(err, errlen, "cannot receive from the phone: %s", strerror(errno));
            break;
        }
        if (p->msg.arg1 != local_id) continue;
        if (p->msg.command == A_OKAY) {
            *remote_id = p->msg.arg0;
            result = 1;
            break;
        }
        if (p->msg.command == A_CLSE) {
            snprintf(err, errlen, "the phone refused the service %s", name);
            result = 0;
            break;
        }
    }
    free(p);
    return result;
}

int wex_shell(wex_conn *c, const char *command, bool no_terminal, int timeout_ms) {
    bool interactive = command[0] == 0;
    bool terminal = interactive && isatty(STDIN_FILENO);
    std::string name = "shell:";
    std::string marker;
    if (!interactive) {
        // The wire carries no exit status: the phone prints it after the
        // output, behind a marker of this run.
        marker = wex_shell_status_marker();
        name = wex_shell_status_service(command, marker, no_terminal);
    } else if (terminal) {
        // The terminal's size and type, then the shell itself.
        winsize size = {};
        if (ioctl(STDIN_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_row != 0 && size.ws_col != 0)
            name += "stty rows " + std::to_string(size.ws_row) + " cols " +
                    std::to_string(size.ws_col) + " 2>/dev/null; ";
        const char *term = getenv("TERM");
        // A plain word only: the value goes into a shell command line.
        if (term != nullptr && term[0] != 0 && strspn(term, TERM_CHARS) == strlen(term))
            name += std::string("export TERM=") + term + "; ";
        if (name != "shell:") name += "exec sh";
    }
    char err[512];
    relay r = {next_local_id++, 0, STDIN_FILENO, STDOUT_FILENO, false, false, false, true};
    wex_shell_status_filter filter(marker);
    if (!interactive) r.filter = &filter;
    int opened =
        wex_open_stream(c, r.local_id, name.c_str(), &r.remote_id, timeout_ms, err, sizeof(err));
    if (opened <= 0) return fail("%s", err);

    if (terminal && make_terminal_raw() != 0)
        return fail("cannot set up the terminal: %s", strerror(errno));
    if (terminal) r.eof_char = false; // ^D is typed, not made up

    std::vector<relay> relays = {r};
    std::string why;
    int result = run_relays(c, relays, -1, nullptr, timeout_ms, &why);
    restore_terminal();
    std::string rest;
    int status = interactive ? 0 : filter.finish(&rest);
    (void)host_util_write_all(STDOUT_FILENO, reinterpret_cast<const uint8_t *>(rest.data()), rest.size());
    if (result == 0 && status == 255 && !filter.found())
        fail("%s", "the stream ended before the command's exit status came");
    if (result < 0) {
        fail("%s", why.c_str());
        return interactive ? 1 : 255;
    }
    if (result > 0) {
        fail("%s", "the phone closed the connection");
        return interactive ? 1 : 255;
    }
    return status;
}

int wex_service_reply(wex_conn *c, const char *name, int timeout_ms) {
    char err[512];
    relay r = {next_local_id++, 0, -1, STDOUT_FILENO, false, false, false, false};
    int opened = wex_open_stream(c, r.local_id, name, &r.remote_id, timeout_ms, err, sizeof(err));
    if (opened <= 0) return fail("%s", err);
    std::vector<relay> relays = {r};
    std::string why;
    int result = run_relays(c, relays, -1, nullptr, timeout_ms, &why);
    fflush(stdout);
    if (result < 0) return fail("%s", why.c_str());
    // A service that restarts the daemon may end the link instead of the
    // stream: the answer has arrived either way.
    return 0;
}

namespace {

std::string forward_target;

int accept_forwarded(wex_conn *c, int listener, std::vector<relay> &relays, int timeout_ms) {
    int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return 0;
    relay r = {next_local_id++, 0, fd, fd, false, false, true, false};
    char err[512];
    int opened = wex_open_stream(c, r.local_id, forward_target.c_str(), &r.remote_id, timeout_ms,
                                 err, sizeof(err));
    if (opened < 0) {
        close(fd);
        return -1;
    }
    if (opened == 0) {
        fprintf(stderr, "wex: %s\n", err);
        close(fd);
        return 0;
    }
    relays.push_back(r);
    return 0;
}

} // namespace

int wex_forward(wex_conn *c, int local_port, const char *remote_name, int timeout_ms) {
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener < 0) return fail("socket: %s", strerror(errno));
    int one = 1;
    (void)setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons((uint16_t)local_port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof(address)) != 0 ||
        listen(listener, 16) != 0) {
        int saved = errno;
        close(listener);
        return fail("cannot listen on the local port: %s", strerror(saved));
    }
    forward_target = remote_name;
    std::vector<relay> relays;
    std::string why;
    int result = run_relays(c, relays, listener, accept_forwarded, timeout_ms, &why);
    close(listener);
    for (relay &r : relays)
        finish(&r);
    if (result < 0) return fail("%s", why.c_str());
    return fail("%s", "the phone closed the connection");
}
