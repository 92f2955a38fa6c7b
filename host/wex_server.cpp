/*
 * Runs a single-threaded poll loop that relays commands, which connect over a Unix seqpacket
 * socket, to phones reached over USB or TCP links. Helper threads attach each phone (connect,
 * handshake, read its serial number) and hand the result back through a pipe as a raw pointer, so
 * only the loop thread touches the shared state `S`. A command sends a text request: "open" turns
 * its connection into a session whose packets are relayed with stream ids remapped through the
 * phone's `routes`, "forward" adds a loopback TCP listener whose connections become streams the
 * server carries itself, and "dataport" queues the command for sole use of the USB link's data
 * port, passed as a file descriptor. Objects are only marked dead while handlers run and are freed
 * in `collect_garbage` before each poll set is built, so pointers captured by handlers stay valid
 * for one pass. A phone flagged `replug` is taken offline and attached again once no route or
 * lease uses its link.
 */
#include "wex_server.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fd_passing.h"
#include "host_util.h"
#include "tcp_link.h"
#include "usb_link.h"
#include "wex_client.h"
#include "wex_server_proto.h"
#include "wex_streams.h"

namespace {

// `phone_offline` schedules the next attach this long after a link ends.
constexpr int RETRY_MS = 300;             // a phone that went away: next attach
// `attach_finished` waits this long before retrying after an attach that failed.
constexpr int RETRY_SLOW_MS = 2000;       // after a failed attempt
// Also caps how long one `poll` may sleep, since the wait starts at `next_tick - now`.
constexpr int TICK_MS = 1000;             // socket check and link directory scan
// After a lease ends out of step, `lease_release` sets `replug_deadline` to now plus this; if
// streams still hold the link then, the loop forces it offline.
constexpr int REPLUG_GRACE_MS = 1000;     // streams may end by themselves meanwhile
// Counts queued messages, not bytes: the 4096th unsent message of one command makes `client_send`
// drop that command.
constexpr size_t CLIENT_QUEUE_MAX = 4096; // packets waiting for a slow command
// Used only by `read_property` on the helper thread; `new_stream_id` never hands it out, so link
// ids for routes start at 2.
constexpr int PROBE_STREAM = 1;           // the stream that reads the serial number
// A property answer equal to this string is read as an empty value.
constexpr char MARKER_EMPTY[] = "_###WEX_EMPTY##_";
// A property answer equal to this string makes `read_property` fail.
constexpr char MARKER_BREAK[] = "_###WEX_BREAK##_";

void server_log(const char *format, ...) __attribute__((format(printf, 1, 2)));
// Writes one stderr line prefixed with local month-day and time to the millisecond, then flushes
// so each line appears at once even when stderr is a file or pipe.
void server_log(const char *format, ...) {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    struct tm tm;
    localtime_r(&ts.tv_sec, &tm);
    char stamp[32];
    strftime(stamp, sizeof(stamp), "%m-%d %H:%M:%S", &tm);
    // `tv_nsec / 1000000` gives 0–999, padded to three digits after the seconds.
    fprintf(stderr, "%s.%03ld ", stamp, ts.tv_nsec / 1000000);
    va_list ap;
    va_start(ap, format);
    vfprintf(stderr, format, ap);
    va_end(ap);
    fputc('\n', stderr);
    fflush(stderr);
}

struct client;
struct forward_conn;
struct phone;

// Where the packets of one stream on a phone's link go.
struct route {
    client *owner = nullptr;     // a command's stream, or
    forward_conn *fwd = nullptr; // a forwarded connection the server carries
    // Relayed packets get their `arg1` rewritten to this so the command sees its own id.
    uint32_t local_id = 0;       // the command's id for it
    // Zero until the phone's first `A_OKAY`; `drop_client` uses zero to tell a stream the phone
    // has not accepted yet.
    uint32_t remote_id = 0;      // the phone's id, once it has accepted
    // `phone_readable` answers the next packet on such a route with `A_CLSE` and erases it.
    bool orphan = false;         // its command went before the phone answered
};

// A command goes REQUEST → WAITING → SESSION for "open", or REQUEST → LEASE_WAIT → LEASE for
// "dataport"; `client_readable` ignores input in the two waiting kinds.
enum client_kind {
    CLIENT_REQUEST,    // its request has not been handled yet
    CLIENT_WAITING,    // its open or forward waits for the phone to come up
    CLIENT_SESSION,    // a relayed connection
    CLIENT_LEASE_WAIT, // waits for the data port
    CLIENT_LEASE,      // holds the data port
};

// Owned by `S.clients`; once `dead`, it is freed and its fd closed only in `collect_garbage`.
struct client {
    int fd = -1;
    client_kind kind = CLIENT_REQUEST;
    phone *ph = nullptr;
    // Kept so that `serve_with_phone` can read the request's fields again after a wait.
    std::string request;              // the request while it waits
    int64_t deadline = 0;             // CLIENT_WAITING: when to give up
    // The reverse mapping lives in `route::local_id` on the phone.
    std::map<uint32_t, uint32_t> ids; // the command's stream id -> the link's
    std::deque<std::string> out;      // messages the socket could not take yet
    // Decides whether `lease_release` treats the lease's end as in step or as a broken transfer.
    bool lease_done = false;          // CLIENT_LEASE: said "done"
    // Counted once in `phone::stream_users`; `drop_client` takes it back off.
    bool needs_stream = false;        // asked for the phone without the data port
    bool dead = false;
};

// A rule with `listener < 0` is removed: `collect_garbage` erases it on the next pass.
struct forward_rule {
    std::string local;  // "tcp:PORT"
    std::string remote; // the phone's service, "tcp:PORT"
    int listener = -1;
    phone *ph = nullptr;
};

struct forward_conn {
    int fd = -1;
    phone *ph = nullptr;
    uint32_t id = 0; // its stream on the phone's link
    uint32_t remote_id = 0;
    bool open = false;      // the phone accepted the stream
    // While set, the loop stops reading the socket, so each direction has at most one
    // unacknowledged `A_WRTE`.
    bool in_flight = false; // a "WRTE" waits for its "OKAY"
    // Bytes land here first; `A_OKAY` goes back to the phone only once the socket has taken them
    // all.
    std::string pending;    // the phone's bytes the socket has not taken yet
    bool closing = false;   // the phone closed the stream; end once flushed
    bool dead = false;
};

// Lives in `S.phones` until it is removed and no helper thread still works on it.
struct phone {
    int id = 0; // the server's name for it, in "open" answers
    std::string usb_path, tcp_address;
    std::string identity, wireless;
    std::string serial, banner, state = "offline";
    std::string why; // the last failure
    // Owned by the phone once `attach_finished` installs it; closed by `phone_offline`.
    wex_conn *conn = nullptr;
    bool data_port = false;
    bool attaching = false; // a helper thread works on it
    int64_t retry_at = 0;   // 0: no attempt planned
    int timeout_ms = WEX_DEFAULT_TIMEOUT_MS;
    // Keyed by the link's stream id, which phones' packets carry in `arg1`.
    std::map<uint32_t, route> routes;
    uint32_t next_id = PROBE_STREAM + 1;
    // At most one command holds the data port; the rest wait in `lease_queue` in arrival order.
    client *lease = nullptr;
    std::deque<client *> lease_queue;
    bool replug = false;         // attach again once idle: the data port lost step,
                                 // or the data port is to be switched off or on
    int64_t replug_deadline = 0; // a broken data port: attach again by then
    // Set from `attach_result::stream_only`; when it differs from whether `stream_users > 0`, the
    // phone is replugged.
    bool stream_mode = false;    // attached announcing no data port
    int stream_users = 0;        // commands that need stream_mode
    bool removed = false;
    // Each poll handler captures this value, so a handler built for an earlier attachment does
    // nothing after a reattach.
    uint64_t generation = 0; // counts attachments, to tell a stale poll result
    // Reused by every `phone_readable`; a packet's data is valid only until the next receive.
    wex_packet packet;
};

// What a helper thread hands back to the loop.
struct attach_result {
    int phone_id = 0;
    wex_conn *conn = nullptr;
    std::string serial, banner, state, why;
    bool data_port = false;
    bool stream_only = false; // attached announcing no data port
    std::string identity;     // the key it answered with
};

// Helper threads never touch this state: they get copies of the phone's fields and report through
// `wake[1]`.
struct server_state {
    const wex_server_config *config = nullptr;
    int listener = -1;
    // Recorded after bind, so `socket_still_ours` notices when the path is replaced or deleted.
    ino_t socket_inode = 0;
    // `wake[0]` is read by the loop without blocking; `wake[1]` is written by helper threads.
    int wake[2] = {-1, -1};
    std::vector<std::unique_ptr<phone>> phones;
    std::vector<std::unique_ptr<client>> clients;
    std::vector<std::unique_ptr<forward_rule>> forwards;
    std::vector<std::unique_ptr<forward_conn>> forward_conns;
    // Ids only grow, so a late attach result for a freed phone matches no newer phone.
    int next_phone_id = 1;
    bool quit = false;
    // Zero makes the first loop pass run `tick` at once.
    int64_t next_tick = 0;
};

server_state S;
// Set by the SIGTERM and SIGINT handler; the loop checks it before each pass.
volatile sig_atomic_t stop_signal = 0;

void on_stop_signal(int) {
    stop_signal = 1;
}

// For example "usb /some/path" or "tcp HOST:PORT"; a USB path wins if both are set.
std::string phone_name(const phone *ph) {
    return ph->usb_path.empty() ? "tcp " + ph->tcp_address : "usb " + ph->usb_path;
}

// Before the first attach succeeds, no serial is known and the link name stands in.
std::string phone_label(const phone *ph) {
    return ph->serial.empty() ? phone_name(ph) : ph->serial;
}

// During a pending replug no new forwarded connection is accepted and no waiting command is
// served.
bool phone_ready(const phone *ph) {
    return ph->conn != nullptr && !ph->replug;
}

// ---------------------------------------------------------------------------
// Helper threads: attach, handshake, serial number

// Reads the property `name` over a stream of its own. Returns 0 with the
// value, or -1.
int read_property(wex_conn *c, const char *name, int timeout_ms, std::string *value) {
    char err[256];
    uint32_t remote = 0;
    std::string service = std::string("getproperty:") + name;
    // Runs on the helper thread before the loop has the link, so no other reader competes for its
    // packets.
    if (wex_open_stream(c, PROBE_STREAM, service.c_str(), &remote, timeout_ms, err, sizeof(err)) !=
        1)
        return -1;
    wex_packet *p = static_cast<wex_packet *>(malloc(sizeof(wex_packet)));
    if (p == nullptr) return -1;
    std::string answer;
    int result = -1;
    // One deadline covers the whole answer, not each packet.
    int64_t deadline = host_util_now_ms() + timeout_ms;
    while (wex_recv_until(c, p, deadline) == 1) {
        // Packets for any other stream are skipped.
        if (p->msg.arg1 != PROBE_STREAM) continue;
        // The phone closing the stream is the only way to succeed: the value is complete then.
        if (p->msg.command == A_CLSE) {
            result = 0;
            break;
        }
        // Any other command, or an answer already over 4096 bytes, ends the read as a failure.
        if (p->msg.command != A_WRTE || answer.size() > 4096) break;
        answer.append(reinterpret_cast<const char *>(p->data), p->msg.data_length);
        // Each chunk is acknowledged so the phone sends the next one.
        if (wex_send(c, A_OKAY, PROBE_STREAM, remote, nullptr, 0) != 0) break;
    }
    free(p);
    if (result != 0 || answer == MARKER_BREAK) return -1;
    *value = answer == MARKER_EMPTY ? std::string() : answer;
    return 0;
}

// Takes its strings by value so the phone can change or vanish while this detached thread runs;
// its only output is the pointer written to `wake_fd`.
void attach_main(int phone_id, std::string usb_path, std::string tcp_address, std::string identity,
                 std::string wireless, int timeout_ms, bool stream_only, int wake_fd) {
    attach_result *r = new attach_result;
    r->phone_id = phone_id;
    r->stream_only = stream_only;
    r->identity = identity;
    // The `c_str` pointers stay valid because the strings are this thread's own parameters.
    wex_target target = {usb_path.c_str(), identity.c_str(), timeout_ms};
    target.stream_only = stream_only;
    if (!tcp_address.empty()) target.tcp_address = tcp_address.c_str();
    if (!wireless.empty()) target.wireless_key_path = wireless.c_str();
    char err[512] = "";
    r->conn = wex_connect(&target, err, sizeof(err));
    if (r->conn == nullptr) {
        r->why = err;
        // The phone answered but did not take our identity (or wireless) key.
        bool refused = strstr(err, "identity") != nullptr || strstr(err, "wireless key") != nullptr;
        r->state = refused ? "unauthorized" : "offline";
    } else {
        r->state = wex_state(r->conn);
        r->banner = wex_banner(r->conn);
        r->data_port = wex_has_data_port(r->conn);
        // Without a serial number the attach counts as failed and the link is closed here.
        if (read_property(r->conn, "ro.serialno", timeout_ms, &r->serial) != 0) {
            r->why = "cannot read the phone's serial number";
            r->state = "offline";
            wex_close(r->conn);
            r->conn = nullptr;
        }
    }
    // The loop owns the result from here; a pointer fits a pipe write whole.
    if (write(wake_fd, &r, sizeof(r)) != (ssize_t)sizeof(r)) {
        wex_close(r->conn);
        delete r;
    }
}

// `attaching` keeps at most one helper per phone; clearing `retry_at` stops the loop from starting
// another, and the stream-only choice is fixed at this moment.
void start_attach(phone *ph) {
    if (ph->attaching || ph->removed) return;
    ph->attaching = true;
    ph->retry_at = 0;
    std::thread(attach_main, ph->id, ph->usb_path, ph->tcp_address, ph->identity, ph->wireless,
                ph->timeout_ms, ph->stream_users > 0, S.wake[1])
        .detach();
}

// ---------------------------------------------------------------------------
// Sending to commands

void drop_client(client *cl);

// Queues or sends one message to a command; a command that does not read
// for CLIENT_QUEUE_MAX messages is dropped.
void client_send(client *cl, const void *data, size_t len) {
    // Sends to a dropped command are discarded.
    if (cl->dead) return;
    // Sends directly only when nothing is queued, so messages keep their order.
    if (cl->out.empty()) {
        ssize_t n = send(cl->fd, data, len, MSG_NOSIGNAL | MSG_DONTWAIT);
        // The socket is SOCK_SEQPACKET, so a successful send delivers the whole message.
        if (n >= 0) return;
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            drop_client(cl);
            return;
        }
    }
    if (cl->out.size() >= CLIENT_QUEUE_MAX) {
        server_log("a command does not read its packets; dropping it");
        drop_client(cl);
        return;
    }
    // Queued copies are sent by `client_writable` when poll reports the socket writable.
    cl->out.emplace_back(static_cast<const char *>(data), len);
}

