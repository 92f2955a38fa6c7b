/*
 * Tracks phones on the local network from the datagrams they send to two UDP sockets: one bound to
 * the discovery port for notices, and one on a port the system picks, which sends searches and
 * receives their answers. wex_discovery_next cycles through check_silent, poll and take_datagram.
 * Each datagram passes through wex_discovery_parse before it changes the `phones` list, which is
 * keyed by sender address. wex_discovery_find wraps the same loop: it opens, searches once a
 * second, waits for one DEVICE-ID, then closes.
 */
#include "wex_discovery.h"

#include <arpa/inet.h>
#include <errno.h>
#include <net/if.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

#include "hov_message.h"
#include "hov_property_list.h"
#include "host_util.h"
#include "tcp_link.h"

namespace {

// A datagram's MAN and SERVICE-TYPE headers must equal these texts exactly or wex_discovery_parse
// refuses it; SEARCH carries the same two values.
const char SERVICE_TYPE[] = "_zodevice._tcp";
const char MAN[] = "torvik:zorp/1.0";
const char SEARCH[] = "M-SEARCH * HTTP/1.1\r\nMAN: torvik:zorp/1.0\r\n"
                      "SERVICE-TYPE: _zodevice._tcp\r\n\r\n";

enum {
    DATAGRAM_MAX = 10240,
    INTERFACES_MAX = 32,
    PHONES_MAX = 1024,        // phones tracked at once; more are not reported
    // Worked timing for a phone with MX 30: it expires 30000 + 2000 ms after it was last heard,
    // then gets three searches 1000 ms apart, and is reported gone on the check after the third,
    // about 35 s after it was last heard.
    LIFETIME_SLACK_MS = 2000, // on top of a phone's interval before it is asked again
    RESEARCH_MS = 1000,
    RESEARCH_TRIES = 3,
};

struct tracked {
    wex_phone phone;
    int64_t expires_ms; // when it has said nothing for too long
    int searches;       // unanswered searches sent to it since
};

// Returns a non-blocking, broadcast-enabled IPv4 socket bound on all addresses, or -1; port 0 lets
// the system pick. `reuse` sets SO_REUSEADDR so the fixed discovery port can be shared. If bind
// fails, the socket is closed before returning.
int udp_socket(uint16_t port, bool reuse, char *err, size_t errlen) {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        host_util_set_error(err, errlen, "cannot open a UDP socket: %s", strerror(errno));
        return -1;
    }
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof(on));
    if (reuse) setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    sockaddr_in sa = {};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_ANY);
    if (bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof(sa)) != 0) {
        host_util_set_error(err, errlen, "cannot listen on UDP port %u: %s", port, strerror(errno));
        close(fd);
        return -1;
    }
    return fd;
}

// The terminating NUL of SEARCH is not sent. An address inet_pton cannot read as IPv4 is skipped,
// and send errors are ignored, so nothing tells the caller whether the search left.
void send_search(int fd, const char *address) {
    sockaddr_in sa = {};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(WEX_DISCOVERY_PORT);
    if (inet_pton(AF_INET, address, &sa.sin_addr) != 1) return;
    (void)sendto(fd, SEARCH, sizeof(SEARCH) - 1, MSG_NOSIGNAL, reinterpret_cast<sockaddr *>(&sa),
                 sizeof(sa));
}

// Copies a header into `out` (`cap` bytes); false when it is missing.
bool header_is(hov_message *m, const char *name, const char *expected) {
    // A missing header counts as no match; otherwise the whole value must equal `expected` byte
    // for byte.
    char value[MESSAGE_FIELD_MAX + 1];
    return message_get_header(m, name, value, sizeof(value)) >= 0 && strcmp(value, expected) == 0;
}

// Reads a decimal header in 0..max. A missing header, trailing text, a negative number or one
// above `max` gives `fallback`. For example, "MX: 45" gives 45, but "MX: 45s" gives the caller's
// fallback of 30.
int header_number(hov_message *m, const char *name, int fallback, int max) {
    char value[MESSAGE_FIELD_MAX + 1];
    if (message_get_header(m, name, value, sizeof(value)) < 0) return fallback;
    char *end = nullptr;
    long n = strtol(value, &end, 10);
    if (end == value || *end != 0 || n < 0 || n > max) return fallback;
    return (int)n;
}

} // namespace

