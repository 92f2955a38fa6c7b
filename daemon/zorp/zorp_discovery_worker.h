// The search side of the discovery engine: while a search for a type is
// active, alive notices and search answers of that type add or refresh found
// services (one per sender address), bye notices remove them, and a service
// not heard of within its lifetime is searched for again (at most 3 times,
// 1000 ms apart) before it counts as gone. The daemon never searches; the
// side is complete for peers that do.
#pragma once

#include <stdint.h>

#include "hov_loop.h"
#include "hov_message.h"
#include "hov_udp_socket.h"
#include "zorp_service_info.h"

enum zorp_found_event {
    ZORP_SERVICE_FOUND = 1, // new, or refreshed by a notice or answer
    ZORP_SERVICE_GONE = 2,  // bye notice, or no answer in time
};

// Called with an event and the found record (valid during the call; take a
// reference to keep it). Receiver or loop thread.
typedef void (*zorp_found_fn)(int event, const ServiceInfo *info, void *arg);

struct DiscoveryWorker;

[[nodiscard]] DiscoveryWorker *discovery_worker_create(hov_loop *loop, hov_udp_socket *socket);
void discovery_worker_release(DiscoveryWorker *worker);

// Starts searching for `type`: sends a search to port 5454 of every
// announcement target and reports found services to `fn`. Returns 0, or -1
// when a search is already active or `type` is too long.
[[nodiscard]] int discovery_worker_start(DiscoveryWorker *worker, const char *type,
                                         zorp_found_fn fn, void *arg);
// Ends the search and releases every found service.
void discovery_worker_stop(DiscoveryWorker *worker);
// Handles an alive or bye notice or a search answer from `address`. Ignored
// unless a search is active. Receiver thread.
void discovery_worker_handle(DiscoveryWorker *worker, hov_message *m, const char *address);
// The number of services found now.
int discovery_worker_found_count(DiscoveryWorker *worker);
