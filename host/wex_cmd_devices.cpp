#include "wex_cmd_devices.h"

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

int write_all(int fd, const uint8_t *data, size_t len) {
    while (len > 0) {
        ssize_t n = write(fd, data, len);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return -1;
        data += n;
        len -= (size_t)n;
    }
    return 0;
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
    wex_conn *c = env->connect(env->context);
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
        if (write_all(fd, data, len) == 0) return 0;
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
    wex_conn *c = env->connect(env->context);
    if (c == nullptr) return 1;
    // The phone writes nothing on this stream; it ends with the program.
    int result = receive_stream(env, c, std::string("controlservice:") + argv[1], false,
                                [](const uint8_t *, size_t) { return 0; });
    wex_close(c);
    return result;
}
