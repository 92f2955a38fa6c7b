/*
 * Ties the engine together: one hov loop and one UDP socket are shared by a publish worker and a
 * discovery worker, and the socket's receive callback sends each parsed datagram to one of them.
 * zorp_create builds the parts in dependency order and hands any failure to zorp_release.
 * zorp_start runs the loop thread, then the socket's threads, then binds and reads. zorp_stop and
 * zorp_release take everything down in the reverse order.
 */
#include "zorp.h"

#include <stdlib.h>
#include <string.h>

#include "hov_loop.h"
#include "hov_message.h"
#include "hov_thread.h"
#include "hov_udp_socket.h"
#include "zorp_log.h"
#include "zorp_publish_worker.h"
#include "zorp_sender.h"

// `started` is true from a successful loop thread start until zorp_stop has joined that thread;
// both zorp_stop and zorp_release key on it.
struct Zorp {
    hov_loop *loop;
    hov_thread loop_thread;
    hov_udp_socket *socket;
    PublishWorker *publisher;
    DiscoveryWorker *discoverer;
    bool started;
};

static void *loop_main(void *arg) {
    loop_run(static_cast<hov_loop *>(arg));
    return nullptr;
}

// The socket's receive callback, on its receiver thread.
static void on_datagram(hov_udp_socket *, int status, const uint8_t *data, size_t len,
                        const char *address, uint16_t port, void *arg) {
    Zorp *zorp = static_cast<Zorp *>(arg);
    if (status != 0) return;
    hov_message *m = message_create();
    if (m == nullptr) return;
    // Datagrams that are not whole messages are dropped.
    if (message_parse(m, data, len) == MESSAGE_COMPLETE) {
        // A search is answered only when it carries a SERVICE-TYPE header, and the answer goes to
        // the datagram's source address and port.
        if (m->kind == MESSAGE_REQUEST && strcmp(m->method, "M-SEARCH") == 0) {
            char type[MESSAGE_FIELD_MAX + 1];
            if (message_get_header(m, "SERVICE-TYPE", type, sizeof(type)) >= 0)
                publish_worker_answer(zorp->publisher, type, address, port);
        } else if ((m->kind == MESSAGE_REQUEST && strcmp(m->method, "NOTIFY") == 0) ||
                   (m->kind == MESSAGE_RESPONSE && m->status == 200)) {
            discovery_worker_handle(zorp->discoverer, m, address);
        }
    }
    message_release(m);
}

Zorp *zorp_create() {
    // calloc leaves every pointer null and `started` false. Once one step fails, the null checks
    // skip the later steps, and zorp_release sees null for what was never made.
    Zorp *zorp = static_cast<Zorp *>(calloc(1, sizeof(Zorp)));
    if (zorp == nullptr) return nullptr;
    zorp->loop = loop_create();
    if (zorp->loop != nullptr) zorp->socket = udp_socket_create(zorp->loop);
    if (zorp->socket != nullptr) {
        zorp->publisher = publish_worker_create(zorp->loop, zorp->socket);
        zorp->discoverer = discovery_worker_create(zorp->loop, zorp->socket);
    }
    if (zorp->publisher == nullptr || zorp->discoverer == nullptr) {
        zorp_release(zorp);
        return nullptr;
    }
    thread_init(&zorp->loop_thread, loop_main, zorp->loop);
    udp_socket_set_receive_callback(zorp->socket, on_datagram, zorp);
    return zorp;
}

int zorp_start(Zorp *zorp) {
    if (zorp->started) return 0;
    ZORP_LOG("zorp_start");
    if (thread_start(&zorp->loop_thread) != 0) return -1;
    // This is set before the socket threads start so that the zorp_stop below, which does nothing
    // unless started, still joins the running loop thread.
    zorp->started = true;
    if (udp_socket_start(zorp->socket) != 0) {
        zorp_stop(zorp);
        return -1;
    }
    // A failed bind has been reported; the engine still announces.
    if (udp_socket_bind(zorp->socket, ZORP_PORT, true)) udp_socket_read(zorp->socket);
    return 0;
}

int zorp_publish(Zorp *zorp, const ServiceInfo *info) {
    return publish_worker_publish(zorp->publisher, info);
}

int zorp_search(Zorp *zorp, const char *type, zorp_found_fn fn, void *arg) {
    return discovery_worker_start(zorp->discoverer, type, fn, arg);
}

void zorp_stop_search(Zorp *zorp) {
    discovery_worker_stop(zorp->discoverer);
}

void zorp_stop(Zorp *zorp) {
    ZORP_LOG("zorp_stop started=%d", zorp->started ? 1 : 0);
    if (!zorp->started) return;
    // The bye notice is queued before the sender is told to stop; the sender
    // sends what is queued before it ends.
    publish_worker_stop(zorp->publisher);
    udp_socket_stop(zorp->socket);
    loop_stop(zorp->loop);
    thread_join(&zorp->loop_thread);
    zorp->started = false;
}

void zorp_release(Zorp *zorp) {
    if (zorp == nullptr) return;
    if (zorp->started) zorp_stop(zorp);
    // This runs after zorp_stop has joined the loop thread, as udp_socket_release requires. Both
    // workers hold the socket and loop, so they are released before either.
    publish_worker_release(zorp->publisher);
    discovery_worker_release(zorp->discoverer);
    if (zorp->socket != nullptr) udp_socket_release(zorp->socket);
    loop_release(zorp->loop);
    free(zorp);
}
