/*
 * Wraps pthread mutexes, a flag-and-condition event, and thread start and join. Because of the
 * event's flag, a signal given before anyone waits still wakes the next wait. The udp socket's
 * worker threads rely on this between event_signal calls from other threads and their own
 * event_wait.
 */
#include "hov_thread.h"

#include <stdio.h>

#include <atomic>

static std::atomic<unsigned> next_mutex_serial{1};

int mutex_init(hov_mutex *m) {
    // A serial is used up even when pthread_mutex_init then fails.
    m->serial = next_mutex_serial.fetch_add(1, std::memory_order_relaxed);
    return pthread_mutex_init(&m->mutex, nullptr) == 0 ? 0 : -1;
}

void mutex_destroy(hov_mutex *m) {
    pthread_mutex_destroy(&m->mutex);
}

int mutex_lock(hov_mutex *m) {
    int rc = pthread_mutex_lock(&m->mutex);
    if (rc == 0) return 0;
    fprintf(stderr, "pthread_mutex_lock: %d\n", rc);
    return -1;
}

int mutex_unlock(hov_mutex *m) {
    int rc = pthread_mutex_unlock(&m->mutex);
    if (rc == 0) return 0;
    fprintf(stderr, "pthread_mutex_unlock: %d\n", rc);
    return -1;
}

int event_init(hov_event *e) {
    e->flag = false;
    if (pthread_mutex_init(&e->mutex, nullptr) != 0) return -1;
    pthread_condattr_t attr;
    pthread_condattr_init(&attr);
    // The condition uses the monotonic clock; event_wait itself waits without a time-out.
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    int rc = pthread_cond_init(&e->cond, &attr);
    pthread_condattr_destroy(&attr);
    if (rc != 0) {
        pthread_mutex_destroy(&e->mutex);
        return -1;
    }
    return 0;
}

void event_destroy(hov_event *e) {
    pthread_cond_destroy(&e->cond);
    pthread_mutex_destroy(&e->mutex);
}

void event_signal(hov_event *e) {
    pthread_mutex_lock(&e->mutex);
    e->flag = true;
    pthread_cond_signal(&e->cond);
    pthread_mutex_unlock(&e->mutex);
}

void event_wait(hov_event *e) {
    pthread_mutex_lock(&e->mutex);
    // The flag is re-checked after spurious wake-ups; clearing it afterwards merges several
    // signals given before one wait into a single wake-up.
    while (!e->flag)
        pthread_cond_wait(&e->cond, &e->mutex);
    e->flag = false;
    pthread_mutex_unlock(&e->mutex);
}

void thread_init(hov_thread *t, void *(*run)(void *), void *arg) {
    t->run = run;
    t->arg = arg;
    t->state = HOV_THREAD_CREATED;
}

int thread_start(hov_thread *t) {
    // Only a running thread is skipped; a stopped one can be started again as a new pthread.
    if (t->state == HOV_THREAD_RUNNING) return 0;
    if (pthread_create(&t->handle, nullptr, t->run, t->arg) != 0) return -1;
    t->state = HOV_THREAD_RUNNING;
    return 0;
}

void thread_join(hov_thread *t) {
    // Only a running thread is joined, so pthread_join never gets a handle that pthread_create did
    // not set.
    if (t->state == HOV_THREAD_RUNNING) pthread_join(t->handle, nullptr);
    t->state = HOV_THREAD_STOPPED;
}