// For example `client_answer(cl, false, "x")` sends the single message "fail\nx".
void client_answer(client *cl, bool ok, const std::string &text) {
    std::string message = std::string(ok ? "ok\n" : "fail\n") + text;
    client_send(cl, message.data(), message.size());
}

// Builds a full packet for the command: checksum recomputed over the payload and magic set to the
// command XOR 0xFFFFFFFF.
void client_packet(client *cl, uint32_t command, uint32_t arg0, uint32_t arg1, const uint8_t *data,
                   size_t len) {
    uint8_t wire[PACKET_HEADER_SIZE + MAX_PAYLOAD];
    amessage msg = {
        command, arg0, arg1, (uint32_t)len, packet_checksum(data, len), command ^ 0xFFFFFFFFu};
    amessage_encode(&msg, wire);
    if (len != 0) memcpy(wire + PACKET_HEADER_SIZE, data, len);
    client_send(cl, wire, PACKET_HEADER_SIZE + len);
}

// ---------------------------------------------------------------------------
// Phones

void phone_send(phone *ph, uint32_t command, uint32_t arg0, uint32_t arg1, const void *data,
                size_t len);
void lease_release(phone *ph, bool in_step);

// Ends everything that rode on the phone's link: its commands' connections,
// forwarded connections and the data port's holders.
void phone_offline(phone *ph, const std::string &why) {
    // Calling this again on an offline phone only resets its state and logs nothing.
    if (ph->conn != nullptr) {
        server_log("%s (%s): offline: %s", phone_label(ph).c_str(), phone_name(ph).c_str(),
                   why.c_str());
        wex_close(ph->conn);
        ph->conn = nullptr;
    }
    ph->state = "offline";
    ph->why = why;
    // Routes are cleared before commands are dropped, so `drop_client` finds none and sends no
    // `A_CLSE` on the closed link.
    ph->routes.clear();
    ph->replug = false;
    ph->replug_deadline = 0;
    // With `conn` already null, dropping the lease holder here shuts nothing down and grants
    // nothing; commands still waiting stay for the reattach, bound by their deadlines.
    for (auto &cl : S.clients)
        if (cl->ph == ph && cl->kind != CLIENT_WAITING) drop_client(cl.get());
    ph->lease = nullptr;
    ph->lease_queue.clear();
    for (auto &f : S.forward_conns)
        if (f->ph == ph) f->dead = true;
    // `maybe_replug` and the loop's replug deadline overwrite this with an immediate retry.
    if (!ph->removed) ph->retry_at = host_util_now_ms() + RETRY_MS;
}

