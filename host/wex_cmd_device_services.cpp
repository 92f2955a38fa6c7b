#include "wex_cmd_device_services.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "host_util.h"
#include "wex_streams.h"

namespace {

constexpr char MARKER_FINISH[] = "_##WEX_FINISH##_";
constexpr char MARKER_BREAK[] = "_###WEX_BREAK##_";
constexpr char MARKER_EMPTY[] = "_###WEX_EMPTY##_";
constexpr size_t MARKER_LEN = 16;
constexpr unsigned char PNG_SIGNATURE[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};

enum : uint32_t {
    STREAM_ID = 1,
    NO_LIMIT_WAIT_MS = 60000, // one wait while a program runs as long as it likes
};

int fail(const char *format, const char *detail) {
    fprintf(stderr, "wex: ");
    fprintf(stderr, format, detail);
    fputc('\n', stderr);
    return 1;
}

// Receives what the phone writes on stream STREAM_ID (opened as `name`),
// handing each chunk to `sink`, until the phone closes the stream. Each wait
// lasts at most `wait_ms`, or without bound when `bounded` is false (a
// program that runs as long as it likes); a sink that returns non-zero stops
// the stream (it has printed why). Returns 0 once the stream has closed, or
// 1 after printing why.
int receive_stream(const wex_cmd_env *env, wex_conn *c, const std::string &name, bool bounded,
                   const std::function<int(const uint8_t *, size_t)> &sink) {
    char err[512];
    uint32_t remote_id = 0;
    int opened =
        wex_open_stream(c, STREAM_ID, name.c_str(), &remote_id, env->timeout_ms, err, sizeof(err));
    if (opened <= 0) return fail("%s", err);
    wex_packet *p = static_cast<wex_packet *>(malloc(sizeof(wex_packet)));
    if (p == nullptr) return fail("%s", "out of memory");
    int result = 1;
    for (;;) {
        int r = wex_recv(c, p, bounded ? env->timeout_ms : (int)NO_LIMIT_WAIT_MS);
        if (r < 0 && errno == ETIMEDOUT && !bounded) continue;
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
        if (p->msg.arg1 != STREAM_ID) continue;
        if (p->msg.command == A_CLSE) {
            result = 0;
            break;
        }
        if (p->msg.command != A_WRTE) continue;
        if (sink(p->data, p->msg.data_length) != 0) {
            (void)!wex_send(c, A_CLSE, STREAM_ID, remote_id, nullptr, 0);
            break;
        }
        if (wex_send(c, A_OKAY, STREAM_ID, remote_id, nullptr, 0) != 0) {
            fail("cannot send to the phone: %s", strerror(errno));
            break;
        }
    }
    free(p);
    return result;
}

} // namespace

int wex_cmd_screenshot(const wex_cmd_env *env, int argc, char **argv) {
    if (argc != 2) return fail("usage: wex %s", "screenshot FILE.png");
    const std::string target = argv[1];
    // The picture is written beside its target and renamed once whole, so a
    // failed screenshot never leaves a broken file under the name asked for.
    std::string temporary = target + ".partial";
    int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return fail("cannot create the file: %s", strerror(errno));
    wex_conn *c = env->connect(env->context, false);
    if (c == nullptr) {
        close(fd);
        unlink(temporary.c_str());
        return 1;
    }
    size_t total = 0;
    unsigned char head[sizeof(PNG_SIGNATURE)] = {};
    int result = receive_stream(env, c, "screenshot:", true, [&](const uint8_t *data, size_t len) {
        for (size_t i = 0; i < len && total + i < sizeof(head); i++)
            head[total + i] = data[i];
        total += len;
        if (host_util_write_all(fd, data, len) == 0) return 0;
        return fail("cannot write %s", temporary.c_str());
    });
    wex_close(c);
    if (close(fd) != 0 && result == 0) result = fail("cannot write %s", temporary.c_str());
    if (result == 0 && total == 0)
        result = fail("%s", "the phone's screenshot program gave nothing");
    if (result == 0 && memcmp(head, PNG_SIGNATURE, sizeof(head)) != 0)
        result = fail("%s", "the phone's screenshot is not a PNG image");
    if (result == 0 && rename(temporary.c_str(), target.c_str()) != 0)
        result = fail("cannot rename the picture: %s", strerror(errno));
    if (result != 0) unlink(temporary.c_str());
    return result;
}

