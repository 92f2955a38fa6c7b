/*
 * Implements share-net, which either runs one named service on the phone and reads its answer (on,
 * off, address, check) or bridges Ethernet frames between a local TAP interface and the phone. The
 * bridge opens two streams on one connection: stream 1 carries records from the phone and stream 2
 * carries records to it. Each record is four hex digits giving the body length, followed by the
 * body. run_bridge polls the connection and the interface. handle_packet and take_records move
 * phone bytes into the interface, while read_frames and send_pending queue interface frames and
 * send them one WRTE at a time, each waiting for its OKAY.
 */
#include "wex_cmd_sharenet.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "wex_streams.h"

namespace {

// The check service's whole answer is compared with these two markers: the first means reachable,
// the second means not reachable, and anything else is reported as unexpected.
constexpr char MARKER_FINISH[] = "_##WEX_FINISH##_";
constexpr char MARKER_BREAK[] = "_###WEX_BREAK##_";
// A body of at least RECORD_HEADER bytes whose first four bytes, read little-endian, equal this
// value is a framework record. Its type is read at offset 8, and the rest of the body counts as
// its payload.
constexpr uint32_t RECORD_MAGIC = 0xFFFFFFAAu;
constexpr size_t RECORD_HEADER = 16;
// Frames read from the interface that are longer than this are dropped, and the interface MTU is
// derived from it: 2048 - 14 = 2034.
constexpr size_t FRAME_MAX = 2048;
constexpr size_t ETHERNET_HEADER = 14;
// Frames read from the TAP interface wait here for the phone to take them;
// beyond this the interface is not read (its own queue then drops frames).
constexpr size_t PENDING_MAX = 256 * 1024;
// Caps the bytes run_service collects, so a phone that keeps writing cannot grow the answer
// without bound.
constexpr size_t ANSWER_MAX = 64 * 1024;

// Local stream ids; an incoming packet's arg1 names the stream it belongs to.
enum : uint32_t {
    TO_PC_ID = 1,   // phone to PC: frames and framework records
    FROM_PC_ID = 2, // PC to phone: frames
};

// Returns 1 so that a caller can return fail(...) directly as its exit status.
int fail(const char *format, const char *detail) {
    fprintf(stderr, "wex: ");
    fprintf(stderr, format, detail);
    fputc('\n', stderr);
    return 1;
}

// For example, bytes 01 02 00 00 give 0x0201, which is 513.
uint32_t get_le32(const uint8_t *in) {
    return (uint32_t)in[0] | (uint32_t)in[1] << 8 | (uint32_t)in[2] << 16 | (uint32_t)in[3] << 24;
}

// Reads exactly four hex digits, most significant first, and returns -1 on any other character.
// For example, "05dc" gives 5*256 + 13*16 + 12 = 1500; the largest result is 0xffff.
int hex4(const uint8_t *text) {
    int value = 0;
    for (int i = 0; i < 4; i++) {
        int c = text[i], digit;
        if (c >= '0' && c <= '9')
            digit = c - '0';
        else if (c >= 'a' && c <= 'f')
            digit = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            digit = c - 'A' + 10;
        else
            return -1;
        value = value << 4 | digit;
    }
    return value;
}

// Runs service `name` and collects its answer until the phone closes the
// stream. Returns 0, or 1 after printing why.
int run_service(const wex_cmd_env *env, const std::string &name, std::string *answer) {
    // Connects normally rather than stream-only, since only a short answer comes back.
    wex_conn *c = env->connect(env->context, false);
    if (c == nullptr) return 1;
    char err[512];
    uint32_t remote = 0;
    int opened = wex_open_stream(c, 1, name.c_str(), &remote, env->timeout_ms, err, sizeof(err));
    if (opened <= 0) {
        wex_close(c);
        return fail("%s", err);
    }
    wex_packet *p = static_cast<wex_packet *>(malloc(sizeof(wex_packet)));
    int result = 1;
    for (;;) {
        if (p == nullptr) {
            fail("%s", "out of memory");
            break;
        }
        int r = wex_recv(c, p, env->timeout_ms);
        if (r <= 0) {
            fail("%s", r == 0               ? "the phone closed the connection"
                       : errno == ETIMEDOUT ? "no answer from the phone"
                                            : "cannot receive from the phone");
            break;
        }
        // Packets for any stream other than local id 1 are ignored.
        if (p->msg.arg1 != 1) continue;
        // CLSE marks the end of the answer and is the only way this loop reports success.
        if (p->msg.command == A_CLSE) {
            result = 0;
            break;
        }
        if (p->msg.command != A_WRTE) continue;
        // The check runs before appending, so the answer never exceeds ANSWER_MAX.
        if (answer->size() + p->msg.data_length > ANSWER_MAX) {
            fail("%s", "the phone's answer is too long");
            break;
        }
        answer->append(reinterpret_cast<const char *>(p->data), p->msg.data_length);
        // Each WRTE is acknowledged so that the phone sends its next piece.
        if (wex_send(c, A_OKAY, 1, remote, nullptr, 0) != 0) {
            fail("cannot send to the phone: %s", strerror(errno));
            break;
        }
    }
    free(p);
    wex_close(c);
    return result;
}

// Creates the TAP interface `name` with `address`/`prefix` and brings it
// up. Returns its descriptor (non-blocking), or -1 after printing why.
int open_tap(const char *name, const char *address, int prefix) {
    // Non-blocking, so that read_frames can drain the interface until read reports no more.
    int fd = open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        fail("cannot open /dev/net/tun: %s", strerror(errno));
        return -1;
    }
    ifreq request = {};
    // The request is zeroed and at most IFNAMSIZ-1 bytes are copied, so the name stays terminated.
    strncpy(request.ifr_name, name, IFNAMSIZ - 1);
    request.ifr_flags = IFF_TAP | IFF_NO_PI;
    if (ioctl(fd, TUNSETIFF, &request) != 0) {
        fail("cannot create the TAP interface: %s", strerror(errno));
        close(fd);
        return -1;
    }
    // Address, netmask, MTU and flags are set through ioctls on an ordinary socket. If the socket
    // cannot be made, ok is false and every later step is skipped.
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq ip = {};
    memcpy(ip.ifr_name, request.ifr_name, IFNAMSIZ);
    sockaddr_in *in = reinterpret_cast<sockaddr_in *>(&ip.ifr_addr);
    in->sin_family = AF_INET;
    inet_pton(AF_INET, address, &in->sin_addr);
    bool ok = s >= 0 && ioctl(s, SIOCSIFADDR, &ip) == 0;
    // Prefix to netmask: 24 gives 0xffffffff << 8 = 255.255.255.0. Prefix 0 is handled apart
    // because shifting a 32-bit value by 32 is undefined.
    in->sin_addr.s_addr = htonl(prefix == 0 ? 0 : 0xffffffffu << (32 - prefix));
    ok = ok && ioctl(s, SIOCSIFNETMASK, &ip) == 0;
    // The largest frame a record carries, so that fewer frames carry a flow.
    ip.ifr_mtu = (int)(FRAME_MAX - ETHERNET_HEADER);
    ok = ok && ioctl(s, SIOCSIFMTU, &ip) == 0;
    // The current flags are read first, so the OR keeps them and only adds UP and RUNNING.
    ok = ok && ioctl(s, SIOCGIFFLAGS, &ip) == 0;
    ip.ifr_flags |= IFF_UP | IFF_RUNNING;
    ok = ok && ioctl(s, SIOCSIFFLAGS, &ip) == 0;
    if (!ok) fail("cannot set up the TAP interface: %s", strerror(errno));
    if (s >= 0) close(s);
    if (!ok) {
        close(fd);
        return -1;
    }
    return fd;
}

