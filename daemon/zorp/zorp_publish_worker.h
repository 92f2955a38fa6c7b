// The publishing side of the discovery engine: holds the one published
// record, announces it at once and then every interval from a loop timer,
// answers searches for its type, and says bye when it is withdrawn.
#pragma once

#include <stdint.h>

#include "hov_loop.h"
#include "hov_udp_socket.h"
#include "zorp_service_info.h"

struct PublishWorker;

// Returns a worker that announces on `socket` with timers of `loop`, or null.
[[nodiscard]] PublishWorker *publish_worker_create(hov_loop *loop, hov_udp_socket *socket);
// Stops publishing, then frees the worker.
void publish_worker_release(PublishWorker *worker);

// Publishes a copy of `info`: arms a timer that sends an alive notice every
// interval and sends one at once. Returns 1 when publishing began, 0 when a
// record is already published or allocation failed. Any thread.
int publish_worker_publish(PublishWorker *worker, const ServiceInfo *info);
// Withdraws the published record, if any: removes its timer and queues a bye
// notice to every announcement target. Any thread.
void publish_worker_stop(PublishWorker *worker);
// Answers a search for `type` from `address`:`port` when the published
// record has exactly that type. Returns 1 when an answer was queued.
// Receiver thread.
int publish_worker_answer(PublishWorker *worker, const char *type, const char *address,
                          uint16_t port);

// Test knob: when not 0, the announcement interval in ms instead of
// max(timeout, 30) seconds. Set before publishing.
void publish_worker_set_interval_ms(uint32_t interval_ms);
