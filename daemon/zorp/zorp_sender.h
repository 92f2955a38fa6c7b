// Building and sending the discovery protocol's messages, and the list of
// addresses that notices are broadcast to.
#pragma once

#include <stdint.h>

#include "hov_udp_socket.h"
#include "zorp_service_info.h"

enum {
    ZORP_PORT = 5454,      // discovery port; everything but search answers goes there
    ZORP_TARGETS_MAX = 32, // interfaces looked at
    ZORP_ADDRESS_MAX = 31, // dotted IPv4 text
};

// Protocol texts.
extern const char ZORP_MAN[];       // "torvik:zorp/1.0"
extern const char ZORP_NTS_ALIVE[]; // "zorp:alive"
extern const char ZORP_NTS_BYE[];   // "zorp:bye"

// Fills `targets` with the IPv4 broadcast address of every interface that is
// up, not a loopback interface, and has both an address and a broadcast
// address, read afresh from the system's interface table. Returns their
// number (0 to ZORP_TARGETS_MAX), 0 when the table cannot be read.
int zorp_announcement_targets(char targets[][ZORP_ADDRESS_MAX + 1]);

// Serialised messages in a new buffer the caller frees, length in `*len`;
// null when allocation fails.
[[nodiscard]] uint8_t *zorp_build_search(const char *type, size_t *len);
[[nodiscard]] uint8_t *zorp_build_alive(const ServiceInfo *info, size_t *len);
[[nodiscard]] uint8_t *zorp_build_bye(const ServiceInfo *info, size_t *len);
[[nodiscard]] uint8_t *zorp_build_answer(const ServiceInfo *info, size_t *len);

// Queue an alive or bye notice of `info` for port 5454 of every announcement
// target. Return the number of datagrams queued.
int send_notify_online(hov_udp_socket *socket, const ServiceInfo *info);
int send_notify_offline(hov_udp_socket *socket, const ServiceInfo *info);
// Queues a search answer for `info` to `address`:`port`. Returns 0 or -1.
int send_search_answer_to(hov_udp_socket *socket, const ServiceInfo *info, const char *address,
                          uint16_t port);
// Queues a search for `type` to `address`:`port`. Returns 0 or -1.
int send_msearch_to(hov_udp_socket *socket, const char *type, const char *address, uint16_t port);