// The bridge's state on the host.
struct bridge {
    wex_conn *c = nullptr;
    int tap = -1;
    uint32_t to_pc_remote = 0, from_pc_remote = 0;
    bool to_pc_open = false, from_pc_open = false;
    // Counts down as the phone's two leading bytes arrive. Once it reaches zero, every byte goes
    // to the records.
    size_t to_pc_skip = 2;  // the phone's "OK" before the records
    std::string incoming;   // to-host bytes not yet a whole record
    std::string pending;    // from-host records not yet sent
    // At most one WRTE on stream 2 is unacknowledged at a time; the OKAY handler clears this.
    bool in_flight = false; // a "WRTE" on the from-host stream waits for "OKAY"
    uint64_t frames_in = 0, frames_out = 0;
};

// Sends the next piece of the pending records. Returns 0 or -1.
int send_pending(bridge *b) {
    // Until the phone opens stream 2, frames only pile up in pending; the first OKAY sends them.
    if (b->in_flight || !b->from_pc_open || b->pending.empty()) return 0;
    // Each WRTE carries at most MAX_PAYLOAD bytes, so a piece can end in the middle of a record.
    size_t n = b->pending.size() < (size_t)MAX_PAYLOAD ? b->pending.size() : (size_t)MAX_PAYLOAD;
    if (wex_send(b->c, A_WRTE, FROM_PC_ID, b->from_pc_remote, b->pending.data(), n) != 0) return -1;
    b->pending.erase(0, n);
    b->in_flight = true;
    return 0;
}

