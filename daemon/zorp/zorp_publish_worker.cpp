/*
 * Announces at most one published record. Publish stores a copy and arms a repeating loop timer.
 * The timer action and search answers each take their own reference to the record under the mutex.
 * Stop takes the record and timer out under the mutex, then removes the timer, sends the bye
 * notice and drops the record.
 */
#include "zorp_publish_worker.h"

#include <stdlib.h>
#include <string.h>

#include <atomic>

#include "hov_thread.h"
#include "zorp_log.h"
#include "zorp_sender.h"

struct PublishWorker {
    hov_loop *loop;
    hov_udp_socket *socket;
    hov_mutex lock;         // guards the two fields below
    ServiceInfo *published; // the copy being announced, or null
    hov_timer *timer;       // its repeating timer, or null
};

// This one value is shared by every worker in the process and is read once per publish, so a
// change affects only later publishes.
static std::atomic<uint32_t> interval_override_ms{0};

void publish_worker_set_interval_ms(uint32_t interval_ms) {
    interval_override_ms = interval_ms;
}

PublishWorker *publish_worker_create(hov_loop *loop, hov_udp_socket *socket) {
    PublishWorker *worker = static_cast<PublishWorker *>(calloc(1, sizeof(PublishWorker)));
    if (worker == nullptr) return nullptr;
    if (mutex_init(&worker->lock) != 0) {
        free(worker);
        return nullptr;
    }
    worker->loop = loop;
    worker->socket = socket;
    return worker;
}

void publish_worker_release(PublishWorker *worker) {
    if (worker == nullptr) return;
    publish_worker_stop(worker);
    mutex_destroy(&worker->lock);
    free(worker);
}

// The published record with a reference for the caller, or null.
static ServiceInfo *published_ref(PublishWorker *worker) {
    mutex_lock(&worker->lock);
    ServiceInfo *info = worker->published;
    if (info != nullptr) service_info_ref(info);
    mutex_unlock(&worker->lock);
    return info;
}

// Timer action, on the loop thread: one alive notice to every target.
static int announce_again(void *arg) {
    PublishWorker *worker = static_cast<PublishWorker *>(arg);
    ServiceInfo *info = published_ref(worker);
    if (info == nullptr) return 0;
    send_notify_online(worker->socket, info);
    service_info_release(info);
    return 1;
}

int publish_worker_publish(PublishWorker *worker, const ServiceInfo *info) {
    ServiceInfo *copy = service_info_copy(info);
    if (copy == nullptr) return 0;
    uint32_t interval = interval_override_ms;
    // Seconds are converted to milliseconds, so an interval of 30 gives a 30000 ms timer.
    if (interval == 0) interval = (uint32_t)service_info_interval(copy) * 1000;
    hov_timer *timer = hov_timer_create(interval, announce_again, worker);
    if (timer == nullptr) {
        service_info_release(copy);
        return 0;
    }
    mutex_lock(&worker->lock);
    if (worker->published != nullptr) {
        mutex_unlock(&worker->lock);
        hov_timer_release(timer);
        service_info_release(copy);
        return 0;
    }
    worker->published = copy;
    worker->timer = timer;
    mutex_unlock(&worker->lock);
    // The first alive notice goes out only once the timer is in the loop; if adding it fails,
    // publish_worker_stop withdraws the record again.
    if (loop_add_timer(worker->loop, timer) != 0) {
        publish_worker_stop(worker);
        return 0;
    }
    send_notify_online(worker->socket, copy);
    return 1;
}

void publish_worker_stop(PublishWorker *worker) {
    mutex_lock(&worker->lock);
    ServiceInfo *info = worker->published;
    hov_timer *timer = worker->timer;
    worker->published = nullptr;
    worker->timer = nullptr;
    mutex_unlock(&worker->lock);
    // Nothing was published, so a repeated stop sends no second bye.
    if (info == nullptr) return;
    ZORP_LOG("publish_worker_stop");
    loop_remove_timer(worker->loop, hov_timer_id(timer));
    hov_timer_release(timer);
    send_notify_offline(worker->socket, info);
    service_info_release(info);
}

int publish_worker_answer(PublishWorker *worker, const char *type, const char *address,
                          uint16_t port) {
    ServiceInfo *info = published_ref(worker);
    if (info == nullptr) return 0;
    int answered = 0;
    // The types must match exactly, and 1 is returned only when the answer send reports 0.
    if (strcmp(info->type, type) == 0)
        answered = send_search_answer_to(worker->socket, info, address, port) == 0;
    service_info_release(info);
    return answered;
}