int wex_cmd_control(const wex_cmd_env *env, int argc, char **argv) {
    if (argc != 2 || argv[1][0] == 0) return fail("usage: wex %s", "control PROGRAM");
    wex_conn *c = env->connect(env->context, false);
    if (c == nullptr) return 1;
    // The phone writes nothing on this stream; it ends with the program.
    int result = receive_stream(env, c, std::string("controlservice:") + argv[1], false,
                                [](const uint8_t *, size_t) { return 0; });
    wex_close(c);
    return result;
}

namespace {

constexpr int BAR_WIDTH = 40;
constexpr size_t ANSWER_MAX = 64 * 1024; // far above any answer of these services

// Progress of an install as the phone reports it: answers "FRACTION:SECONDS"
// written back to back, each giving the share of the bar that the next step
// fills. Steps are counted as done once the next one starts.
struct ota_progress {
    std::string pending; // text not yet parsed
    double done = 0;     // shares of the finished steps
    double current = 0;  // share of the running step
    bool terminal = false;
    int shown = -1; // last percentage drawn
};

void draw_bar(ota_progress *progress, double fraction, bool last) {
    if (fraction > 1) fraction = 1;
    if (fraction < 0) fraction = 0;
    int percent = (int)(fraction * 100 + 0.5);
    if (percent == progress->shown && !last) return;
    progress->shown = percent;
    int filled = (int)(fraction * BAR_WIDTH + 0.5);
    std::string bar(filled, '#');
    bar.append(BAR_WIDTH - filled, ' ');
    fprintf(stderr, "%s[%s] %3d%%%s", progress->terminal ? "\r" : "", bar.c_str(), percent,
            progress->terminal && !last ? "" : "\n");
    fflush(stderr);
}

// Takes the answers complete in `progress->pending`. An answer's seconds run
// into the next answer's fraction on the wire; a fraction is one digit, a
// point and more digits ("0.25") or a single digit ("1"), so the last digit
// before a point, or before a colon, starts the next answer.
void take_answers(ota_progress *progress) {
    std::string &text = progress->pending;
    for (;;) {
        size_t colon = text.find(':');
        if (colon == std::string::npos) return;
        size_t end = colon + 1;
        while (end < text.size() && text[end] >= '0' && text[end] <= '9')
            end++;
        if (end == text.size()) return; // the seconds may go on
        if (end > colon + 2 && (text[end] == '.' || text[end] == ':')) end--;
        double fraction = strtod(text.substr(0, colon).c_str(), nullptr);
        progress->done += progress->current;
        progress->current = fraction;
        text.erase(0, end);
        draw_bar(progress, progress->done, false);
    }
}

// Collects the whole answer of service `name` in `answer`. Returns 0 or 1
// after printing why.
int collect(const wex_cmd_env *env, const std::string &name, std::string *answer) {
    wex_conn *c = env->connect(env->context, false);
    if (c == nullptr) return 1;
    int result = receive_stream(env, c, name, true, [answer](const uint8_t *data, size_t len) {
        if (answer->size() + len > ANSWER_MAX) return fail("%s", "the phone's answer is too long");
        answer->append(reinterpret_cast<const char *>(data), len);
        return 0;
    });
    wex_close(c);
    return result;
}

bool ends_with(const std::string &text, const char *tail) {
    size_t n = strlen(tail);
    return text.size() >= n && text.compare(text.size() - n, n, tail) == 0;
}

} // namespace