// Takes the whole records in `b->incoming`: frames go to the interface,
// framework records are reported. Returns 0, or -1 for a malformed record.
int take_records(bridge *b) {
    // Consumed bytes are erased once at the end rather than after each record.
    size_t at = 0;
    const uint8_t *data = reinterpret_cast<const uint8_t *>(b->incoming.data());
    while (b->incoming.size() - at >= 4) {
        int n = hex4(data + at);
        // Both a non-hex length (-1) and a zero length make the stream malformed.
        if (n <= 0) return -1;
        // An incomplete record stays in incoming until more bytes arrive. For example, "0005" plus
        // five bytes advances at by 9.
        if (b->incoming.size() - at - 4 < (size_t)n) break;
        const uint8_t *body = data + at + 4;
        if ((size_t)n >= RECORD_HEADER && get_le32(body) == RECORD_MAGIC) {
            fprintf(stderr, "wex: framework record of type %u, %d bytes\n", get_le32(body + 8),
                    n - (int)RECORD_HEADER);
        } else {
            // The interface takes a frame whole or drops it, as a network may.
            if (write(b->tap, body, (size_t)n) == n) b->frames_out++;
        }
        at += 4 + (size_t)n;
    }
    b->incoming.erase(0, at);
    return 0;
}

// Handles one packet. Returns 0, 1 when the bridge has ended, -1 on a
// failure to send.
int handle_packet(bridge *b, const wex_packet &p) {
    uint32_t id = p.msg.arg1;
    if (id != TO_PC_ID && id != FROM_PC_ID) return 0;
    bool &open = id == TO_PC_ID ? b->to_pc_open : b->from_pc_open;
    uint32_t &remote = id == TO_PC_ID ? b->to_pc_remote : b->from_pc_remote;
    switch (p.msg.command) {
    case A_OKAY:
        // The first OKAY answers the OPEN and carries the phone's id for the stream in arg0.
        if (!open) {
            open = true;
            remote = p.msg.arg0;
            return id == FROM_PC_ID ? send_pending(b) : 0;
        }
        // A later OKAY on stream 2 acknowledges the WRTE in flight, so the next piece can go.
        if (id == FROM_PC_ID) {
            b->in_flight = false;
            return send_pending(b);
        }
        return 0;
    case A_WRTE: {
        // Acknowledged before the frames go to the interface: the phone sends
        // its next packet while this side's network stack takes them.
        if (wex_send(b->c, A_OKAY, id, remote, nullptr, 0) != 0) return -1;
        if (id != TO_PC_ID) return 0;
        const char *data = reinterpret_cast<const char *>(p.data);
        size_t len = p.msg.data_length;
        // The leading "OK" is checked and dropped from the first bytes only, and never more than
        // the packet holds.
        size_t skip = b->to_pc_skip < len ? b->to_pc_skip : len;
        if (skip > 0 && memcmp(data, "OK", skip) != 0) {
            fail("%s", "the phone refused the share-net stream");
            return 1;
        }
        b->to_pc_skip -= skip;
        b->incoming.append(data + skip, len - skip);
        if (take_records(b) != 0) {
            fail("%s", "the phone sent a malformed share-net record");
            return 1;
        }
        return 0;
    }
    case A_CLSE:
        // A CLSE before the stream was opened means the phone refused the OPEN.
        fail("%s", open ? "the phone ended the bridge" : "the phone refused the share-net streams");
        return 1;
    default:
        return 0;
    }
}

// Reads the frames waiting on the interface into the pending records.
void read_frames(bridge *b) {
    // The buffer is larger than FRAME_MAX so that an oversized frame shows up as a length above
    // the limit and can be dropped.
    uint8_t frame[FRAME_MAX + 256];
    // Reading stops at PENDING_MAX, or when read returns nothing because the descriptor is
    // non-blocking.
    while (b->pending.size() < PENDING_MAX) {
        ssize_t n = read(b->tap, frame, sizeof(frame));
        if (n <= 0) return;
        if ((size_t)n > FRAME_MAX) continue; // larger than the phone takes
        char length[8];
        // The length is written as four lowercase hex digits, as hex4 reads it; 1500 becomes
        // "05dc".
        snprintf(length, sizeof(length), "%04x", (unsigned)n);
        b->pending.append(length, 4);
        b->pending.append(reinterpret_cast<const char *>(frame), (size_t)n);
        b->frames_in++;
    }
}

