/*
 * Runs a single-threaded poll loop over registered channels and timers, and is woken from other
 * threads by datagrams sent to its own loopback UDP control socket. Each pass of loop_run first
 * runs the due timers, which also yields the poll time-out. It then builds the descriptor table
 * from the channels' read and write wishes, polls, and calls each ready channel's handlers. Other
 * threads add or remove channels and timers under the two loop mutexes, and adding calls
 * loop_reselect so the current wait ends and the next pass sees the change. loop_stop sends the
 * command that clears running. Timers are reference-counted, so a timer can be removed while its
 * action runs.
 */
#include "hov_loop.h"

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "hov_array_list.h"
#include "hov_thread.h"
#include "hov_udp_socket.h"

static const char STOP_COMMAND[] = "hov#rpc#cmd#stop";
static const char RESELECT_COMMAND[] = "hov#rpc#cmd#reselect";

// refs counts the creator's reference, plus one per list entry and one per action run in progress.
// The last hov_timer_release frees the timer.
struct hov_timer {
    std::atomic<int> refs;
    unsigned id;
    uint32_t interval_ms;
    uint64_t due_ms; // under the loop's timer lock
    hov_timer_action action;
    void *arg;
};

struct hov_loop {
    hov_mutex channel_lock; // held while the channel list is searched and changed
    array_list *channels;   // hov_channel *, not owned
    hov_mutex timer_lock;   // held while timers are searched, changed and their due times read
    array_list *timers;     // hov_timer *, one reference each
    std::atomic<bool> running;
    std::atomic<bool> wake_pending; // a reselect datagram is on its way
    hov_udp_socket *control;        // null when it could not be made
    uint16_t control_port;          // 0 when the control socket is not bound
    pollfd *pfds;                   // loop thread only: the current wait's descriptors
    hov_channel **ready;            // and the channel of each
    int pfd_capacity;
};

// Ids start at 1 and are shared by every loop, so loop_remove_timer and loop_reset_timer can name
// a timer by id alone.
static std::atomic<unsigned> next_timer_id{1};
// SIGPIPE is ignored once per process, so a write to a closed peer returns an error instead of
// ending the process.
static pthread_once_t ignore_sigpipe_once = PTHREAD_ONCE_INIT;

uint64_t hov_now_ms() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // Uses the monotonic clock, so due times do not move when the wall clock is changed.
    return (uint64_t)ts.tv_sec * 1000 + (uint64_t)ts.tv_nsec / 1000000;
}

hov_timer *hov_timer_create(uint32_t interval_ms, hov_timer_action action, void *arg) {
    hov_timer *timer = static_cast<hov_timer *>(calloc(1, sizeof(hov_timer)));
    if (timer == nullptr) return nullptr;
    timer->refs = 1;
    timer->id = next_timer_id.fetch_add(1);
    timer->interval_ms = interval_ms;
    timer->action = action;
    timer->arg = arg;
    return timer;
}

unsigned hov_timer_id(const hov_timer *timer) {
    return timer->id;
}

void hov_timer_release(hov_timer *timer) {
    // fetch_sub returns the count from before the decrement, so only the call that takes it from 1
    // to 0 frees the timer.
    if (timer != nullptr && timer->refs.fetch_sub(1) == 1) free(timer);
}

static void release_timer_item(void *item) {
    hov_timer_release(static_cast<hov_timer *>(item));
}

static void ignore_sigpipe() {
    signal(SIGPIPE, SIG_IGN);
}

// The control socket's receive callback, on the loop thread. Any control
// datagram has woken the wait already; only "stop" needs more.
static void control_received(hov_udp_socket *, int status, const uint8_t *data, size_t len,
                             const char *address, uint16_t port, void *arg) {
    hov_loop *loop = static_cast<hov_loop *>(arg);
    if (status != 0) return;
    // Anyone on the machine can send to a loopback port; only the loop's own
    // datagrams command it.
    if (port != loop->control_port || strcmp(address, "127.0.0.1") != 0) return;
    // The length is checked first, so memcmp never reads past the datagram.
    if (len == sizeof(STOP_COMMAND) - 1 && memcmp(data, STOP_COMMAND, len) == 0)
        loop->running = false;
}