int wex_cmd_ota(const wex_cmd_env *env, int argc, char **argv) {
    if (argc != 2 || argv[1][0] == 0) return fail("usage: wex %s", "ota PACKAGE");
    wex_conn *c = env->connect(env->context, false);
    if (c == nullptr) return 1;
    ota_progress progress;
    progress.terminal = isatty(STDERR_FILENO);
    std::string tail; // the last bytes, to find the failure marker
    // The installer may take long between two reports.
    int result = receive_stream(env, c, std::string("otaupdater:") + argv[1], false,
                                [&](const uint8_t *data, size_t len) {
                                    const char *text = reinterpret_cast<const char *>(data);
                                    tail.append(text, len);
                                    if (tail.size() > MARKER_LEN)
                                        tail.erase(0, tail.size() - MARKER_LEN);
                                    progress.pending.append(text, len);
                                    if (progress.pending.size() > ANSWER_MAX)
                                        progress.pending.clear();
                                    take_answers(&progress);
                                    return 0;
                                });
    wex_close(c);
    if (result != 0) return result;
    if (ends_with(tail, MARKER_BREAK)) {
        if (progress.terminal) fputc('\n', stderr);
        return fail("%s", "the phone could not install the update");
    }
    draw_bar(&progress, 1, true);
    printf("installed %s\n", argv[1]);
    return 0;
}

int wex_cmd_switch_system(const wex_cmd_env *env, int argc, char **) {
    if (argc != 1) return fail("%s takes no arguments", "switch-system");
    wex_conn *c = env->connect(env->context, false);
    if (c == nullptr) return 1;
    std::string answer;
    char err[512];
    uint32_t remote_id = 0;
    int opened = wex_open_stream(c, STREAM_ID, "switchsystem:", &remote_id, env->timeout_ms, err,
                                 sizeof(err));
    if (opened <= 0) {
        wex_close(c);
        return fail("%s", err);
    }
    // The phone reboots into its other system: the link ends. A stream that
    // closes instead carries the phone's refusal, if any.
    wex_packet *p = static_cast<wex_packet *>(malloc(sizeof(wex_packet)));
    int result = 1;
    for (int i = 0; p != nullptr && i < 4096; i++) {
        int r = wex_recv(c, p, env->timeout_ms);
        if (r == 0 || (r < 0 && (errno == EPIPE || errno == ECONNRESET))) {
            result = 0;
            break;
        }
        if (r < 0) {
            fail("%s", errno == ETIMEDOUT ? "the phone did not restart"
                                          : "cannot receive from the phone");
            break;
        }
        if (p->msg.arg1 != STREAM_ID) continue;
        if (p->msg.command == A_WRTE) {
            answer.append(reinterpret_cast<const char *>(p->data), p->msg.data_length);
            if (wex_send(c, A_OKAY, STREAM_ID, remote_id, nullptr, 0) != 0) {
                result = 0; // the phone went as it restarts
                break;
            }
        } else if (p->msg.command == A_CLSE) {
            result = answer.empty() || answer == MARKER_FINISH ? 0 : 1;
            if (result != 0)
                fail("the phone did not switch its system: %s",
                     answer == MARKER_BREAK ? "its update tool failed" : answer.c_str());
            break;
        }
    }
    free(p);
    wex_close(c);
    if (result == 0) printf("the phone restarts into its other system\n");
    return result;
}

int wex_cmd_ota_prop(const wex_cmd_env *env, int argc, char **argv) {
    if (argc != 2) return fail("usage: wex %s", "ota-prop NAME");
    std::string answer;
    if (collect(env, std::string("otaprop:") + argv[1], &answer) != 0) return 1;
    if (answer == MARKER_BREAK) return fail("%s", "the phone has no updater settings");
    if (answer == MARKER_EMPTY) answer.clear();
    printf("%s\n", answer.c_str());
    return fflush(stdout) == 0 ? 0 : 1;
}