struct wex_discovery {
    int notices; // port 5454, -1 when another program could not share it
    // Always a valid descriptor in an opened wex_discovery; the system picks its port.
    int searches;
    // At most one entry per sender address, and never more than PHONES_MAX entries.
    std::vector<tracked> phones;
};

wex_discovery *wex_discovery_open(char *err, size_t errlen) {
    wex_discovery *d = new wex_discovery();
    d->searches = udp_socket(0, false, err, errlen);
    if (d->searches < 0) {
        delete d;
        return nullptr;
    }
    // Without the notice port, answers to searches still find phones.
    d->notices = udp_socket(WEX_DISCOVERY_PORT, true, nullptr, 0);
    return d;
}

void wex_discovery_close(wex_discovery *d) {
    if (d == nullptr) return;
    if (d->notices >= 0) close(d->notices);
    close(d->searches);
    delete d;
}

// A throwaway socket serves only the interface ioctls. SIOCGIFCONF lists at most INTERFACES_MAX
// (32) interfaces; any beyond are not searched. Returns 0 when that socket cannot be opened.
int wex_discovery_search(wex_discovery *d) {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return 0;
    ifreq interfaces[INTERFACES_MAX];
    ifconf conf = {};
    conf.ifc_len = sizeof(interfaces);
    conf.ifc_req = interfaces;
    int sent = 0;
    if (ioctl(fd, SIOCGIFCONF, &conf) == 0) {
        for (int i = 0; i < conf.ifc_len / (int)sizeof(ifreq); i++) {
            ifreq req = {};
            memcpy(req.ifr_name, interfaces[i].ifr_name, sizeof(req.ifr_name));
            if (ioctl(fd, SIOCGIFFLAGS, &req) != 0) continue;
            if ((req.ifr_flags & IFF_LOOPBACK) || !(req.ifr_flags & IFF_UP)) continue;
            if (ioctl(fd, SIOCGIFBRDADDR, &req) != 0) continue;
            const sockaddr_in *b = reinterpret_cast<const sockaddr_in *>(&req.ifr_broadaddr);
            if (b->sin_addr.s_addr == 0) continue;
            char address[INET_ADDRSTRLEN];
            if (inet_ntop(AF_INET, &b->sin_addr, address, sizeof(address)) == nullptr) continue;
            send_search(d->searches, address);
            sent++;
        }
    }
    close(fd);
    return sent;
}

int wex_discovery_parse(const uint8_t *data, size_t len, const char *address, wex_phone *phone) {
    hov_message *m = message_create();
    property_list *body = property_list_create();
    int result = 0;
    if (m == nullptr || body == nullptr) goto done;
    if (message_parse(m, data, len) != MESSAGE_COMPLETE) goto done;
    if (!header_is(m, "MAN", MAN) || !header_is(m, "SERVICE-TYPE", SERVICE_TYPE)) goto done;
    // From here `*phone` is overwritten even when the datagram is later refused, so callers must
    // go by the return value alone.
    memset(phone, 0, sizeof(*phone));
    snprintf(phone->address, sizeof(phone->address), "%s", address);
    if (m->kind == MESSAGE_REQUEST && strcmp(m->method, "NOTIFY") == 0 &&
        header_is(m, "NTS", "zorp:bye")) {
        result = WEX_PHONE_GONE;
        goto done;
    }
    if (!header_is(m, "NTS", "zorp:alive")) goto done;
    // Only a 200 response or a NOTIFY request passes the next check. A bye also counts only as a
    // NOTIFY request; a response carrying "zorp:bye" reaches the alive check and is refused there.
    phone->answered = m->kind == MESSAGE_RESPONSE && m->status == 200;
    if (!phone->answered && !(m->kind == MESSAGE_REQUEST && strcmp(m->method, "NOTIFY") == 0))
        goto done;
    // A missing or zero SERVICE-PORT refuses the datagram below. A missing MX means 30 s, and
    // anything over a day also falls back to 30.
    phone->port = (uint16_t)header_number(m, "SERVICE-PORT", 0, 65535);
    phone->interval_s = header_number(m, "MX", 30, 24 * 3600);
    if (phone->port == 0 ||
        property_list_from_text(body, (const char *)m->body, m->body_length) != 0)
        goto done;
    if (property_list_get(body, "DEVICE-NAME", phone->name, sizeof(phone->name)) < 0 ||
        property_list_get(body, "DEVICE-ID", phone->id, sizeof(phone->id)) < 0)
        goto done;
    result = WEX_PHONE_FOUND;
done:
    property_list_release(body);
    message_release(m);
    return result;
}

