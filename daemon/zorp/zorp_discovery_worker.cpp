/*
 * Keeps the services found by one active search, one record per sender address. Notices and
 * answers reach discovery_worker_handle on the receiver thread, and check_lifetimes runs on the
 * loop thread every 1000 ms. Both work under the worker's mutex, touch records only while
 * `searching` is set, and call the user callback with that mutex held. Start arms the timer and
 * sends the first searches; stop clears the state under the lock, then removes the timer and
 * releases records outside it.
 */
#include "zorp_discovery_worker.h"

#include <stdlib.h>
#include <string.h>

#include "hov_array_list.h"
#include "hov_thread.h"
#include "zorp_log.h"
#include "zorp_sender.h"

enum {
    RESEARCH_INTERVAL_MS = 1000,
    RESEARCH_TRIES = 3,
    FOUND_MAX = 256, // found services kept at once; more are not reported
};

struct DiscoveryWorker {
    hov_loop *loop;
    hov_udp_socket *socket;
    hov_mutex lock;    // guards every field below and the records in `found`
    array_list *found; // ServiceInfo *, one reference each
    char type[SERVICE_TYPE_MAX + 1];
    bool searching;
    hov_timer *timer;
    zorp_found_fn fn;
    void *arg;
};

DiscoveryWorker *discovery_worker_create(hov_loop *loop, hov_udp_socket *socket) {
    DiscoveryWorker *worker = static_cast<DiscoveryWorker *>(calloc(1, sizeof(DiscoveryWorker)));
    if (worker == nullptr) return nullptr;
    worker->found = array_list_create();
    if (worker->found == nullptr || mutex_init(&worker->lock) != 0) {
        array_list_destroy(worker->found, nullptr);
        free(worker);
        return nullptr;
    }
    worker->loop = loop;
    worker->socket = socket;
    return worker;
}

void discovery_worker_release(DiscoveryWorker *worker) {
    if (worker == nullptr) return;
    discovery_worker_stop(worker);
    // No releaser is needed here: discovery_worker_stop has just emptied or replaced the list, and
    // records are added only while a search is active.
    array_list_destroy(worker->found, nullptr);
    mutex_destroy(&worker->lock);
    free(worker);
}

static void release_found(void *item) {
    service_info_release(static_cast<ServiceInfo *>(item));
}

// This is the match for array_list_find. read_service names each record after its sender's
// address, so this finds one sender's record.
static int found_at(void *item, void *address) {
    return strcmp(static_cast<ServiceInfo *>(item)->name, static_cast<const char *>(address)) == 0;
}

// Timer action, on the loop thread: searches again for services whose
// lifetime ran out and drops those that did not answer.
static int check_lifetimes(void *arg) {
    DiscoveryWorker *worker = static_cast<DiscoveryWorker *>(arg);
    uint64_t now = hov_now_ms();
    mutex_lock(&worker->lock);
    if (!worker->searching) {
        mutex_unlock(&worker->lock);
        return 0;
    }
    // The index advances only past a kept record; after a removal, the next record has moved into
    // slot i.
    for (int i = 0; i < array_list_count(worker->found);) {
        ServiceInfo *info = static_cast<ServiceInfo *>(array_list_get(worker->found, i));
        // A record expires once now reaches last_seen_ms + lifetime_ms. For example, with
        // last_seen_ms 10000 and lifetime_ms 5000, it is kept until 15000.
        if (now < info->last_seen_ms + info->lifetime_ms) {
            i++;
            continue;
        }
        // Each expired tick sends one search straight to the service's own address. After three
        // unanswered searches, one per tick, the fourth expired tick drops the record. An answer
        // resets both counters in discovery_worker_handle.
        if (info->searches_sent < RESEARCH_TRIES) {
            info->searches_sent++;
            (void)send_msearch_to(worker->socket, worker->type, info->name, ZORP_PORT);
            i++;
            continue;
        }
        array_list_remove_at(worker->found, i);
        if (worker->fn != nullptr) worker->fn(ZORP_SERVICE_GONE, info, worker->arg);
        service_info_release(info);
    }
    mutex_unlock(&worker->lock);
    return 1;
}

int discovery_worker_start(DiscoveryWorker *worker, const char *type, zorp_found_fn fn, void *arg) {
    // The length is checked first so that the strcpy below fits `type` with its terminator.
    if (strlen(type) > SERVICE_TYPE_MAX) return -1;
    hov_timer *timer = hov_timer_create(RESEARCH_INTERVAL_MS, check_lifetimes, worker);
    if (timer == nullptr) return -1;
    mutex_lock(&worker->lock);
    if (worker->searching) {
        mutex_unlock(&worker->lock);
        hov_timer_release(timer);
        return -1;
    }
    strcpy(worker->type, type);
    worker->fn = fn;
    worker->arg = arg;
    worker->searching = true;
    worker->timer = timer;
    mutex_unlock(&worker->lock);
    if (loop_add_timer(worker->loop, timer) != 0) {
        discovery_worker_stop(worker);
        return -1;
    }
    char targets[ZORP_TARGETS_MAX][ZORP_ADDRESS_MAX + 1];
    int count = zorp_announcement_targets(targets);
    // The send results are ignored; once the timer is armed, this returns 0 whatever the sends
    // did.
    for (int i = 0; i < count; i++)
        (void)send_msearch_to(worker->socket, type, targets[i], ZORP_PORT);
    return 0;
}

