// The emulated phone's companion app: the service that the daemon starts
// with `am startservice -n com.volmar.tandrel/.TandrelService` (the `am`
// stand-in runs this program). It connects to the daemon's "zoro" socket with
// the tag "xfer" and serves the pipes the host opens over that one
// connection, by rule:
//
//   a pipe's open text     starting with "event": answered "event-connect";
//                          starting with "refuse": not answered; any other:
//                          answered "msg-connect"; a later control text for
//                          the same pipe (a close request) is only logged
//   a data message         echoed back on its pipe, whatever its length; but
//                          "!disconnect" ends the connection (and this
//                          program), "!badmagic" sends a header with a wrong
//                          magic, and "!stale" first sends "stale" for the
//                          pipe's previous generation, then the echo
//
// Everything it receives is logged on standard error (the daemon's, so the
// logcat) as "tandrel: ..." lines. Its state ("connected", "stopped") is
// kept in /dev/__emulator__/tandrel.state for `zoro-emu info`.
//
// Usage: emu-tandrel [--socket PATH]
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <string>

namespace {

const char *socket_path = "/dev/socket/zoro";
const char STATE_FILE[] = "/dev/__emulator__/tandrel.state";
constexpr uint32_t MAGIC = 0x544e4452u; // "TNDR"

enum {
    HEADER_LEN = 16,
    CHUNK = 4096,
    CONTROL = 1,
    DATA = 2,
    COMMAND_MAX = 64, // data messages up to this long are checked for a rule
};

void say(const char *format, ...) __attribute__((format(printf, 1, 2)));
void say(const char *format, ...) {
    char line[512];
    int n = snprintf(line, sizeof(line), "tandrel: ");
    va_list args;
    va_start(args, format);
    int m = vsnprintf(line + n, sizeof(line) - (size_t)n - 1, format, args);
    va_end(args);
    if (m < 0) return;
    n += m;
    if (n > (int)sizeof(line) - 2) n = (int)sizeof(line) - 2;
    line[n++] = '\n';
    ssize_t ignored = write(STDERR_FILENO, line, (size_t)n);
    (void)ignored;
}

void set_state(const char *state) {
    int fd = open(STATE_FILE, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return;
    ssize_t ignored = write(fd, state, strlen(state));
    (void)ignored;
    close(fd);
}

std::string printable(const uint8_t *data, size_t n) {
    std::string out;
    for (size_t i = 0; i < n && i < 64; i++) {
        unsigned char c = data[i];
        if (c >= 0x20 && c < 0x7f && c != '\\') {
            out += (char)c;
        } else {
            char hex[5];
            snprintf(hex, sizeof(hex), "\\x%02x", c);
            out += hex;
        }
    }
    return out;
}

bool read_exact(int fd, void *data, size_t n) {
    uint8_t *p = static_cast<uint8_t *>(data);
    while (n > 0) {
        ssize_t r = read(fd, p, n);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        p += r;
        n -= (size_t)r;
    }
    return true;
}

bool write_exact(int fd, const void *data, size_t n) {
    const uint8_t *p = static_cast<const uint8_t *>(data);
    while (n > 0) {
        ssize_t r = write(fd, p, n);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        p += r;
        n -= (size_t)r;
    }
    return true;
}

void put_be32(uint8_t *p, uint32_t v) {
    p[0] = (uint8_t)(v >> 24);
    p[1] = (uint8_t)(v >> 16);
    p[2] = (uint8_t)(v >> 8);
    p[3] = (uint8_t)v;
}

uint32_t get_be32(const uint8_t *p) {
    return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | (uint32_t)p[3];
}

bool send_header(int fd, uint32_t magic, uint32_t type, uint32_t length, uint32_t word) {
    uint8_t header[HEADER_LEN];
    put_be32(header, magic);
    put_be32(header + 4, type);
    put_be32(header + 8, length);
    put_be32(header + 12, word);
    return write_exact(fd, header, sizeof(header));
}

// One message in one write.
bool send_message(int fd, uint32_t type, uint32_t word, const std::string &payload) {
    std::string bytes(HEADER_LEN, '\0');
    uint8_t *header = reinterpret_cast<uint8_t *>(bytes.data());
    put_be32(header, MAGIC);
    put_be32(header + 4, type);
    put_be32(header + 8, (uint32_t)payload.size());
    put_be32(header + 12, word);
    bytes += payload;
    return write_exact(fd, bytes.data(), bytes.size());
}

bool starts_with(const std::string &text, const char *prefix) {
    return text.compare(0, strlen(prefix), prefix) == 0;
}

// The pipe word (slot and generation) each slot was last opened with, 0 for
// none: a control text for an open pipe is a close request, not an open.
uint32_t open_pipes[256];

// A control message from the daemon. Returns false when the connection
// failed.
bool control(int fd, uint32_t word, const std::string &text) {
    unsigned slot = word & 0xff, generation = (word >> 8) & 0xffff;
    say("control slot %u generation %u: %s", slot, generation,
        printable(reinterpret_cast<const uint8_t *>(text.data()), text.size()).c_str());
    if (starts_with(text, "msg-disconnect") || starts_with(text, "event-disconnect")) {
        open_pipes[slot] = 0;
        return true;
    }
    // The link has no message by which an app ends a pipe: a close request
    // is only noted.
    if (open_pipes[slot] == (word | 1u << 31)) return true;
    if (starts_with(text, "refuse")) return true;
    open_pipes[slot] = word | 1u << 31;
    return send_message(fd, CONTROL, word,
                        starts_with(text, "event") ? "event-connect" : "msg-connect");
}

// A data message of `length` bytes, of which none has been read yet. Returns
// 0 to go on, 1 to end the connection, -1 when it failed.
int data(int fd, uint32_t word, uint32_t length) {
    unsigned slot = word & 0xff, generation = (word >> 8) & 0xffff;
    say("data slot %u generation %u length %u", slot, generation, length);
    uint8_t buffer[CHUNK];
    if (length <= COMMAND_MAX) {
        if (!read_exact(fd, buffer, length)) return -1;
        std::string text(reinterpret_cast<char *>(buffer), length);
        if (text == "!disconnect") return 1;
        if (text == "!badmagic") return send_header(fd, 0x58585858u, DATA, 0, word) ? 0 : -1;
        if (text == "!stale") {
            uint32_t old = (word & 0xff) | ((generation - 1) & 0xffff) << 8;
            if (!send_message(fd, DATA, old, "stale")) return -1;
        }
        return send_message(fd, DATA, word, text) ? 0 : -1;
    }
    // Echoed as it arrives: the header first, with the whole length.
    if (!send_header(fd, MAGIC, DATA, length, word)) return -1;
    while (length > 0) {
        size_t n = length < (uint32_t)CHUNK ? length : (uint32_t)CHUNK;
        if (!read_exact(fd, buffer, n) || !write_exact(fd, buffer, n)) return -1;
        length -= (uint32_t)n;
    }
    return 0;
}

} // namespace

int main(int argc, char **argv) {
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "--socket") == 0 && i + 1 < argc) {
            socket_path = argv[++i];
        } else {
            fprintf(stderr, "usage: emu-tandrel [--socket PATH]\n");
            return 2;
        }
    }
    signal(SIGPIPE, SIG_IGN);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    snprintf(address.sun_path, sizeof(address.sun_path), "%s", socket_path);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address)) != 0 ||
        !write_exact(fd, "xfer", 4)) {
        say("cannot connect to %s: %s", socket_path, strerror(errno));
        return 1;
    }
    say("connected to %s", socket_path);
    set_state("connected");
    int result = 0;
    for (;;) {
        uint8_t header[HEADER_LEN];
        if (!read_exact(fd, header, sizeof(header))) break;
        if (get_be32(header) != MAGIC) {
            say("bad magic from the daemon");
            result = 1;
            break;
        }
        uint32_t type = get_be32(header + 4), length = get_be32(header + 8),
                 word = get_be32(header + 12);
        if (type == CONTROL) {
            if (length > CHUNK) {
                say("control message of %u bytes", length);
                result = 1;
                break;
            }
            std::string text(length, '\0');
            if (!read_exact(fd, text.data(), length) || !control(fd, word, text)) break;
            continue;
        }
        if (type != DATA) {
            say("message of unknown type %u", type);
            result = 1;
            break;
        }
        int r = data(fd, word, length);
        if (r != 0) {
            if (r > 0) say("disconnecting as asked");
            break;
        }
    }
    say("connection ended");
    close(fd);
    set_state("stopped");
    return result;
}
