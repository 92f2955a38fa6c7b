/*
 * Builds the discovery protocol's search, alive, bye and answer messages and sends them over a UDP
 * socket. Each builder creates a message with new_message, fills it, and hands it to finish.
 * finish serialises the message only when every step succeeded and always releases it, so a caller
 * gets either a heap buffer it must free or null. Notices go through send_to_targets, which reads
 * the local interfaces' broadcast addresses afresh on each call and frees the buffer itself.
 * Searches and answers go to one given address.
 */
#include "zorp_sender.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "hov_message.h"
#include "zorp_log.h"

const char ZORP_MAN[] = "torvik:zorp/1.0";
const char ZORP_NTS_ALIVE[] = "zorp:alive";
const char ZORP_NTS_BYE[] = "zorp:bye";

int zorp_announcement_targets(char targets[][ZORP_ADDRESS_MAX + 1]) {
    // The datagram socket serves only as a handle for the interface ioctls; nothing is sent on it.
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return 0;
    ifreq interfaces[ZORP_TARGETS_MAX];
    ifconf conf = {};
    // The kernel fills at most ZORP_TARGETS_MAX entries and writes back in ifc_len the bytes it
    // used, from which the entry count is derived.
    conf.ifc_len = sizeof(interfaces);
    conf.ifc_req = interfaces;
    if (ioctl(fd, SIOCGIFCONF, &conf) != 0) {
        close(fd);
        return 0;
    }
    int count = conf.ifc_len / (int)sizeof(ifreq), n = 0;
    for (int i = 0; i < count; i++) {
        ifreq req = {};
        // Each interface gets a fresh request carrying only the name, since every ioctl below
        // writes its answer into the same union in req.
        memcpy(req.ifr_name, interfaces[i].ifr_name, sizeof(req.ifr_name));
        if (ioctl(fd, SIOCGIFFLAGS, &req) != 0) continue;
        if ((req.ifr_flags & IFF_LOOPBACK) || !(req.ifr_flags & IFF_UP)) continue;
        // The address must be readable too, and the broadcast address set.
        if (ioctl(fd, SIOCGIFADDR, &req) != 0) continue;
        if (ioctl(fd, SIOCGIFBRDADDR, &req) != 0) continue;
        const sockaddr_in *b = reinterpret_cast<const sockaddr_in *>(&req.ifr_broadaddr);
        // A family other than IPv4, or a zero broadcast address, means the interface has no
        // broadcast address to use.
        if (b->sin_family != AF_INET || b->sin_addr.s_addr == 0) continue;
        // n grows only on a successful conversion, so targets has no gaps, and n cannot pass
        // count, which the buffer size bounds by ZORP_TARGETS_MAX.
        if (inet_ntop(AF_INET, &b->sin_addr, targets[n], ZORP_ADDRESS_MAX + 1) != nullptr) n++;
    }
    close(fd);
    return n;
}

// A request or response with version 1.1, or null.
static hov_message *new_message(int kind) {
    hov_message *m = message_create();
    if (m == nullptr) return nullptr;
    message_set_kind(m, kind);
    message_set_version(m, 1, 1);
    return m;
}

// Takes over m and releases it on every path; when an earlier step failed, serialisation is
// skipped and the result is null.
static uint8_t *finish(hov_message *m, bool ok, size_t *len) {
    uint8_t *out = ok ? message_serialize(m, len) : nullptr;
    message_release(m);
    return out;
}

uint8_t *zorp_build_search(const char *type, size_t *len) {
    hov_message *m = new_message(MESSAGE_REQUEST);
    if (m == nullptr) return nullptr;
    // The && chain stops at the first setter that fails, leaving ok false.
    bool ok = message_set_method(m, "M-SEARCH") == 0 && message_set_target(m, "*") == 0 &&
              message_add_header(m, "MAN", ZORP_MAN) == 0 &&
              message_add_header(m, "SERVICE-TYPE", type) == 0;
    return finish(m, ok, len);
}

