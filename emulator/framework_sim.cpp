// The emulated phone's Android framework: a client of the daemon's "zoro"
// socket that answers each command by a fixed rule, so that tests and people
// can drive every path of the framework channel.
//
//   "restore:START"        local message, subtype 1, with the text of the
//                          property emu.framework.restore ("OK" when unset)
//   "ota:REBOOT"           an empty reply (the stream ends), then asks init
//                          to reboot (sys.powerctl reboot,ota)
//   "wireless_discovery:"  local message, subtype 2, with the text of the
//                          property emu.framework.wireless ("zoro-emu")
//   anything else          a reply (type 0) that echoes the command
//
// Every command received is logged on standard output, which init keeps in
// the logcat. Bytes written to the control socket (default
// /dev/__emulator__/framework.ctl) are passed to the daemon unchanged, for
// messages no rule makes; `--send PATH` is the client side of that, run on
// the machine: it copies standard input to the control socket at PATH.
//
// The simulator reconnects whenever its connection ends (the daemon
// restarted, or replaced it with another client), and init restarts it when
// it exits.
//
// Usage: emu-framework [--socket PATH] [--control PATH]
//        emu-framework --send PATH
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "properties.h"

namespace {

const char *socket_path = "/dev/socket/zoro";
const char *control_path = "/dev/__emulator__/framework.ctl";

enum {
    RECONNECT_MS = 200,
    CONTROL_CLIENTS_MAX = 8,
    COMMAND_MAX = 1024,
    // How long the host has to hear the end of its stream before a reboot.
    REBOOT_DELAY_US = 300 * 1000,
};

void say(const char *format, ...) __attribute__((format(printf, 1, 2)));
void say(const char *format, ...) {
    char line[4096];
    va_list args;
    va_start(args, format);
    int n = vsnprintf(line, sizeof(line) - 1, format, args);
    va_end(args);
    if (n < 0) return;
    if (n > (int)sizeof(line) - 2) n = (int)sizeof(line) - 2;
    line[n++] = '\n';
    ssize_t ignored = write(STDOUT_FILENO, line, (size_t)n);
    (void)ignored;
}

// The command as one logcat line: printable ASCII as it is, the rest as \xNN.
std::string printable(const std::string &text) {
    std::string out;
    for (unsigned char c : text) {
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

int write_all(int fd, const void *data, size_t len) {
    const char *p = static_cast<const char *>(data);
    while (len > 0) {
        ssize_t n = write(fd, p, len);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return -1;
        p += n;
        len -= (size_t)n;
    }
    return 0;
}

int hex_field(const char *text, int len) {
    int value = 0;
    for (int i = 0; i < len; i++) {
        char c = text[i];
        int digit;
        if (c >= '0' && c <= '9')
            digit = c - '0';
        else if (c >= 'a' && c <= 'f')
            digit = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            digit = c - 'A' + 10;
        else
            return -1;
        value = value * 16 + digit;
    }
    return value;
}

sockaddr_un unix_address(const char *path, socklen_t *length) {
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    snprintf(address.sun_path, sizeof(address.sun_path), "%s", path);
    *length = (socklen_t)sizeof(address);
    return address;
}

int connect_daemon() {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    socklen_t length;
    sockaddr_un address = unix_address(socket_path, &length);
    // Any tag but "xfer" makes the client the framework.
    if (connect(fd, reinterpret_cast<sockaddr *>(&address), length) != 0 ||
        write_all(fd, "fwk0", 4) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

int listen_control() {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    socklen_t length;
    sockaddr_un address = unix_address(control_path, &length);
    unlink(control_path);
    if (bind(fd, reinterpret_cast<sockaddr *>(&address), length) != 0 || listen(fd, 4) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// One framework message: identifier, type, then the body.
std::string message(int id, int type, const std::string &body) {
    char head[17];
    snprintf(head, sizeof(head), "%04x%04x%08x", id, type, (unsigned)body.size());
    return std::string(head, 16) + body;
}

std::string local_message(int id, int subtype, const std::string &text) {
    char code[5];
    snprintf(code, sizeof(code), "%04x", subtype);
    return message(id, 1, std::string(code, 4) + text);
}

std::string property(const char *name, const char *fallback) {
    char value[PROPERTY_VALUE_MAX];
    property_get(name, value, fallback);
    return value;
}

// The answer to one command, "" for none.
std::string answer(int id, const std::string &command) {
    if (command == "restore:START")
        return local_message(id, 1, property("emu.framework.restore", "OK"));
    if (command == "wireless_discovery:")
        return local_message(id, 2, property("emu.framework.wireless", "zoro-emu"));
    // An empty reply ends the waiting stream; the reboot follows it.
    if (command == "ota:REBOOT") return message(id, 0, "");
    return message(id, 0, command);
}

// Asks init to reboot once the host has had time to hear that its stream
// ended, as a framework that shuts down in order would.
void reboot_for_update() {
    usleep(REBOOT_DELAY_US);
    if (property_set("sys.powerctl", "reboot,ota") != 0)
        say("cannot ask for the reboot: %s", strerror(errno));
}

// Handles the complete commands at the start of `in`. Returns -1 when the
// daemon sent something that is not a command.
int handle_commands(int fd, std::string &in) {
    for (;;) {
        if (in.size() < 8) return 0;
        int id = hex_field(in.data(), 4);
        int len = hex_field(in.data() + 4, 4);
        if (id < 0 || len < 0 || len > COMMAND_MAX) {
            say("malformed command header '%s'", printable(in.substr(0, 8)).c_str());
            return -1;
        }
        if (in.size() < 8 + (size_t)len) return 0;
        std::string command = in.substr(8, (size_t)len);
        in.erase(0, 8 + (size_t)len);
        say("command id %04x length %d: %s", id, len, printable(command).c_str());
        std::string reply = answer(id, command);
        if (!reply.empty() && write_all(fd, reply.data(), reply.size()) != 0) return -1;
        if (command == "ota:REBOOT") reboot_for_update();
    }
}

int run_send(const char *path) {
    control_path = path;
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    socklen_t length;
    sockaddr_un address = unix_address(control_path, &length);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr *>(&address), length) != 0) {
        fprintf(stderr, "emu-framework: cannot reach %s: %s\n", path, strerror(errno));
        return 1;
    }
    char buf[4096];
    for (;;) {
        ssize_t n = read(STDIN_FILENO, buf, sizeof(buf));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return 1;
        if (n == 0) break;
        if (write_all(fd, buf, (size_t)n) != 0) return 1;
    }
    // The simulator passes the bytes on once the control connection ends.
    shutdown(fd, SHUT_WR);
    while (read(fd, buf, sizeof(buf)) > 0) {
    }
    close(fd);
    return 0;
}

struct control_client {
    int fd;
    std::string bytes;
};

} // namespace

int main(int argc, char **argv) {
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "--socket") == 0 && i + 1 < argc) {
            socket_path = argv[++i];
        } else if (strcmp(argv[i], "--control") == 0 && i + 1 < argc) {
            control_path = argv[++i];
        } else if (strcmp(argv[i], "--send") == 0 && i + 1 < argc) {
            return run_send(argv[++i]);
        } else {
            fprintf(stderr, "usage: emu-framework [--socket PATH] [--control PATH]\n"
                            "       emu-framework --send PATH\n");
            return 2;
        }
    }
    signal(SIGPIPE, SIG_IGN);
    setvbuf(stdout, nullptr, _IONBF, 0);
    int control = listen_control();
    if (control < 0) say("cannot listen on %s: %s", control_path, strerror(errno));
    std::vector<control_client> clients;
    int daemon_fd = -1;
    bool announced_wait = false;
    std::string in;
    for (;;) {
        if (daemon_fd < 0) {
            daemon_fd = connect_daemon();
            if (daemon_fd >= 0) {
                say("connected to %s", socket_path);
                announced_wait = false;
                in.clear();
            } else if (!announced_wait) {
                say("waiting for %s", socket_path);
                announced_wait = true;
            }
        }
        std::vector<pollfd> fds;
        fds.push_back({daemon_fd, POLLIN, 0});
        fds.push_back({control, POLLIN, 0});
        for (const control_client &c : clients)
            fds.push_back({c.fd, POLLIN, 0});
        int r = poll(fds.data(), fds.size(), daemon_fd < 0 ? RECONNECT_MS : -1);
        if (r < 0 && errno != EINTR) return 1;
        if (r <= 0) continue;
        if (daemon_fd >= 0 && fds[0].revents != 0) {
            char buf[4096];
            ssize_t n = read(daemon_fd, buf, sizeof(buf));
            if (n > 0) in.append(buf, (size_t)n);
            if (n == 0 || (n < 0 && errno != EINTR) || handle_commands(daemon_fd, in) != 0) {
                say("connection ended");
                close(daemon_fd);
                daemon_fd = -1;
            }
        }
        if (control >= 0 && (fds[1].revents & POLLIN) != 0) {
            int fd = accept4(control, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0 && clients.size() < CONTROL_CLIENTS_MAX)
                clients.push_back({fd, ""});
            else if (fd >= 0)
                close(fd);
        }
        for (size_t i = 0; i < clients.size(); i++) {
            if (fds.size() <= i + 2 || fds[i + 2].revents == 0) continue;
            control_client &c = clients[i];
            char buf[4096];
            ssize_t n = read(c.fd, buf, sizeof(buf));
            if (n > 0) {
                c.bytes.append(buf, (size_t)n);
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            // The whole message has arrived: it goes out in one piece.
            if (daemon_fd >= 0 && write_all(daemon_fd, c.bytes.data(), c.bytes.size()) == 0)
                say("sent raw message of %zu bytes: %s", c.bytes.size(),
                    printable(c.bytes.substr(0, 64)).c_str());
            else
                say("cannot send raw message of %zu bytes", c.bytes.size());
            close(c.fd);
            c.fd = -1;
        }
        std::erase_if(clients, [](const control_client &c) { return c.fd < 0; });
    }
}