void phone_send(phone *ph, uint32_t command, uint32_t arg0, uint32_t arg1, const void *data,
                size_t len) {
    // With no link the packet is dropped silently.
    if (ph->conn == nullptr) return;
    // A failed send takes the phone offline inside this call, clearing its routes, so callers
    // walking routes must check `conn` afterwards.
    if (wex_send(ph->conn, command, arg0, arg1, data, len) != 0)
        phone_offline(ph, std::string("cannot send to the phone: ") + strerror(errno));
}

// Ids run from 2 up to 0x7FFFFFFF and wrap: handing out 0x7FFFFFFF resets `next_id` to 2; ids
// still in `routes` are skipped.
uint32_t new_stream_id(phone *ph) {
    for (;;) {
        uint32_t id = ph->next_id++;
        if (ph->next_id == 0 || ph->next_id > 0x7FFFFFFF) ph->next_id = PROBE_STREAM + 1;
        if (id > PROBE_STREAM && ph->routes.count(id) == 0) return id;
    }
}

// Order matters: `phone_offline` schedules a retry, which the next lines cancel, and it spared
// waiting commands, which are dropped here too.
void remove_phone(phone *ph, const char *why) {
    server_log("%s (%s): removed: %s", phone_label(ph).c_str(), phone_name(ph).c_str(), why);
    phone_offline(ph, why);
    ph->removed = true;
    ph->retry_at = 0;
    for (auto &cl : S.clients)
        if (cl->ph == ph) drop_client(cl.get());
    // Closed listeners make `collect_garbage` erase these rules; their open forwarded connections
    // were already marked dead.
    for (auto &f : S.forwards)
        if (f->ph == ph && f->listener >= 0) {
            close(f->listener);
            f->listener = -1;
        }
}

// The data port lost step with the phone: its link is attached again once
// no stream uses it, which gives a fresh data port.
void maybe_replug(phone *ph) {
    // Waits until no route and no lease uses the link, so no running stream is cut.
    if (!ph->replug || ph->conn == nullptr || !ph->routes.empty() || ph->lease != nullptr) return;
    // With stream users it reattaches without the data port, in stream mode without them it
    // reattaches with it, otherwise it reattaches for a fresh data port.
    const char *why = ph->stream_users > 0 ? "attaching again without the data port"
                      : ph->stream_mode    ? "attaching again with the data port"
                                           : "attaching again for a new data port";
    server_log("%s: %s", phone_label(ph).c_str(), why);
    phone_offline(ph, why);
    // Retry at once rather than after `RETRY_MS`.
    ph->retry_at = host_util_now_ms();
}

void grant_lease(phone *ph) {
    // Stops while a replug is pending or the link is down; commands left queued are granted after
    // the reattach only if they were not dropped by then.
    while (ph->lease == nullptr && !ph->lease_queue.empty() && !ph->replug && ph->conn) {
        client *cl = ph->lease_queue.front();
        ph->lease_queue.pop_front();
        if (cl->dead) continue;
        usb_link *link = wex_usb_link(ph->conn);
        int port = link != nullptr ? usb_link_dataport_fd(link) : -1;
        // MSG_DONTWAIT makes a full command socket count as a failure instead of blocking the
        // loop.
        if (port < 0 || fd_passing_send(cl->fd, "ok\n", 3, port, MSG_DONTWAIT) != 0) {
            client_answer(cl, false, "the phone's link has no data port");
            continue;
        }
        cl->kind = CLIENT_LEASE;
        ph->lease = cl;
    }
}

// `in_step` is true when the holder said "done" before it went.
void lease_release(phone *ph, bool in_step) {
    if (!in_step && ph->conn != nullptr) {
        // The phone may be half-way through a file: stop its transfer at
        // once, so that it fails and keeps no partial file.
        usb_link *link = wex_usb_link(ph->conn);
        // Shut down, not closed: the link still owns the descriptor.
        if (link != nullptr) shutdown(usb_link_dataport_fd(link), SHUT_RDWR);
        // `maybe_replug` reattaches once the link is idle; the loop forces it at the deadline.
        ph->replug = true;
        ph->replug_deadline = host_util_now_ms() + REPLUG_GRACE_MS;
        server_log("%s: the data port lost step", phone_label(ph).c_str());
        // The phone fails every transfer through it until the link is
        // attached again, which ends the streams of the commands waiting.
        for (client *waiting : ph->lease_queue) {
            client_answer(waiting, false,
                          "the phone's data port broke off (a command died in a transfer); run "
                          "the command again");
            drop_client(waiting);
        }
        ph->lease_queue.clear();
    }
    ph->lease = nullptr;
    grant_lease(ph);
    maybe_replug(ph);
}

// ---------------------------------------------------------------------------
// Commands' connections