void discovery_worker_stop(DiscoveryWorker *worker) {
    mutex_lock(&worker->lock);
    bool was = worker->searching;
    hov_timer *timer = worker->timer;
    worker->searching = false;
    worker->timer = nullptr;
    array_list *found = worker->found;
    // A new empty list is swapped in so that the old one can be emptied after unlocking. If it
    // cannot be allocated, the records are removed one by one and the emptied list stays in place.
    // Services dropped here are not reported gone.
    array_list *fresh = was ? array_list_create() : nullptr;
    if (fresh != nullptr) worker->found = fresh;
    mutex_unlock(&worker->lock);
    // Nothing was active, so the list and timer are left untouched, and a repeated stop does
    // nothing.
    if (!was) return;
    ZORP_LOG("discovery_worker_stop");
    if (timer != nullptr) {
        loop_remove_timer(worker->loop, hov_timer_id(timer));
        hov_timer_release(timer);
    }
    if (fresh != nullptr) {
        array_list_destroy(found, release_found);
    } else {
        while (void *item = array_list_remove_first(found))
            release_found(item);
    }
}

int discovery_worker_found_count(DiscoveryWorker *worker) {
    mutex_lock(&worker->lock);
    int count = array_list_count(worker->found);
    mutex_unlock(&worker->lock);
    return count;
}

// Fills `info` from a notice or answer. Returns false when a field is
// missing or does not fit.
static bool read_service(hov_message *m, const char *address, ServiceInfo *info) {
    char value[MESSAGE_FIELD_MAX + 1];
    if (message_get_header(m, "SERVICE-TYPE", value, sizeof(value)) < 0 ||
        service_info_set_type(info, value) != 0)
        return false;
    // Version, port and MX are optional, and an absent header leaves that field as it was. Fields
    // are written as they are read, so a refreshed record can be left partly updated when a later
    // field fails.
    if (message_get_header(m, "SERVICE-VER", value, sizeof(value)) >= 0 &&
        service_info_set_version(info, value) != 0)
        return false;
    if (message_get_header(m, "SERVICE-PORT", value, sizeof(value)) >= 0)
        info->port = (uint16_t)atoi(value);
    if (message_get_header(m, "MX", value, sizeof(value)) >= 0) info->timeout = atoi(value);
    if (m->body_length > SERVICE_TEXT_MAX) return false;
    memcpy(info->text, m->body, m->body_length);
    info->text[m->body_length] = 0;
    return service_info_set_name(info, address) == 0;
}

void discovery_worker_handle(DiscoveryWorker *worker, hov_message *m, const char *address) {
    char man[MESSAGE_FIELD_MAX + 1], type[MESSAGE_FIELD_MAX + 1], nts[MESSAGE_FIELD_MAX + 1];
    if (message_get_header(m, "MAN", man, sizeof(man)) < 0 || strcmp(man, ZORP_MAN) != 0) return;
    if (message_get_header(m, "SERVICE-TYPE", type, sizeof(type)) < 0) return;
    // A bye needs a request whose NTS is bye. Any response counts as alive, as does a notice whose
    // NTS is alive; a message that is neither is ignored.
    bool bye = m->kind == MESSAGE_REQUEST && message_get_header(m, "NTS", nts, sizeof(nts)) >= 0 &&
               strcmp(nts, ZORP_NTS_BYE) == 0;
    bool alive =
        m->kind == MESSAGE_RESPONSE ||
        (message_get_header(m, "NTS", nts, sizeof(nts)) >= 0 && strcmp(nts, ZORP_NTS_ALIVE) == 0);
    if (!bye && !alive) return;

    mutex_lock(&worker->lock);
    if (!worker->searching || strcmp(type, worker->type) != 0) {
        mutex_unlock(&worker->lock);
        return;
    }
    int index = array_list_find(worker->found, found_at, const_cast<char *>(address));
    if (bye) {
        if (index >= 0) {
            ServiceInfo *info =
                static_cast<ServiceInfo *>(array_list_remove_at(worker->found, index));
            if (worker->fn != nullptr) worker->fn(ZORP_SERVICE_GONE, info, worker->arg);
            service_info_release(info);
        }
        mutex_unlock(&worker->lock);
        return;
    }
    ServiceInfo *info =
        index >= 0 ? static_cast<ServiceInfo *>(array_list_get(worker->found, index)) : nullptr;
    bool fresh = info == nullptr;
    if (fresh) {
        // Only new senders are capped: at 256 records a new one is dropped, while known ones still
        // refresh.
        if (array_list_count(worker->found) >= FOUND_MAX) {
            mutex_unlock(&worker->lock);
            return;
        }
        info = service_info_create();
    }
    if (info != nullptr && read_service(m, address, info)) {
        // These are reset on every accepted notice or answer, which restarts both the lifetime and
        // check_lifetimes' three searches. FOUND is reported for refreshes as well as new records.
        info->last_seen_ms = hov_now_ms();
        info->searches_sent = 0;
        if (fresh && array_list_append(worker->found, info) != 0) {
            service_info_release(info);
            info = nullptr;
        }
        if (info != nullptr && worker->fn != nullptr)
            worker->fn(ZORP_SERVICE_FOUND, info, worker->arg);
    } else if (fresh) {
        service_info_release(info);
    }
    mutex_unlock(&worker->lock);
}
