// The discovery engine: publishes a service on the local network with the
// discovery protocol over UDP port 5454 (alive notices at once and every
// interval, answers to searches for its type, a bye notice when withdrawn),
// and can search for services of a type.
//
// It runs three threads of its own once started: the loop thread (the hov
// loop with its timers) and the socket's sender and receiver threads. The
// caller creates, starts, publishes, stops and releases it from one thread
// at a time.
#pragma once

#include "zorp_discovery_worker.h"
#include "zorp_service_info.h"

struct Zorp;

// Builds the loop, the UDP socket, the loop thread (not started) and both
// workers. Returns the engine, or null when anything cannot be made (nothing
// is left behind).
[[nodiscard]] Zorp *zorp_create();

// Starts the loop thread and the socket's threads and binds the socket to
// port 5454 on all addresses with broadcast allowed; a failed bind is written
// to standard error and the engine runs on without receiving searches.
// Returns 0, or -1 when a thread cannot start (the engine is then stopped).
// Does nothing on a started engine.
int zorp_start(Zorp *zorp);

// Publishes a copy of `info`. Returns 1 when publishing began, 0 when a
// record is already published (the first one stays) or allocation failed.
int zorp_publish(Zorp *zorp, const ServiceInfo *info);

// Starts a search for `type`, reporting to `fn`. Returns 0 or -1.
[[nodiscard]] int zorp_search(Zorp *zorp, const char *type, zorp_found_fn fn, void *arg);
// Ends the search side and releases every found service.
void zorp_stop_search(Zorp *zorp);

// Withdraws the published record (its bye notice goes out before the
// threads end), stops the socket's threads and the loop thread and waits for
// them. Does nothing unless started.
void zorp_stop(Zorp *zorp);

// Stops the engine if it still runs, then releases everything. Null is
// ignored.
void zorp_release(Zorp *zorp);
