// Thin wrappers over POSIX threads for the hov network library: a mutex with
// a serial number, a wake-up event that keeps a signal given while nobody
// waits, and a thread record with a state.
//
// The library writes its few diagnostics to standard error, so that it can be
// linked into any program (the daemon and the host tool).
#pragma once

#include <pthread.h>

struct hov_mutex {
    pthread_mutex_t mutex;
    unsigned serial; // from a process-wide counter, for diagnostics
};

// Initialises `m` and gives it the next serial number. Returns 0 or -1.
[[nodiscard]] int mutex_init(hov_mutex *m);
void mutex_destroy(hov_mutex *m);

// Lock and unlock. On failure write "pthread_mutex_lock: %d\n" (or
// "pthread_mutex_unlock: %d\n") with the error number to standard error and
// return -1; 0 on success.
int mutex_lock(hov_mutex *m);
int mutex_unlock(hov_mutex *m);

// A wake-up event: a flag under a mutex and a condition.
struct hov_event {
    pthread_mutex_t mutex;
    pthread_cond_t cond;
    bool flag;
};

// Returns 0 or -1.
[[nodiscard]] int event_init(hov_event *e);
void event_destroy(hov_event *e);
// Sets the flag and wakes one waiter. A signal given while nobody waits is
// kept for the next wait. Any thread.
void event_signal(hov_event *e);
// Blocks until the flag is set, then clears it.
void event_wait(hov_event *e);

enum hov_thread_state {
    HOV_THREAD_CREATED = 0,
    HOV_THREAD_RUNNING = 1,
    HOV_THREAD_STOPPED = 2,
};

struct hov_thread {
    void *(*run)(void *arg);
    void *arg;
    pthread_t handle;
    int state; // hov_thread_state; read and written by the owning thread only
};

// Fills in the record; the thread is not started.
void thread_init(hov_thread *t, void *(*run)(void *), void *arg);
// Starts the thread; does nothing when it runs already. Returns 0, or -1 when
// the system cannot start it (the state stays "created").
[[nodiscard]] int thread_start(hov_thread *t);
// Waits for a running thread to end; the state becomes "stopped" either way.
void thread_join(hov_thread *t);