hov_loop *loop_create() {
    pthread_once(&ignore_sigpipe_once, ignore_sigpipe);
    hov_loop *loop = static_cast<hov_loop *>(calloc(1, sizeof(hov_loop)));
    if (loop == nullptr) return nullptr;
    loop->channels = array_list_create();
    loop->timers = array_list_create();
    // locks is true only when both mutexes were made. When the second init fails, the first mutex
    // is destroyed so the cleanup below touches neither.
    bool locks = mutex_init(&loop->channel_lock) == 0;
    if (locks && mutex_init(&loop->timer_lock) != 0) {
        mutex_destroy(&loop->channel_lock);
        locks = false;
    }
    if (loop->channels == nullptr || loop->timers == nullptr || !locks) {
        if (locks) {
            mutex_destroy(&loop->channel_lock);
            mutex_destroy(&loop->timer_lock);
        }
        array_list_destroy(loop->channels, nullptr);
        array_list_destroy(loop->timers, nullptr);
        free(loop);
        return nullptr;
    }
    loop->control = udp_socket_create(loop);
    // Port 0 lets the system choose a free port. Without a control socket the loop still runs, but
    // stop and reselect do nothing, because send_control returns at port 0.
    if (loop->control != nullptr && udp_socket_bind(loop->control, 0, false)) {
        loop->control_port = udp_socket_port(loop->control);
        udp_socket_set_receive_callback(loop->control, control_received, loop);
    } else {
        if (loop->control != nullptr) udp_socket_release(loop->control);
        loop->control = nullptr;
        printf("hov_udp_socket_prepare_read failed!\n");
        fflush(stdout);
    }
    return loop;
}

void loop_release(hov_loop *loop) {
    if (loop == nullptr) return;
    if (loop->control != nullptr) udp_socket_release(loop->control);
    // Drops the reference each list entry holds. A timer the caller still references is not freed.
    array_list_destroy(loop->timers, release_timer_item);
    array_list_destroy(loop->channels, nullptr);
    mutex_destroy(&loop->channel_lock);
    mutex_destroy(&loop->timer_lock);
    free(loop->pfds);
    free(loop->ready);
    free(loop);
}

uint16_t loop_control_port(hov_loop *loop) {
    return loop->control_port;
}

static void send_control(hov_loop *loop, const char *command) {
    if (loop->control_port == 0) return;
    (void)udp_socket_send_now(loop->control, "127.0.0.1", loop->control_port, command,
                              strlen(command));
}

void loop_stop(hov_loop *loop) {
    send_control(loop, STOP_COMMAND);
}

void loop_reselect(hov_loop *loop) {
    // exchange returns the previous flag, so between two waits only the first reselect sends a
    // datagram. loop_run clears the flag before it builds the next wait.
    if (loop->wake_pending.exchange(true)) return;
    send_control(loop, RESELECT_COMMAND);
}

static int channel_has_fd(void *item, void *fd) {
    return static_cast<hov_channel *>(item)->fd == *static_cast<int *>(fd);
}

static int channel_is(void *item, void *channel) {
    return item == channel;
}

int loop_add_channel(hov_loop *loop, int kind, hov_channel *channel) {
    channel->kind = kind;
    mutex_lock(&loop->channel_lock);
    int rc = 0;
    // A channel whose fd is already registered is not added. rc stays 0 and the loop is still
    // woken.
    if (array_list_find(loop->channels, channel_has_fd, &channel->fd) < 0)
        rc = array_list_append(loop->channels, channel);
    mutex_unlock(&loop->channel_lock);
    if (rc == 0) loop_reselect(loop);
    return rc;
}