void drop_client(client *cl) {
    // A second call does nothing, so callers may drop a command more than once.
    if (cl->dead) return;
    cl->dead = true;
    phone *ph = cl->ph;
    if (ph != nullptr) {
        // Its streams end on the phone too; one the phone has not accepted
        // yet is closed when it does.
        for (auto &[local, id] : cl->ids) {
            auto found = ph->routes.find(id);
            if (found == ph->routes.end()) continue;
            // Accepted streams are closed on the phone now; unaccepted ones become orphans closed
            // when the phone answers.
            if (found->second.remote_id != 0) {
                uint32_t remote = found->second.remote_id;
                ph->routes.erase(found);
                phone_send(ph, A_CLSE, id, remote, nullptr, 0);
                // A failed send took the phone offline and cleared its routes; nothing is left to
                // close.
                if (ph->conn == nullptr) break;
            } else {
                found->second.orphan = true;
                found->second.owner = nullptr;
            }
        }
        cl->ids.clear();
        // A holder that did not say "done" breaks the data port and forces a replug.
        if (ph->lease == cl) lease_release(ph, cl->lease_done);
        // Removing it from the queue keeps `grant_lease` from handing it the port.
        std::erase(ph->lease_queue, cl);
        if (cl->needs_stream) {
            cl->needs_stream = false;
            // The last command that needed it gone, the data port comes back.
            if (--ph->stream_users == 0 && ph->stream_mode) ph->replug = true;
        }
        // Its streams may have been the last ones holding back a replug.
        maybe_replug(ph);
    }
}

// Removed phones are hidden; sorting compares labels as strings, so serial numbers and link names
// sort together.
std::vector<phone *> listed_phones() {
    std::vector<phone *> list;
    for (auto &ph : S.phones)
        if (!ph->removed) list.push_back(ph.get());
    std::sort(list.begin(), list.end(),
              [](const phone *a, const phone *b) { return phone_label(a) < phone_label(b); });
    return list;
}

// Resolving symlinks lets two spellings of one path match the same phone; a path that does not
// exist is returned as given.
std::string normal_usb_path(const std::string &path) {
    char *real = realpath(path.c_str(), nullptr);
    if (real == nullptr) return path;
    std::string result = real;
    free(real);
    return result;
}

// An IPv6 host such as ::1 with port 5555 comes out as "[::1]:5555"; an address that does not
// parse is returned unchanged.
std::string normal_tcp_address(const std::string &address) {
    char host[256];
    int port = 0;
    if (tcp_link_parse_address(address.c_str(), host, sizeof(host), &port) != 0) return address;
    bool v6 = strchr(host, ':') != nullptr;
    return (v6 ? "[" + std::string(host) + "]" : std::string(host)) + ":" + std::to_string(port);
}

// The returned pointer stays valid while the phone is in `S.phones`; its first attach starts at
// once.
phone *add_phone(const std::string &usb, const std::string &tcp, const std::string &identity,
                 const std::string &wireless, int timeout_ms) {
    auto ph = std::make_unique<phone>();
    ph->id = S.next_phone_id++;
    ph->usb_path = usb;
    ph->tcp_address = tcp;
    ph->identity = identity;
    ph->wireless = wireless;
    ph->timeout_ms = timeout_ms;
    phone *result = ph.get();
    S.phones.push_back(std::move(ph));
    server_log("%s: added", phone_name(result).c_str());
    start_attach(result);
    return result;
}

// Each line starts with two spaces, with tab-separated label, state and link name.
std::string phone_list_text() {
    std::string text;
    for (phone *ph : listed_phones())
        text += "  " + phone_label(ph) + "\t" + ph->state + "\t" + phone_name(ph) + "\n";
    return text;
}

// Finds (or, for a link the command names, adds) the phone a request is
// for. Returns null with the reason in `why`.
phone *choose_phone(const std::string &request, std::string *why) {
    std::string serial = wex_server_field(request, "serial");
    std::string usb = wex_server_field(request, "usb");
    std::string tcp = wex_server_field(request, "tcp");
    std::string identity = wex_server_field(request, "identity");
    std::string wireless = wex_server_field(request, "wireless");
    // A missing, zero, negative or non-numeric timeout falls back to the configured one.
    int timeout_ms = atoi(wex_server_field(request, "timeout").c_str());
    if (timeout_ms <= 0) timeout_ms = S.config->timeout_ms;
    if (identity.empty() && S.config->identity_path != nullptr) identity = S.config->identity_path;
    if (wireless.empty() && S.config->wireless_path != nullptr) wireless = S.config->wireless_path;

    // A named link matches a listed phone by its normalised path or address; either match is
    // enough.
    if (!usb.empty() || !tcp.empty()) {
        if (!usb.empty()) usb = normal_usb_path(usb);
        if (!tcp.empty()) tcp = normal_tcp_address(tcp);
        for (phone *ph : listed_phones()) {
            if ((!usb.empty() && ph->usb_path == usb) || (!tcp.empty() && ph->tcp_address == tcp)) {
                // A key the command names replaces one the phone refused.
                if (ph->state == "unauthorized" && ph->identity != identity) {
                    ph->identity = identity;
                    ph->wireless = wireless;
                    // If a helper already runs, `attach_finished` sees the changed identity on
                    // failure and starts again with it.
                    if (!ph->attaching) start_attach(ph);
                }
                return ph;
            }
        }
        // A USB path must exist before a phone is added; a TCP address is added without a check.
        if (!usb.empty()) {
            struct stat st;
            if (stat(usb.c_str(), &st) != 0) {
                *why = "no USB link at " + usb +
                       " on the PC: is the phone running? (an emulated phone: zoro-emu start "
                       "STATE)";
                return nullptr;
            }
        }
        return add_phone(usb, tcp, identity, wireless, timeout_ms);
    }
    std::vector<phone *> list = listed_phones();
    // Looks only at listed phones and returns the first with that serial.
    if (!serial.empty()) {
        for (phone *ph : list)
            if (ph->serial == serial) return ph;
        *why = "no phone with the serial number " + serial;
        *why += list.empty() ? " (the server holds no phone)" : "; phones:\n" + phone_list_text();
        if (!why->empty() && why->back() == '\n') why->pop_back();
        return nullptr;
    }
    // With exactly one phone, a request that names none gets it.
    if (list.size() == 1) return list[0];
    if (list.empty()) {
        *why = "no phone: give its USB link with -u PATH or connect with wex connect HOST[:PORT] "
               "(an emulated phone: zoro-emu start STATE)";
        return nullptr;
    }
    *why = "more than one phone; pick one with -s SERIAL:\n" + phone_list_text();
    // The list is not empty here, so the text ends in a newline to trim.
    why->pop_back();
    return nullptr;
}

// Newline-separated key=value lines; `dataport` is "1" or "0".
std::string open_answer(const phone *ph) {
    return "phone=" + std::to_string(ph->id) + "\nserial=" + ph->serial + "\nstate=" + ph->state +
           "\nbanner=" + ph->banner + "\ndataport=" + (ph->data_port ? "1" : "0") + "\n";
}

// Listens on the loopback only, non-blocking; SO_REUSEADDR lets the port be bound again while old
// connections linger.
int listen_local_port(int port, std::string *why) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        *why = std::string("socket: ") + strerror(errno);
        return -1;
    }
    int one = 1;
    (void)setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons((uint16_t)port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address)) != 0 ||
        listen(fd, 64) != 0) {
        *why = "cannot listen on the PC's port " + std::to_string(port) + ": " + strerror(errno);
        close(fd);
        return -1;
    }
    return fd;
}

// The port of "tcp:PORT", or -1.
int tcp_port_of(const std::string &text) {
    if (text.compare(0, 4, "tcp:") != 0) return -1;
    char *end = nullptr;
    long port = strtol(text.c_str() + 4, &end, 10);
    // "tcp:8080" gives 8080; "tcp:", "tcp:80x", "tcp:0" and "tcp:70000" give -1.
    if (end == text.c_str() + 4 || *end != 0 || port < 1 || port > 65535) return -1;
    return (int)port;
}