// The headers and body of a notice or answer, in their order; `nts` is the
// NTS value and `with_mx` whether MX is sent.
static bool add_service(hov_message *m, const ServiceInfo *info, const char *nts, bool with_mx) {
    // 24 bytes hold any int or size_t in decimal, with its terminator.
    char number[24];
    if (message_add_header(m, "MAN", ZORP_MAN) != 0 || message_add_header(m, "NTS", nts) != 0)
        return false;
    if (with_mx) {
        // MX carries the interval, not the raw timeout: a timeout of 10 gives MX 30.
        snprintf(number, sizeof(number), "%d", service_info_interval(info));
        if (message_add_header(m, "MX", number) != 0) return false;
    }
    if (message_add_header(m, "SERVICE-TYPE", info->type) != 0) return false;
    snprintf(number, sizeof(number), "%d", info->port);
    if (message_add_header(m, "SERVICE-PORT", number) != 0) return false;
    if (message_add_header(m, "SERVICE-VER", info->version) != 0) return false;
    // Content-Length is the byte length of text up to its terminator, so text abc gives 3, and the
    // body is set with that same length.
    size_t body = strlen(info->text);
    snprintf(number, sizeof(number), "%zu", body);
    return message_add_header(m, "Content-Length", number) == 0 &&
           message_set_body(m, info->text, body) == 0;
}

static uint8_t *build_notify(const ServiceInfo *info, const char *nts, bool with_mx, size_t *len) {
    hov_message *m = new_message(MESSAGE_REQUEST);
    if (m == nullptr) return nullptr;
    bool ok = message_set_method(m, "NOTIFY") == 0 && message_set_target(m, "*") == 0 &&
              add_service(m, info, nts, with_mx);
    return finish(m, ok, len);
}

uint8_t *zorp_build_alive(const ServiceInfo *info, size_t *len) {
    // Alive sends MX; bye is otherwise the same NOTIFY without it.
    return build_notify(info, ZORP_NTS_ALIVE, true, len);
}

uint8_t *zorp_build_bye(const ServiceInfo *info, size_t *len) {
    return build_notify(info, ZORP_NTS_BYE, false, len);
}

uint8_t *zorp_build_answer(const ServiceInfo *info, size_t *len) {
    hov_message *m = new_message(MESSAGE_RESPONSE);
    if (m == nullptr) return nullptr;
    message_set_status(m, 200);
    // The answer carries the same headers as an alive notice, MX included, in a 200 OK response.
    bool ok = message_set_reason(m, "OK") == 0 && add_service(m, info, ZORP_NTS_ALIVE, true);
    return finish(m, ok, len);
}

// Queues `bytes` for port 5454 of every target; `what` names the notice in
// the log.
static int send_to_targets(hov_udp_socket *socket, uint8_t *bytes, size_t len, const char *what) {
    // A null buffer from a failed build counts as zero sends, and the interfaces are not read.
    if (bytes == nullptr) return 0;
    char targets[ZORP_TARGETS_MAX][ZORP_ADDRESS_MAX + 1];
    int count = zorp_announcement_targets(targets);
    int sent = 0;
    for (int i = 0; i < count; i++) {
        ZORP_LOG("%s %s %d", what, targets[i], ZORP_PORT);
        // A send failing for one target does not stop the others; only successes are counted.
        if (udp_socket_send(socket, targets[i], ZORP_PORT, bytes, len) == 0) sent++;
    }
    // The buffer is freed here, so callers pass its ownership in.
    free(bytes);
    return sent;
}

int send_notify_online(hov_udp_socket *socket, const ServiceInfo *info) {
    size_t len = 0;
    uint8_t *bytes = zorp_build_alive(info, &len);
    return send_to_targets(socket, bytes, len, "send_notify_online_to");
}

int send_notify_offline(hov_udp_socket *socket, const ServiceInfo *info) {
    ZORP_LOG("send_notify_offline");
    size_t len = 0;
    uint8_t *bytes = zorp_build_bye(info, &len);
    return send_to_targets(socket, bytes, len, "send_notify_offline_to");
}

int send_search_answer_to(hov_udp_socket *socket, const ServiceInfo *info, const char *address,
                          uint16_t port) {
    size_t len = 0;
    uint8_t *bytes = zorp_build_answer(info, &len);
    if (bytes == nullptr) return -1;
    // udp_socket_send's result is returned as it is.
    int rc = udp_socket_send(socket, address, port, bytes, len);
    free(bytes);
    return rc;
}

int send_msearch_to(hov_udp_socket *socket, const char *type, const char *address, uint16_t port) {
    ZORP_LOG("send_msearch_to %s %d", address, port);
    size_t len = 0;
    uint8_t *bytes = zorp_build_search(type, &len);
    if (bytes == nullptr) return -1;
    int rc = udp_socket_send(socket, address, port, bytes, len);
    free(bytes);
    return rc;
}