// Does not wake the loop. A channel in the current wait is skipped by loop_run's still_registered
// check.
void loop_remove_channel(hov_loop *loop, hov_channel *channel) {
    mutex_lock(&loop->channel_lock);
    int index = array_list_find(loop->channels, channel_is, channel);
    if (index >= 0) array_list_remove_at(loop->channels, index);
    mutex_unlock(&loop->channel_lock);
}

int loop_add_timer(hov_loop *loop, hov_timer *timer) {
    mutex_lock(&loop->timer_lock);
    // The first due time counts from the moment of adding: with interval 500 added at 10000, the
    // timer is first due at 10500.
    timer->due_ms = hov_now_ms() + timer->interval_ms;
    // The list's reference is taken before the append and handed back if the append fails, so the
    // caller's own reference is never the one dropped.
    timer->refs.fetch_add(1);
    int rc = array_list_append(loop->timers, timer);
    if (rc != 0) timer->refs.fetch_sub(1);
    mutex_unlock(&loop->timer_lock);
    if (rc == 0) loop_reselect(loop);
    return rc;
}

static int timer_has_id(void *item, void *id) {
    return static_cast<hov_timer *>(item)->id == *static_cast<unsigned *>(id);
}

void loop_remove_timer(hov_loop *loop, unsigned id) {
    mutex_lock(&loop->timer_lock);
    int index = array_list_find(loop->timers, timer_has_id, &id);
    hov_timer *timer =
        index >= 0 ? static_cast<hov_timer *>(array_list_remove_at(loop->timers, index)) : nullptr;
    mutex_unlock(&loop->timer_lock);
    // Released after the lock is dropped. A run_timers batch holds its own reference, so the timer
    // stays valid until its action returns.
    hov_timer_release(timer);
}

void loop_reset_timer(hov_loop *loop, unsigned id, uint32_t interval_ms) {
    mutex_lock(&loop->timer_lock);
    int index = array_list_find(loop->timers, timer_has_id, &id);
    if (index >= 0) {
        hov_timer *timer = static_cast<hov_timer *>(array_list_get(loop->timers, index));
        timer->interval_ms = interval_ms;
        timer->due_ms = hov_now_ms() + interval_ms;
    }
    mutex_unlock(&loop->timer_lock);
    // Wakes the loop every time, so the next wait's time-out is computed from the new due time.
    loop_reselect(loop);
}

// Runs every due timer (each is due again one interval from now; one whose
// action answers 0 is removed), then returns the poll time-out in ms until
// the earliest remaining timer, or -1 without timers.
static int run_timers(hov_loop *loop) {
    // At most 16 due timers are taken per scan. A full batch means more may be due, so the scan is
    // repeated with a fresh now.
    enum { BATCH = 16 };
    for (;;) {
        hov_timer *due[BATCH];
        int n = 0;
        uint64_t now = hov_now_ms();
        mutex_lock(&loop->timer_lock);
        int count = array_list_count(loop->timers);
        for (int i = 0; i < count && n < BATCH; i++) {
            hov_timer *timer = static_cast<hov_timer *>(array_list_get(loop->timers, i));
            if (timer->due_ms > now) continue;
            // The due time is moved forward before the action runs, so a rescan after a full batch
            // does not take this timer again while it is still in the future.
            timer->due_ms = now + timer->interval_ms;
            timer->refs.fetch_add(1);
            due[n++] = timer;
        }
        mutex_unlock(&loop->timer_lock);
        // Actions run without the lock: they may add and remove timers.
        for (int i = 0; i < n; i++) {
            // Removal looks the timer up by id, so it does nothing when the action has already
            // removed it.
            if (due[i]->action(due[i]->arg) == 0) loop_remove_timer(loop, due[i]->id);
            hov_timer_release(due[i]);
        }
        if (n < BATCH) break;
    }

    uint64_t now = hov_now_ms();
    int64_t timeout = -1;
    mutex_lock(&loop->timer_lock);
    int count = array_list_count(loop->timers);
    for (int i = 0; i < count; i++) {
        hov_timer *timer = static_cast<hov_timer *>(array_list_get(loop->timers, i));
        // An overdue timer gives 0, so poll returns at once.
        int64_t left = timer->due_ms > now ? (int64_t)(timer->due_ms - now) : 0;
        if (timeout < 0 || left < timeout) timeout = left;
    }
    mutex_unlock(&loop->timer_lock);
    // The wait is capped at 24 hours so the 64-bit value fits poll's int time-out. A result of -1
    // passes through unchanged and makes poll wait without limit.
    return timeout > 24 * 3600 * 1000 ? 24 * 3600 * 1000 : (int)timeout;
}