// Connections already accepted through the rule keep running.
void remove_forward(forward_rule *f) {
    if (f->listener >= 0) close(f->listener);
    f->listener = -1;
    f->ph = nullptr;
}

// Serves an open or forward whose phone is up.
void serve_with_phone(client *cl, phone *ph) {
    std::string verb = cl->request.substr(0, cl->request.find('\n'));
    std::string serial = wex_server_field(cl->request, "serial");
    // A serial in the request must match the phone that answered on the link.
    if (!serial.empty() && serial != ph->serial) {
        client_answer(cl, false,
                      "the phone at " + phone_name(ph) + " has the serial number " + ph->serial +
                          ", not " + serial);
        drop_client(cl);
        return;
    }
    // "connect" only makes sure the phone attaches; the command's connection ends after the
    // answer.
    if (verb == "connect") {
        client_answer(cl, true, "connected to " + phone_name(ph) + " (" + ph->serial + ")\n");
        drop_client(cl);
        return;
    }
    // From here each message on the connection is a packet for `client_packet_in`.
    if (verb == "open") {
        cl->kind = CLIENT_SESSION;
        cl->ph = ph;
        client_answer(cl, true, open_answer(ph));
        return;
    }
    // forward
    std::string local = wex_server_field(cl->request, "local");
    std::string remote = wex_server_field(cl->request, "remote");
    int port = tcp_port_of(local);
    std::string why;
    int listener = port < 0 ? -1 : listen_local_port(port, &why);
    if (port < 0) why = "a forward's local end is tcp:PORT";
    if (listener < 0) {
        // The port may be ours already: a forward from it is replaced.
        forward_rule *same = nullptr;
        for (auto &f : S.forwards)
            if (f->listener >= 0 && f->local == local) same = f.get();
        if (same == nullptr || port < 0) {
            client_answer(cl, false, why);
            drop_client(cl);
            return;
        }
        same->remote = remote;
        same->ph = ph;
        client_answer(cl, true, "");
        drop_client(cl);
        return;
    }
    // Its listener joins the poll set from the next pass.
    auto f = std::make_unique<forward_rule>();
    f->local = local;
    f->remote = remote;
    f->listener = listener;
    f->ph = ph;
    S.forwards.push_back(std::move(f));
    server_log("%s: forward %s -> %s", phone_label(ph).c_str(), local.c_str(), remote.c_str());
    client_answer(cl, true, "");
    drop_client(cl);
}

// Whether the phone's current attachment serves the command.
bool phone_fits(const phone *ph, const client *cl) {
    return phone_ready(ph) && (!cl->needs_stream || ph->stream_mode);
}

// Sets `cl->ph` when counting the stream need, so `drop_client` can take it back even if the
// command never leaves the wait.
void wait_for_phone(client *cl, phone *ph) {
    if (wex_server_field(cl->request, "stream") == "1" && !cl->needs_stream) {
        cl->needs_stream = true;
        cl->ph = ph;
        ph->stream_users++;
    }
    // Served at once when the current attachment fits.
    if (phone_fits(ph, cl)) {
        serve_with_phone(cl, ph);
        return;
    }
    // The deadline is checked by the loop, which answers and drops the command when it passes.
    int timeout_ms = atoi(wex_server_field(cl->request, "timeout").c_str());
    if (timeout_ms <= 0) timeout_ms = S.config->timeout_ms;
    cl->kind = CLIENT_WAITING;
    cl->ph = ph;
    cl->deadline = host_util_now_ms() + timeout_ms;
    if (cl->needs_stream && ph->conn != nullptr && !ph->stream_mode) {
        // Attached with the data port: again without it, once idle.
        ph->replug = true;
        maybe_replug(ph);
    }
    // An offline phone with no helper running and no retry due yet is attached now.
    if (ph->conn == nullptr && !ph->attaching) start_attach(ph);
}

// "dev:prod:1.0" gives " product:prod version:1.0"; "dev::ro.product.name=x;ro.product.model=y;"
// gives " name:x model:y".
std::string banner_fields(const std::string &banner) {
    // "type:product:version", or with the extension banner
    // "type::name=N;model=M;device=D;".
    std::string text;
    size_t first = banner.find(':');
    if (first == std::string::npos) return text;
    std::string rest = banner.substr(first + 1);
    size_t second = rest.find(':');
    std::string product = rest.substr(0, second);
    std::string tail = second == std::string::npos ? "" : rest.substr(second + 1);
    if (!product.empty()) text += " product:" + product;
    if (tail.find('=') == std::string::npos) {
        if (!tail.empty()) text += " version:" + tail;
        return text;
    }
    size_t at = 0;
    while (at < tail.size()) {
        size_t end = tail.find(';', at);
        if (end == std::string::npos) end = tail.size();
        std::string item = tail.substr(at, end - at);
        size_t eq = item.find('=');
        if (eq != std::string::npos) {
            std::string key = item.substr(0, eq);
            if (key.compare(0, 11, "ro.product.") == 0) key = key.substr(11);
            text += " " + key + ":" + item.substr(eq + 1);
        }
        at = end + 1;
    }
    return text;
}

// Verbs that neither drop the command nor change its kind leave the connection in CLIENT_REQUEST,
// so another request may follow on it.
void handle_request(client *cl, const std::string &request) {
    std::string verb = request.substr(0, request.find('\n'));
    cl->request = request;
    if (verb == "ping") {
        client_answer(cl, true, std::string("wex server ") + WEX_VERSION "\n");
        return;
    }
    if (verb == "kill") {
        client_answer(cl, true, "");
        // The loop sees `quit` before its next pass and ends.
        S.quit = true;
        return;
    }
    if (verb == "devices") {
        // "long=1" appends the banner's fields to each line.
        bool full = wex_server_field(request, "long") == "1";
        std::string text;
        for (phone *ph : listed_phones()) {
            text += phone_label(ph) + "\t" + ph->state + "\t" + phone_name(ph);
            if (full) text += banner_fields(ph->banner);
            text += "\n";
        }
        client_answer(cl, true, text);
        return;
    }
    if (verb == "open" || verb == "forward" || verb == "connect") {
        std::string why;
        phone *ph = choose_phone(request, &why);
        if (ph == nullptr) {
            client_answer(cl, false, why);
            drop_client(cl);
            return;
        }
        wait_for_phone(cl, ph);
        return;
    }
    // The phone is named by the id from an "open" answer, and only USB links have a data port.
    if (verb == "dataport") {
        int id = atoi(wex_server_field(request, "phone").c_str());
        phone *ph = nullptr;
        for (auto &p : S.phones)
            if (p->id == id && !p->removed) ph = p.get();
        if (ph == nullptr || ph->conn == nullptr || wex_usb_link(ph->conn) == nullptr) {
            client_answer(cl, false, "the phone's link has no data port");
            return;
        }
        cl->kind = CLIENT_LEASE_WAIT;
        cl->ph = ph;
        // Queued in arrival order and granted at once if no one holds the port.
        ph->lease_queue.push_back(cl);
        grant_lease(ph);
        return;
    }
    // Without usb or tcp every listed phone is removed; failure is answered only when a named link
    // matched nothing.
    if (verb == "disconnect") {
        std::string usb = wex_server_field(request, "usb");
        std::string tcp = wex_server_field(request, "tcp");
        if (!usb.empty()) usb = normal_usb_path(usb);
        if (!tcp.empty()) tcp = normal_tcp_address(tcp);
        int count = 0;
        for (phone *ph : listed_phones()) {
            if ((usb.empty() && tcp.empty()) || (!usb.empty() && ph->usb_path == usb) ||
                (!tcp.empty() && ph->tcp_address == tcp)) {
                remove_phone(ph, "disconnected");
                count++;
            }
        }
        if (count == 0 && !(usb.empty() && tcp.empty()))
            client_answer(cl, false, "no such phone: " + (usb.empty() ? tcp : usb));
        else
            client_answer(cl, true, "");
        return;
    }
    // Only live rules with a phone are listed.
    if (verb == "forward-list") {
        std::string text;
        for (auto &f : S.forwards)
            if (f->listener >= 0 && f->ph != nullptr)
                text += phone_label(f->ph) + " " + f->local + " " + f->remote + "\n";
        client_answer(cl, true, text);
        return;
    }
    if (verb == "forward-remove" || verb == "forward-remove-all") {
        std::string local = wex_server_field(request, "local");
        int count = 0;
        for (auto &f : S.forwards) {
            if (f->listener < 0 || (verb == "forward-remove" && f->local != local)) continue;
            remove_forward(f.get());
            count++;
        }
        if (verb == "forward-remove" && count == 0)
            client_answer(cl, false, "no forward from " + local);
        else
            client_answer(cl, true, "");
        return;
    }
    client_answer(cl, false, "unknown request " + verb);
}