// Takes a datagram from `fd`. Returns 1 with an event for the caller, 0 when
// it changed nothing, -1 when nothing more is waiting.
static int take_datagram(wex_discovery *d, int fd, int *event, wex_phone *phone) {
    static uint8_t buffer[DATAGRAM_MAX];
    sockaddr_in from = {};
    socklen_t from_len = sizeof(from);
    ssize_t n =
        recvfrom(fd, buffer, sizeof(buffer), 0, reinterpret_cast<sockaddr *>(&from), &from_len);
    // The sockets are non-blocking, so an empty queue ends up here; any other receive error is
    // treated the same way.
    if (n < 0) return -1;
    char address[INET_ADDRSTRLEN];
    if (inet_ntop(AF_INET, &from.sin_addr, address, sizeof(address)) == nullptr) return 0;
    wex_phone heard;
    int kind = wex_discovery_parse(buffer, (size_t)n, address, &heard);
    if (kind == 0) return 0;
    size_t i = 0;
    // Linear search by sender address; this index also tells a new phone from a known one.
    while (i < d->phones.size() && strcmp(d->phones[i].phone.address, address) != 0)
        i++;
    if (kind == WEX_PHONE_GONE) {
        if (i == d->phones.size()) return 0;
        *phone = d->phones[i].phone;
        d->phones.erase(d->phones.begin() + (long)i);
        *event = WEX_PHONE_GONE;
        return 1;
    }
    // For example, MX 30 gives an expiry of now + 30000 + 2000 ms.
    int64_t expires = host_util_now_ms() + (int64_t)heard.interval_s * 1000 + LIFETIME_SLACK_MS;
    if (i == d->phones.size()) {
        // Once the list is full, new senders are dropped without an event, while known phones keep
        // updating.
        if (d->phones.size() >= PHONES_MAX) return 0;
        d->phones.push_back({heard, expires, 0});
        *phone = heard;
        *event = WEX_PHONE_FOUND;
        return 1;
    }
    tracked &t = d->phones[i];
    t.expires_ms = expires;
    t.searches = 0;
    // `answered` is sticky: a later alive notice never clears it. Expiry and search count are
    // reset even when no event follows. A change in interval_s alone updates the record silently.
    bool answered = t.phone.answered || heard.answered;
    heard.answered = answered;
    bool changed = strcmp(t.phone.name, heard.name) != 0 || strcmp(t.phone.id, heard.id) != 0 ||
                   t.phone.port != heard.port || t.phone.answered != answered;
    t.phone = heard;
    if (!changed) return 0;
    *phone = heard;
    *event = WEX_PHONE_FOUND;
    return 1;
}

// Asks silent phones again and lets go of those that never answer. Returns 1
// with a gone phone, else 0; `*next_ms` becomes the next time to look.
static int check_silent(wex_discovery *d, int64_t *next_ms, wex_phone *phone) {
    int64_t now = host_util_now_ms();
    for (size_t i = 0; i < d->phones.size(); i++) {
        tracked &t = d->phones[i];
        if (now < t.expires_ms) {
            if (t.expires_ms < *next_ms) *next_ms = t.expires_ms;
            continue;
        }
        if (t.searches >= RESEARCH_TRIES) {
            *phone = t.phone;
            d->phones.erase(d->phones.begin() + (long)i);
            return 1;
        }
        t.searches++;
        send_search(d->searches, t.phone.address);
        t.expires_ms = now + RESEARCH_MS;
        if (t.expires_ms < *next_ms) *next_ms = t.expires_ms;
    }
    return 0;
}