// Fills the loop's descriptor table from the channels' wishes. Returns the
// number of entries, or -1 when the table cannot grow.
static int build_wait(hov_loop *loop) {
    mutex_lock(&loop->channel_lock);
    int count = array_list_count(loop->channels);
    // The tables only grow, up to the channel count, and have room for every channel even though
    // channels without wishes are skipped.
    if (count > loop->pfd_capacity) {
        pollfd *pfds = static_cast<pollfd *>(realloc(loop->pfds, sizeof(pollfd) * count));
        // Each realloc that succeeds is stored even when the other fails, so no block is lost.
        // pfd_capacity keeps its old value, so the next pass tries again.
        if (pfds != nullptr) loop->pfds = pfds;
        hov_channel **ready =
            static_cast<hov_channel **>(realloc(loop->ready, sizeof(hov_channel *) * count));
        if (ready != nullptr) loop->ready = ready;
        if (pfds == nullptr || ready == nullptr) {
            mutex_unlock(&loop->channel_lock);
            return -1;
        }
        loop->pfd_capacity = count;
    }
    int n = 0;
    for (int i = 0; i < count; i++) {
        hov_channel *channel = static_cast<hov_channel *>(array_list_get(loop->channels, i));
        short events =
            (short)((channel->wants_read ? POLLIN : 0) | (channel->wants_write ? POLLOUT : 0));
        // A channel with neither wish is left out of the wait and is not handled in this pass.
        if (events == 0) continue;
        loop->pfds[n] = {channel->fd, events, 0};
        loop->ready[n] = channel;
        n++;
    }
    mutex_unlock(&loop->channel_lock);
    return n;
}

static bool still_registered(hov_loop *loop, hov_channel *channel) {
    mutex_lock(&loop->channel_lock);
    bool found = array_list_find(loop->channels, channel_is, channel) >= 0;
    mutex_unlock(&loop->channel_lock);
    return found;
}

void loop_run(hov_loop *loop) {
    // Starts receiving on the control socket before the first wait, so control datagrams can end a
    // wait.
    if (loop->control != nullptr) udp_socket_read(loop->control);
    loop->running = true;
    while (loop->running) {
        // Cleared before the wait is built: a reselect from now on sends a
        // datagram that ends the coming wait.
        loop->wake_pending = false;
        int timeout = run_timers(loop);
        int n = build_wait(loop);
        // A table that cannot grow ends the loop, and so does any poll error other than EINTR.
        if (n < 0) break;
        int ready = poll(loop->pfds, (nfds_t)n, timeout);
        if (ready < 0) {
            if (errno == EINTR) continue;
            break;
        }
        // ready counts the entries that have events, so the scan stops after the last of them.
        for (int i = 0; i < n && ready > 0; i++) {
            short revents = loop->pfds[i].revents;
            if (revents == 0) continue;
            ready--;
            hov_channel *channel = loop->ready[i];
            // A handler may have removed a channel of this wait.
            if (!still_registered(loop, channel)) continue;
            // Errors and hang-ups are passed to on_read. on_write runs only if the channel is
            // still registered after on_read.
            if (revents & (POLLIN | POLLERR | POLLHUP)) channel->on_read(channel);
            if ((revents & POLLOUT) && still_registered(loop, channel)) channel->on_write(channel);
        }
    }
    // running is also left false when the loop ended on an error.
    loop->running = false;
}