// A packet a command sends on its relayed connection.
void client_packet_in(client *cl, const uint8_t *data, size_t len) {
    phone *ph = cl->ph;
    amessage msg;
    // Messages shorter than a header are ignored; a bad magic or length drops the command.
    if (len < PACKET_HEADER_SIZE) return;
    amessage_decode(data, &msg);
    size_t payload = len - PACKET_HEADER_SIZE;
    if (!amessage_magic_ok(&msg) || msg.data_length != payload || payload > MAX_PAYLOAD) {
        drop_client(cl);
        return;
    }
    const uint8_t *body = data + PACKET_HEADER_SIZE;
    switch (msg.command) {
    case A_OPEN: {
        // A local id of 0 or one already in use is ignored; otherwise a fresh link id is mapped
        // both ways and the payload goes to the phone as the service.
        if (msg.arg0 == 0 || cl->ids.count(msg.arg0) != 0) return;
        uint32_t id = new_stream_id(ph);
        route r;
        r.owner = cl;
        r.local_id = msg.arg0;
        ph->routes[id] = r;
        cl->ids[msg.arg0] = id;
        phone_send(ph, A_OPEN, id, 0, body, payload);
        break;
    }
    case A_WRTE:
    case A_OKAY:
    case A_CLSE: {
        // `arg0` is the command's id, rewritten to the link's; `arg1` is the phone's id and passes
        // unchanged.
        auto found = cl->ids.find(msg.arg0);
        if (found == cl->ids.end()) return;
        uint32_t id = found->second;
        // Erasing the mapping first means later phone packets for this stream find no route and
        // are dropped.
        if (msg.command == A_CLSE) {
            cl->ids.erase(found);
            ph->routes.erase(id);
        }
        phone_send(ph, msg.command, id, msg.arg1, body, payload);
        if (msg.command == A_CLSE) maybe_replug(ph);
        break;
    }
    default:
        // Connection-level packets belong to the server alone.
        break;
    }
}