int wex_discovery_next(wex_discovery *d, int64_t deadline_ms, int *event, wex_phone *phone) {
    for (;;) {
        // `next` ends up as the earlier of the deadline and the nearest expiry or re-search, so
        // the poll wakes up in time to handle it.
        int64_t next = deadline_ms;
        if (check_silent(d, &next, phone)) {
            *event = WEX_PHONE_GONE;
            return 1;
        }
        int64_t wait = next - host_util_now_ms();
        if (wait < 0) wait = 0;
        // When the notice socket is missing, only the first entry is polled; the second keeps
        // revents 0 and is skipped by the loop below.
        pollfd pfds[2] = {{d->searches, POLLIN, 0}, {d->notices, POLLIN, 0}};
        int ready = poll(pfds, d->notices >= 0 ? 2 : 1, (int)wait);
        if (ready < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        for (int i = 0; i < 2 && ready > 0; i++) {
            if (pfds[i].revents == 0) continue;
            // A bounded batch per wake-up; the rest waits for the next poll.
            for (int n = 0; n < 64; n++) {
                int r = take_datagram(d, pfds[i].fd, event, phone);
                if (r < 0) break;
                if (r == 1) return 1;
            }
        }
        // Returns 0 only on a timed-out poll after the deadline. A wake-up for an expiry, or
        // datagrams that changed nothing, goes round again.
        if (ready == 0 && host_util_now_ms() >= deadline_ms) return 0;
    }
}

// With a 3000 ms timeout, searches go out at about 0, 1000 and 2000 ms, because each wait is
// capped at the next search time. `*phone` receives every event, including those for other phones.
// A socket error from wex_discovery_next also ends the loop and gets the same error text.
int wex_discovery_find(const char *id, int timeout_ms, wex_phone *phone, char *err, size_t errlen) {
    wex_discovery *d = wex_discovery_open(err, errlen);
    if (d == nullptr) return -1;
    int64_t start = host_util_now_ms(), deadline = start + timeout_ms;
    int64_t next_search = start;
    int result = -1;
    // Searches again every second while waiting, should one be lost.
    while (result != 0 && host_util_now_ms() < deadline) {
        if (host_util_now_ms() >= next_search) {
            wex_discovery_search(d);
            next_search = host_util_now_ms() + 1000;
        }
        int event = 0;
        int r =
            wex_discovery_next(d, next_search < deadline ? next_search : deadline, &event, phone);
        if (r < 0) break;
        if (r == 1 && event == WEX_PHONE_FOUND && strcmp(phone->id, id) == 0) result = 0;
    }
    wex_discovery_close(d);
    if (result != 0) host_util_set_error(err, errlen, "no phone with the id %s on the network", id);
    return result;
}

// A numeric IPv4 or IPv6 host or "localhost", with or without a port, returns 0 and is used as
// given. "myphone" has no colon, so it is searched for as an id. "host.lan:80" has a colon and
// also returns 0, to be resolved as a host name. On success `out` holds "address:port" from the
// answer.
int wex_discovery_resolve_target(const char *target, int timeout_ms, char *out, size_t cap) {
    char host[256];
    int port = 0;
    uint8_t addr[sizeof(in6_addr)];
    if (tcp_link_parse_address(target, host, sizeof(host), &port) == 0 &&
        (inet_pton(AF_INET, host, addr) == 1 || inet_pton(AF_INET6, host, addr) == 1 ||
         strcmp(host, "localhost") == 0))
        return 0;
    // A DEVICE-ID never holds a colon, so the whole text is the id.
    if (strchr(target, ':') != nullptr || strlen(target) > WEX_PHONE_TEXT_MAX) return 0;
    wex_phone phone;
    if (wex_discovery_find(target, timeout_ms, &phone, nullptr, 0) != 0) return 0;
    snprintf(out, cap, "%s:%u", phone.address, phone.port);
    return 1;
}