int run_bridge(const wex_cmd_env *env, const char *tap_name, const char *address, int prefix) {
    int tap = open_tap(tap_name, address, prefix);
    if (tap < 0) return 1;
    wex_conn *c = env->connect(env->context, false);
    if (c == nullptr) {
        close(tap);
        return 1;
    }
    bridge b;
    b.c = c;
    b.tap = tap;
    const char to_pc[] = "usb_sharenet_transport:to_pc";
    const char from_pc[] = "usb_sharenet_transport:from_pc";
    // Setting p to null on a failed setup skips the loop and goes straight to cleanup.
    wex_packet *p = static_cast<wex_packet *>(malloc(sizeof(wex_packet)));
    // Stays 1: the bridge only ends through a failure or through the phone closing it.
    int result = 1;
    if (p == nullptr || wex_send(c, A_OPEN, TO_PC_ID, 0, to_pc, sizeof(to_pc)) != 0 ||
        wex_send(c, A_OPEN, FROM_PC_ID, 0, from_pc, sizeof(from_pc)) != 0) {
        fail("%s", "cannot open the share-net streams");
        p = nullptr;
    } else {
        fprintf(stderr, "wex: sharing the PC's network with the phone through %s (%s/%d)\n",
                tap_name, address, prefix);
    }
    while (p != nullptr) {
        pollfd fds[2] = {{wex_fd(c), POLLIN, 0}, {tap, POLLIN, 0}};
        // While pending is full the interface is left out of the poll, so the phone's pace limits
        // how fast frames are read.
        bool read_tap = b.pending.size() < PENDING_MAX;
        // Waits with no timeout; an interrupted poll is retried.
        if (poll(fds, read_tap ? 2 : 1, -1) < 0) {
            if (errno == EINTR) continue;
            fail("poll: %s", strerror(errno));
            break;
        }
        if (fds[0].revents != 0) {
            int r = wex_recv(c, p, env->timeout_ms);
            if (r <= 0) {
                fail("%s",
                     r == 0 ? "the phone closed the connection" : "cannot receive from the phone");
                break;
            }
            int h = handle_packet(&b, *p);
            if (h != 0) {
                if (h < 0) fail("cannot send to the phone: %s", strerror(errno));
                break;
            }
        }
        // After queueing frames, send_pending starts a send only if none is already in flight.
        if (read_tap && fds[1].revents != 0) {
            read_frames(&b);
            if (send_pending(&b) != 0) {
                fail("cannot send to the phone: %s", strerror(errno));
                break;
            }
        }
    }
    free(p);
    wex_close(c);
    close(tap);
    return result;
}

} // namespace

int wex_cmd_share_net(const wex_cmd_env *env, int argc, char **argv) {
    const char *usage = "usage: wex share-net [--tap NAME] [--address ADDR/PREFIX] | on | off | "
                        "address H:MASK:G:D1:D2 | check ADDR:PORT [SECONDS]";
    std::string answer;
    // on and off each run a single service with no argument.
    if (argc == 2 && (strcmp(argv[1], "on") == 0 || strcmp(argv[1], "off") == 0)) {
        return run_service(env, strcmp(argv[1], "on") == 0 ? "openusn:" : "closeusn:", &answer);
    }
    if (argc == 3 && strcmp(argv[1], "address") == 0)
        return run_service(env, std::string("setusnaddress:") + argv[2], &answer);
    // Without SECONDS the check-usn-state service is used; with SECONDS, check-connect receives
    // ADDR:PORT:SECONDS.
    if ((argc == 3 || argc == 4) && strcmp(argv[1], "check") == 0) {
        std::string name = argc == 3 ? std::string("check-usn-state:") + argv[2]
                                     : std::string("check-connect:") + argv[2] + ":" + argv[3];
        if (run_service(env, name, &answer) != 0) return 1;
        if (answer == MARKER_FINISH) {
            printf("%s is reachable from the phone\n", argv[2]);
            return 0;
        }
        if (answer != MARKER_BREAK) return fail("unexpected answer: %s", answer.c_str());
        printf("%s is not reachable from the phone\n", argv[2]);
        return 1;
    }
    const char *tap = "wexnet0";
    std::string address = "10.0.2.2";
    int prefix = 24;
    for (int i = 1; i < argc; i++) {
        // A --tap name that does not fit IFNAMSIZ falls through to the usage error.
        if (strcmp(argv[i], "--tap") == 0 && i + 1 < argc && strlen(argv[i + 1]) < IFNAMSIZ) {
            tap = argv[++i];
        } else if (strcmp(argv[i], "--address") == 0 && i + 1 < argc) {
            std::string text = argv[++i];
            size_t slash = text.find('/');
            in_addr check;
            char *end = nullptr;
            long n = slash == std::string::npos ? -1 : strtol(text.c_str() + slash + 1, &end, 10);
            address = text.substr(0, slash);
            if (n < 0 || n > 32 || *end != 0 || inet_pton(AF_INET, address.c_str(), &check) != 1)
                return fail("%s", usage);
            prefix = (int)n;
        } else {
            return fail("%s", usage);
        }
    }
    // Arguments that match no subcommand run the bridge, using the defaults where no option was
    // given.
    return run_bridge(env, tap, address.c_str(), prefix);
}