void client_readable(client *cl) {
    // One buffer for every message: the loop handles one at a time.
    static uint8_t buffer_space[WEX_SERVER_MESSAGE_MAX];
    uint8_t *buffer = buffer_space;
    // One receive is one message, since the socket is SOCK_SEQPACKET.
    ssize_t n = recv(cl->fd, buffer, sizeof(buffer_space), MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
    // A zero-length receive means the command closed its end.
    if (n <= 0) {
        drop_client(cl);
        return;
    }
    switch (cl->kind) {
    case CLIENT_REQUEST:
        handle_request(cl, std::string(reinterpret_cast<char *>(buffer), (size_t)n));
        break;
    case CLIENT_SESSION:
        client_packet_in(cl, buffer, (size_t)n);
        break;
    case CLIENT_LEASE:
        // Any message ends the lease; only exactly "done" marks it as in step.
        cl->lease_done = n == 4 && memcmp(buffer, "done", 4) == 0;
        drop_client(cl);
        break;
    case CLIENT_WAITING:
    case CLIENT_LEASE_WAIT:
        break;
    }
}

// Drains queued messages in order and stops at the first that would block.
void client_writable(client *cl) {
    while (!cl->out.empty()) {
        const std::string &m = cl->out.front();
        ssize_t n = send(cl->fd, m.data(), m.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        if (n < 0) {
            drop_client(cl);
            return;
        }
        cl->out.pop_front();
    }
}

// ---------------------------------------------------------------------------
// Forwarded connections

void forward_accept(forward_rule *f) {
    // Refused connections are closed at once: no phone, or one not ready.
    int fd = accept4(f->listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) return;
    phone *ph = f->ph;
    if (ph == nullptr || !phone_ready(ph)) {
        close(fd);
        return;
    }
    auto fc = std::make_unique<forward_conn>();
    fc->fd = fd;
    fc->ph = ph;
    fc->id = new_stream_id(ph);
    route r;
    r.fwd = fc.get();
    ph->routes[fc->id] = r;
    // The service name goes to the phone with its terminating NUL.
    std::string name = f->remote + '\0';
    phone_send(ph, A_OPEN, fc->id, 0, name.data(), name.size());
    S.forward_conns.push_back(std::move(fc));
}

// The `fwd == fc` check keeps a stale id from erasing a route that now belongs to another stream;
// `A_CLSE` is sent only if the phone accepted.
void forward_end(forward_conn *fc) {
    if (fc->dead) return;
    fc->dead = true;
    phone *ph = fc->ph;
    auto found = ph->routes.find(fc->id);
    if (found != ph->routes.end() && found->second.fwd == fc) {
        ph->routes.erase(found);
        if (fc->open) phone_send(ph, A_CLSE, fc->id, fc->remote_id, nullptr, 0);
        maybe_replug(ph);
    }
}

// One read becomes one `A_WRTE` of at most MAX_PAYLOAD bytes.
void forward_readable(forward_conn *fc) {
    uint8_t buffer[MAX_PAYLOAD];
    ssize_t n = read(fc->fd, buffer, sizeof(buffer));
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
    if (n <= 0) {
        forward_end(fc);
        return;
    }
    // Until the phone's `A_OKAY`, the loop stops polling this socket for input.
    fc->in_flight = true;
    phone_send(fc->ph, A_WRTE, fc->id, fc->remote_id, buffer, (size_t)n);
}

// Writes what the phone sent; acknowledges it once the socket took it all.
void forward_flush(forward_conn *fc) {
    while (!fc->pending.empty()) {
        ssize_t n = send(fc->fd, fc->pending.data(), fc->pending.size(), MSG_NOSIGNAL);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
        if (n <= 0) {
            forward_end(fc);
            return;
        }
        // Partial writes are trimmed, and the rest waits for POLLOUT.
        fc->pending.erase(0, (size_t)n);
    }
    // A stream the phone closed ends once drained; its route was erased already, so nothing more
    // goes to the phone.
    if (fc->closing)
        fc->dead = true;
    else
        phone_send(fc->ph, A_OKAY, fc->id, fc->remote_id, nullptr, 0);
}

void forward_packet(forward_conn *fc, const wex_packet &p) {
    switch (p.msg.command) {
    case A_OKAY:
        // The first `A_OKAY` accepts the stream and carries the phone's id; later ones acknowledge
        // a write.
        if (!fc->open) {
            fc->open = true;
            fc->remote_id = p.msg.arg0;
        } else {
            fc->in_flight = false;
        }
        break;
    case A_WRTE:
        // Data before the phone accepted the stream is ignored.
        if (!fc->open) break;
        fc->pending.append(reinterpret_cast<const char *>(p.data), p.msg.data_length);
        forward_flush(fc);
        break;
    case A_CLSE:
        // What the phone sent before it closed still reaches the socket.
        fc->open = false;
        if (fc->pending.empty()) {
            forward_end(fc);
        } else {
            fc->closing = true;
            // Erasing the route stops further phone packets while the leftover bytes drain.
            fc->ph->routes.erase(fc->id);
        }
        break;
    default:
        break;
    }
}

// ---------------------------------------------------------------------------
// Packets from a phone

void phone_readable(phone *ph) {
    // Called only when poll reports the link readable; zero means the phone closed, negative an
    // error.
    int r = wex_recv(ph->conn, &ph->packet, ph->timeout_ms);
    if (r <= 0) {
        phone_offline(ph, r == 0
                              ? "the phone closed the connection"
                              : std::string("cannot receive from the phone: ") + strerror(errno));
        return;
    }
    const wex_packet &p = ph->packet;
    if (p.msg.command == A_CNXN || p.msg.command == A_PERM) {
        // The phone started over: its streams are gone.
        phone_offline(ph, "the phone reset the connection");
        return;
    }
    // `arg1` in a phone packet is the link's id for the stream; unknown ids are ignored.
    auto found = ph->routes.find(p.msg.arg1);
    if (found == ph->routes.end()) return;
    route &rt = found->second;
    uint32_t id = found->first;
    if (rt.fwd != nullptr) {
        forward_packet(rt.fwd, p);
        return;
    }
    if (rt.orphan) {
        // Closes the phone's side unless the packet already closes it or carries no phone id.
        if (p.msg.command != A_CLSE && p.msg.arg0 != 0)
            phone_send(ph, A_CLSE, id, p.msg.arg0, nullptr, 0);
        ph->routes.erase(found);
        maybe_replug(ph);
        return;
    }
    client *cl = rt.owner;
    // The first `A_OKAY` gives the phone's id for the stream.
    if (p.msg.command == A_OKAY && rt.remote_id == 0) rt.remote_id = p.msg.arg0;
    uint32_t local = rt.local_id;
    if (p.msg.command == A_CLSE) {
        cl->ids.erase(local);
        ph->routes.erase(found);
    }
    // Relayed with `arg1` set to the command's own id and the phone's `arg0` kept.
    client_packet(cl, p.msg.command, p.msg.arg0, local, p.data, p.msg.data_length);
    if (p.msg.command == A_CLSE) maybe_replug(ph);
}

// Runs on the loop thread for each result read from the wake pipe.
void attach_finished(attach_result *r) {
    phone *ph = nullptr;
    for (auto &p : S.phones)
        if (p->id == r->phone_id) ph = p.get();
    // A removed phone's result is discarded; clearing `attaching` lets `collect_garbage` free the
    // phone.
    if (ph == nullptr || ph->removed) {
        wex_close(r->conn);
        if (ph != nullptr) ph->attaching = false;
        return;
    }
    ph->attaching = false;
    int64_t now = host_util_now_ms();
    if (r->conn == nullptr && r->identity != ph->identity) {
        // A command named another key meanwhile: try that one at once.
        start_attach(ph);
        return;
    }
    // Waiting commands hear the failure now instead of at their deadline.
    if (r->conn == nullptr) {
        ph->state = r->state;
        ph->why = r->why;
        ph->retry_at = now + RETRY_SLOW_MS;
        for (auto &cl : S.clients) {
            if (cl->kind != CLIENT_WAITING || cl->ph != ph || cl->dead) continue;
            client_answer(cl.get(), false, phone_name(ph) + ": " + r->why);
            drop_client(cl.get());
        }
        return;
    }
    ph->conn = r->conn;
    ph->generation++;
    ph->stream_mode = r->stream_only;
    ph->state = r->state;
    ph->banner = r->banner;
    ph->serial = r->serial;
    ph->data_port = r->data_port;
    ph->why.clear();
    ph->retry_at = 0;
    server_log("%s (%s): %s", phone_label(ph).c_str(), phone_name(ph).c_str(), ph->state.c_str());
    for (auto &cl : S.clients) {
        if (cl->kind != CLIENT_WAITING || cl->ph != ph || cl->dead) continue;
        // A command needing stream mode while the phone attached with the data port forces a
        // replug to attach without it.
        if (phone_fits(ph, cl.get()))
            serve_with_phone(cl.get(), ph);
        else
            ph->replug = true; // attached with the data port after all
    }
    // Commands that needed the phone without the data port may all have
    // gone while it attached.
    if (ph->stream_mode != (ph->stream_users > 0)) ph->replug = true;
    maybe_replug(ph);
}

// ---------------------------------------------------------------------------
// The loop

// Phones whose link appeared in the watched directory are attached.
void scan_usb_dir() {
    const char *dir_path = S.config->usb_dir;
    if (dir_path == nullptr || dir_path[0] == 0) return;
    DIR *dir = opendir(dir_path);
    if (dir == nullptr) return;
    while (dirent *e = readdir(dir)) {
        // Entries starting with a dot are skipped, and only sockets become phones.
        if (e->d_name[0] == '.') continue;
        std::string path = normal_usb_path(std::string(dir_path) + "/" + e->d_name);
        struct stat st;
        if (stat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
        bool known = false;
        for (auto &ph : S.phones)
            if (!ph->removed && ph->usb_path == path) known = true;
        if (!known)
            add_phone(path, "", S.config->identity_path ? S.config->identity_path : "",
                      S.config->wireless_path ? S.config->wireless_path : "", S.config->timeout_ms);
    }
    closedir(dir);
}

// Whether the socket on the path is still ours: a server whose socket was
// removed (its directory deleted, another server started) has no way in and
// ends.
bool socket_still_ours() {
    struct stat st;
    // Comparing the inode tells a replaced socket file from ours.
    return stat(S.config->socket_path, &st) == 0 && st.st_ino == S.socket_inode;
}

// Runs once per TICK_MS; only phones with no link and no helper running are checked for a vanished
// USB path.
void tick(int64_t now) {
    if (!socket_still_ours()) {
        server_log("the server's socket %s has gone; ending", S.config->socket_path);
        S.quit = true;
        return;
    }
    scan_usb_dir();
    for (auto &ph : S.phones) {
        if (ph->removed || ph->conn != nullptr || ph->attaching) continue;
        struct stat st;
        if (!ph->usb_path.empty() && stat(ph->usb_path.c_str(), &st) != 0)
            remove_phone(ph.get(), "its USB link is gone");
    }
    (void)now;
}

// The only place objects are freed; it runs before the poll set is built, so no handler holds a
// freed pointer.
void collect_garbage() {
    std::erase_if(S.clients, [](const std::unique_ptr<client> &cl) {
        if (!cl->dead) return false;
        close(cl->fd);
        return true;
    });
    std::erase_if(S.forward_conns, [](const std::unique_ptr<forward_conn> &fc) {
        if (!fc->dead) return false;
        forward_end(fc.get());
        close(fc->fd);
        return true;
    });
    std::erase_if(S.forwards,
                  [](const std::unique_ptr<forward_rule> &f) { return f->listener < 0; });
    std::erase_if(S.phones, [](const std::unique_ptr<phone> &ph) {
        // A removed phone stays until its helper thread has reported.
        return ph->removed && !ph->attaching;
    });
}

// Refuses when a server already answers on the path, otherwise removes a stale file and binds;
// umask 077 leaves the socket to its owner.
int open_listener(std::string *why) {
    char err[512];
    if (wex_server_check_dir(S.config->socket_path, err, sizeof(err)) != 0) {
        *why = err;
        return -1;
    }
    // A successful dial means a live server; a failed one means the file is stale or absent.
    int probe = wex_server_dial(S.config->socket_path);
    if (probe >= 0) {
        close(probe);
        *why = std::string("a server already listens on ") + S.config->socket_path;
        return -1;
    }
    unlink(S.config->socket_path);
    int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        *why = std::string("socket: ") + strerror(errno);
        return -1;
    }
    sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", S.config->socket_path);
    mode_t old = umask(077);
    int bound = bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr));
    umask(old);
    struct stat st;
    if (bound != 0 || listen(fd, 64) != 0 || stat(S.config->socket_path, &st) != 0) {
        *why = std::string("cannot listen on ") + S.config->socket_path + ": " + strerror(errno);
        close(fd);
        return -1;
    }
    S.socket_inode = st.st_ino;
    return fd;
}

// Accepts every pending connection; each starts as CLIENT_REQUEST.
void accept_clients() {
    for (;;) {
        int fd = accept4(S.listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) return;
        auto cl = std::make_unique<client>();
        cl->fd = fd;
        S.clients.push_back(std::move(cl));
    }
}

// Reads whole pointers until the non-blocking pipe runs dry.
void wake_readable() {
    attach_result *r = nullptr;
    while (read(S.wake[0], &r, sizeof(r)) == (ssize_t)sizeof(r)) {
        attach_finished(r);
        delete r;
    }
}

} // namespace

// Returns 1 when setup fails and 0 once the loop has ended.
int wex_server_run(const wex_server_config *config) {
    S.config = config;
    std::string why;
    S.listener = open_listener(&why);
    if (S.listener < 0) {
        fprintf(stderr, "wex: %s\n", why.c_str());
        return 1;
    }
    if (pipe2(S.wake, O_CLOEXEC) != 0) {
        fprintf(stderr, "wex: pipe: %s\n", strerror(errno));
        return 1;
    }
    // Reading the helpers' results must not block the loop.
    (void)fcntl(S.wake[0], F_SETFL, O_NONBLOCK);
    signal(SIGPIPE, SIG_IGN);
    signal(SIGTERM, on_stop_signal);
    signal(SIGINT, on_stop_signal);
    signal(SIGHUP, SIG_IGN);
    server_log("wex server %s listening on %s (pid %d)", WEX_VERSION, config->socket_path,
               (int)getpid());

    // Each pass: tick, due retries, replug deadlines, waiting deadlines, garbage collection, then
    // one poll and its handlers.
    while (!S.quit && !stop_signal) {
        int64_t now = host_util_now_ms();
        if (now >= S.next_tick) {
            tick(now);
            S.next_tick = now + TICK_MS;
        }
        for (auto &ph : S.phones) {
            if (ph->retry_at != 0 && now >= ph->retry_at && ph->conn == nullptr && !ph->removed)
                start_attach(ph.get());
            // Streams that hold on to a broken data port end with it.
            if (ph->replug && ph->replug_deadline != 0 && now >= ph->replug_deadline &&
                ph->conn != nullptr) {
                server_log("%s: attaching again for a new data port, ending its streams",
                           phone_label(ph.get()).c_str());
                phone_offline(ph.get(), "the phone's data port broke off");
                ph->retry_at = now;
            }
        }
        for (auto &cl : S.clients) {
            if (cl->kind == CLIENT_WAITING && !cl->dead && now >= cl->deadline) {
                phone *ph = cl->ph;
                std::string why =
                    cl->needs_stream && ph->conn != nullptr
                        ? ": other commands use the phone, and a file over 2 GiB needs it to "
                          "itself for a while"
                        : ": the phone did not come up in time" +
                              (ph->why.empty() ? "" : " (" + ph->why + ")");
                client_answer(cl.get(), false, phone_name(ph) + why);
                drop_client(cl.get());
            }
        }
        collect_garbage();
        if (S.quit) break;

        // Everything polled, with what to call when it is ready.
        std::vector<pollfd> fds;
        std::vector<std::function<void(short)>> handlers;
        // Each fd and its handler share an index, so `handlers[i]` serves `fds[i]`.
        auto watch = [&](int fd, short events, std::function<void(short)> h) {
            fds.push_back({fd, events, 0});
            handlers.push_back(std::move(h));
        };
        watch(S.listener, POLLIN, [](short) { accept_clients(); });
        watch(S.wake[0], POLLIN, [](short) { wake_readable(); });
        // The wait is the nearest of the next tick, retry times, replug deadlines and waiting
        // deadlines; a past one makes it zero.
        int64_t wait = S.next_tick - now;
        for (auto &ph : S.phones) {
            if (ph->conn != nullptr) {
                phone *p = ph.get();
                uint64_t generation = p->generation;
                // A stale generation makes the handler skip a link that was replaced during this
                // pass.
                watch(wex_fd(p->conn), POLLIN, [p, generation](short) {
                    if (p->conn != nullptr && p->generation == generation) phone_readable(p);
                });
            }
            if (ph->retry_at != 0) wait = std::min(wait, ph->retry_at - now);
            if (ph->replug_deadline != 0) wait = std::min(wait, ph->replug_deadline - now);
        }
        for (auto &cl : S.clients) {
            if (cl->dead) continue;
            client *c = cl.get();
            short events = POLLIN;
            if (!c->out.empty()) events |= POLLOUT;
            watch(c->fd, events, [c](short revents) {
                if (!c->dead && (revents & POLLOUT)) client_writable(c);
                if (!c->dead && (revents & (POLLIN | POLLHUP | POLLERR))) client_readable(c);
            });
            if (c->kind == CLIENT_WAITING) wait = std::min(wait, c->deadline - now);
        }
        for (auto &f : S.forwards) {
            if (f->listener < 0) continue;
            forward_rule *rule = f.get();
            watch(f->listener, POLLIN, [rule](short) {
                if (rule->listener >= 0) forward_accept(rule);
            });
        }
        for (auto &fc : S.forward_conns) {
            if (fc->dead) continue;
            forward_conn *c = fc.get();
            short events = 0;
            // Reads only when the stream is open with nothing in flight or pending, so at most one
            // packet is outstanding each way.
            if (c->open && !c->in_flight && c->pending.empty()) events |= POLLIN;
            if (!c->pending.empty()) events |= POLLOUT;
            watch(c->fd, events, [c](short revents) {
                if (!c->dead && (revents & POLLOUT)) forward_flush(c);
                if (!c->dead && (revents & (POLLIN | POLLHUP | POLLERR)) && c->open &&
                    !c->in_flight && c->pending.empty())
                    forward_readable(c);
            });
        }
        // A negative wait is clamped to zero so poll returns at once.
        int n = poll(fds.data(), fds.size(), (int)std::max<int64_t>(0, wait));
        if (n < 0 && errno != EINTR) {
            server_log("poll: %s", strerror(errno));
            break;
        }
        // A handler may mark later objects dead, so each checks `dead` before acting.
        for (size_t i = 0; n > 0 && i < fds.size(); i++)
            if (fds[i].revents != 0) handlers[i](fds[i].revents);
    }

    // Closes every phone's link and removes the socket only if it is still ours, so another
    // server's socket is kept.
    server_log("ending");
    for (auto &ph : S.phones)
        if (ph->conn != nullptr) {
            wex_close(ph->conn);
            ph->conn = nullptr;
        }
    if (socket_still_ours()) unlink(config->socket_path);
    close(S.listener);
    // Helper threads may still run; the process ends without waiting.
    return 0;
}
