#include "fdevent.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include "wex_utils.h"
#include "zoro_log.h"

// How the loop waits
// ------------------
// The wait is poll(2) over a pollfd array that is kept up to date as records
// change, instead of being rebuilt before every wait: the array holds one
// entry per record with a non-empty interest mask, each descriptor knows its
// entry's index, and an entry leaves by swapping the last entry into its
// place. An interest change or an unregistration is therefore O(1) and costs
// no system call, which matters because stream sockets flip their interest on
// almost every packet for flow control. A wait costs the kernel's scan of the
// array plus one pass over the results, and the ready records are then sorted
// by descriptor so that they are queued in ascending order.
//
// epoll makes a wait over many idle descriptors far cheaper (bench_fdevent,
// 3000 watched and 10 ready: about 40 us per delivered event with poll, under
// 1 us with epoll; with 10 watched both cost the same), but it cannot give
// this loop's guarantees: a descriptor closed behind the loop's back (for
// example by a thread that reaps a command's child and closes its stream's
// descriptor) silently leaves an epoll set, so its owner would never hear of it again,
// where poll reports POLLNVAL and the owner is handed EV_READ and sees the
// error on its next read; a registration that outlives its descriptor number
// can report a dead file's events under a reused number; regular files and
// some devices are refused outright; and every interest change becomes an
// epoll_ctl call. The daemon watches a few tens of descriptors, where poll is
// as fast as epoll, and the loop's own work per event is small next to the
// wait (bench_fdevent: within a few percent of a bare poll loop at 10 and at
// 3000 descriptors).
//
// Results are translated to what select would have reported for the same
// interest: readable on POLLIN, POLLHUP or POLLERR; writable on POLLOUT or
// POLLERR; exceptional on POLLPRI. poll always reports POLLHUP and POLLERR,
// even for an entry that asked for neither; if such a result maps to no
// wanted bit (a hang-up on a write-only registration, say), select would have
// kept sleeping, so the entry is muted (its pollfd descriptor set negative)
// until the record's interest changes, instead of waking every wait.

int subproc_notify_fd = -1;

namespace {

struct ready_event {
    int fd;
    unsigned bits;
};

} // namespace

// Descriptor table, indexed by descriptor number, and the arrays that grow
// with it. fd_table_max is their common capacity.
static fdevent **fd_table;
static int *fd_poll_index; // entry in poll_fds, or -1 when the descriptor is not waited on
static int fd_table_max;
// One more than the highest descriptor with a table entry.
static int fd_bound;

// The wait array and, parallel to it, the record of each entry.
static pollfd *poll_fds;
static fdevent **poll_fdes;
static int poll_count;

// Scratch for one wait: ready descriptors found by poll, then dead ones.
// Twice the table capacity, so both lists always fit.
static ready_event *ready_list;

// Pending FIFO: a circular doubly linked list through this sentinel.
static constinit fdevent list_pending = {.next = &list_pending,
                                         .prev = &list_pending,
                                         .fd = -1,
                                         .eof_forced = 0,
                                         .state = 0,
                                         .events = 0,
                                         .handler = nullptr,
                                         .context = nullptr};

// The watched end of the notification channel.
static fdevent *subproc_fde;

static void fifo_append(fdevent *fde) {
    fde->next = &list_pending;
    fde->prev = list_pending.prev;
    list_pending.prev->next = fde;
    list_pending.prev = fde;
}

static void fifo_unlink(fdevent *fde) {
    if (fde->next == nullptr) {
        return;
    }
    fde->prev->next = fde->next;
    fde->next->prev = fde->prev;
    fde->next = nullptr;
    fde->prev = nullptr;
}

static short poll_events_for(unsigned interest) {
    short events = 0;
    if (interest & EV_READ) {
        events |= POLLIN | POLLRDNORM | POLLRDBAND;
    }
    if (interest & EV_WRITE) {
        events |= POLLOUT | POLLWRNORM | POLLWRBAND;
    }
    if (interest & EV_ERROR) {
        events |= POLLPRI;
    }
    return events;
}

// The bits select would report for `revents`, limited to `interest`.
static unsigned event_bits_for(short revents, unsigned interest) {
    unsigned bits = 0;
    if ((interest & EV_READ) &&
        (revents & (POLLIN | POLLRDNORM | POLLRDBAND | POLLHUP | POLLERR))) {
        bits |= EV_READ;
    }
    if ((interest & EV_WRITE) && (revents & (POLLOUT | POLLWRNORM | POLLWRBAND | POLLERR))) {
        bits |= EV_WRITE;
    }
    if ((interest & EV_ERROR) && (revents & POLLPRI)) {
        bits |= EV_ERROR;
    }
    return bits;
}

static void poll_insert(fdevent *fde, unsigned interest) {
    int index = poll_count++;
    poll_fds[index].fd = fde->fd;
    poll_fds[index].events = poll_events_for(interest);
    poll_fds[index].revents = 0;
    poll_fdes[index] = fde;
    fd_poll_index[fde->fd] = index;
}

static void poll_remove(int fd) {
    int index = fd_poll_index[fd];
    int last = --poll_count;
    if (index != last) {
        poll_fds[index] = poll_fds[last];
        poll_fdes[index] = poll_fdes[last];
        fd_poll_index[poll_fdes[index]->fd] = index;
    }
    fd_poll_index[fd] = -1;
}

template <typename T> static void grow_array(T **array, int count) {
    void *grown = realloc(*array, sizeof(T) * (size_t)count);
    if (grown == nullptr) {
        LOG_FATAL("could not expand fd_table to %d entries", count);
    }
    *array = static_cast<T *>(grown);
}

// Grows the table (and the arrays sized with it) until it holds `fd`.
static void fd_table_grow(int fd) {
    int capacity = fd_table_max == 0 ? 256 : fd_table_max;
    while (capacity <= fd) {
        capacity *= 2;
    }
    grow_array(&fd_table, capacity);
    grow_array(&fd_poll_index, capacity);
    grow_array(&poll_fds, capacity);
    grow_array(&poll_fdes, capacity);
    grow_array(&ready_list, 2 * capacity);
    for (int i = fd_table_max; i < capacity; i++) {
        fd_table[i] = nullptr;
        fd_poll_index[i] = -1;
    }
    fd_table_max = capacity;
}

void fdevent_register(fdevent *fde, int fd, fdevent_handler_fn handler, void *context) {
    *fde = fdevent{};
    fde->fd = fd;
    fde->handler = handler;
    fde->context = context;
    // Handlers must never block the loop, so the descriptor is made
    // non-blocking; any other status flag is dropped on purpose.
    (void)fcntl(fd, F_SETFL, O_NONBLOCK);

    if (fd < 0) {
        LOG_FATAL("bogus negative fd (%d)", fd);
    }
    if (fd > FDEVENT_FD_MAX) {
        LOG_FATAL("bogus huuuuge fd (%d)", fd);
    }
    if (fd >= fd_table_max) {
        fd_table_grow(fd);
    }
    // A slot still held by another record means its descriptor was closed
    // behind the loop's back and the number reused. The old record stays
    // registered on paper (unregistering it is fatal), but it must not be
    // waited on under the new owner's descriptor.
    if (fd_poll_index[fd] >= 0) {
        poll_remove(fd);
    }
    fd_table[fd] = fde;
    if (fd >= fd_bound) {
        fd_bound = fd + 1;
    }
    fde->state |= EV_ACTIVE;
}

fdevent *fdevent_create(int fd, fdevent_handler_fn handler, void *context) {
    fdevent *fde = static_cast<fdevent *>(calloc(1, sizeof(fdevent)));
    if (fde == nullptr) {
        return nullptr;
    }
    fdevent_register(fde, fd, handler, context);
    return fde;
}

void fdevent_unregister(fdevent *fde) {
    fifo_unlink(fde);
    if (fde->state & EV_ACTIVE) {
        int fd = fde->fd;
        if (fd < 0 || fd >= fd_table_max) {
            LOG_FATAL("fd out of range (%d)", fd);
        }
        if (fd_table[fd] != fde) {
            LOG_FATAL("fd_table out of sync [%d]", fd);
        }
        if (fd_poll_index[fd] >= 0) {
            poll_remove(fd);
        }
        fd_table[fd] = nullptr;
        if (fd + 1 == fd_bound) {
            while (fd_bound > 0 && fd_table[fd_bound - 1] == nullptr) {
                fd_bound--;
            }
        }
        close(fd);
    }
    fde->state = 0;
    fde->events = 0;
}

void fdevent_destroy(fdevent *fde) {
    fdevent_unregister(fde);
    free(fde);
}

void fdevent_set_interest(fdevent *fde, unsigned mask) {
    mask &= EV_MASK;
    if ((fde->state & EV_MASK) == mask) {
        return;
    }
    int fd = fde->fd;
    if ((fde->state & EV_ACTIVE) && fd >= 0 && fd < fd_table_max && fd_table[fd] == fde) {
        int index = fd_poll_index[fd];
        if (mask == 0) {
            if (index >= 0) {
                poll_remove(fd);
            }
        } else if (index < 0) {
            poll_insert(fde, mask);
        } else {
            // Any change of interest also lifts a mute.
            poll_fds[index].fd = fd;
            poll_fds[index].events = poll_events_for(mask);
        }
    }
    fde->state = (uint16_t)((fde->state & ~EV_MASK) | mask);

    if (fde->state & EV_PENDING) {
        fde->events = (uint16_t)(fde->events & mask);
        if (fde->events == 0) {
            fifo_unlink(fde);
            fde->state = (uint16_t)(fde->state & ~EV_PENDING);
        }
    }
}

void fdevent_add_interest(fdevent *fde, unsigned bits) {
    fdevent_set_interest(fde, (fde->state & EV_MASK) | bits);
}

void fdevent_remove_interest(fdevent *fde, unsigned bits) {
    fdevent_set_interest(fde, (fde->state & EV_MASK) & ~bits);
}

// Appends every registered descriptor that is no longer open to the ready
// list as readable, whatever its interest. Returns the new list length.
static int find_dead_descriptors(int count) {
    for (int fd = 0; fd < fd_bound; fd++) {
        if (fd_table[fd] != nullptr && fcntl(fd, F_GETFD) < 0) {
            ready_list[count++] = ready_event{fd, EV_READ};
        }
    }
    return count;
}

void fdevent_process() {
    int remaining = poll(poll_fds, (nfds_t)poll_count, -1);
    if (remaining < 0) {
        if (errno != EINTR) {
            LOG_ERROR("Unexpected select()");
        }
        return;
    }

    // Without a timeout poll only returns 0 if something odd happened;
    // checking for dead descriptors then is cheap insurance.
    bool dead = remaining == 0;
    int count = 0;
    for (int i = 0; i < poll_count && remaining > 0; i++) {
        short revents = poll_fds[i].revents;
        if (revents == 0) {
            continue;
        }
        remaining--;
        if (revents & POLLNVAL) {
            dead = true;
            continue;
        }
        fdevent *fde = poll_fdes[i];
        unsigned bits = event_bits_for(revents, fde->state);
        if (bits == 0) {
            poll_fds[i].fd = -1;
            continue;
        }
        ready_list[count++] = ready_event{fde->fd, bits};
    }
    if (dead) {
        count = find_dead_descriptors(count);
    }

    std::sort(ready_list, ready_list + count,
              [](const ready_event &a, const ready_event &b) { return a.fd < b.fd; });
    for (int i = 0; i < count; i++) {
        int fd = ready_list[i].fd;
        fdevent *fde = fd < fd_table_max ? fd_table[fd] : nullptr;
        if (fde == nullptr) {
            LOG_FATAL("missing fde for fd %d", fd);
        }
        fde->events = (uint16_t)(fde->events | ready_list[i].bits);
        if (!(fde->state & EV_PENDING)) {
            fifo_append(fde);
            fde->state = (uint16_t)(fde->state | EV_PENDING);
        }
    }
}

int fdevent_run_once() {
    fdevent_process();
    int called = 0;
    while (list_pending.next != &list_pending) {
        fdevent *fde = list_pending.next;
        fifo_unlink(fde);
        unsigned events = fde->events;
        fde->events = 0;
        if (fde->state & EV_PENDING) {
            fde->state = (uint16_t)(fde->state & ~EV_PENDING);
            // The handler may free the record: nothing touches it afterwards.
            fde->handler(fde->fd, events, fde->context);
            called++;
        }
    }
    return called;
}

void fdevent_run() {
    fdevent_subproc_setup();
    for (;;) {
        (void)fdevent_run_once();
    }
}

void fdevent_subproc_setup() {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
        LOG_FATAL(" cannot create socket-pair");
    }
    subproc_notify_fd = fds[0];
    subproc_fde = fdevent_create(fds[1], fdevent_subproc_event_func, nullptr);
    if (subproc_fde == nullptr) {
        LOG_FATAL(" cannot create fdevent for handler");
    }
    fdevent_add_interest(subproc_fde, EV_READ);
}

void fdevent_subproc_event_func(int fd, unsigned events, void * /*context*/) {
    if (fd < 0 || fd >= fd_table_max) {
        LOG_FATAL("fd %d out of range for fd_table", fd);
    }
    if (fd_table[fd] != nullptr) {
        fdevent_add_interest(fd_table[fd], EV_READ);
    }
    if (!(events & EV_READ)) {
        return;
    }

    int32_t subproc_fd;
    if (read_fully(fd, &subproc_fd, sizeof(subproc_fd)) != 0) {
        LOG_FATAL("Failed to read the subproc's fd from fd=%dn", fd);
    }
    if (subproc_fd < 0 || subproc_fd >= fd_table_max) {
        LOG_ERROR("subproc_fd %d out of range 0, fd_table_max=%d", subproc_fd, fd_table_max);
        return;
    }
    fdevent *fde = fd_table[subproc_fd];
    if (fde == nullptr) {
        LOG_ERROR("subproc_fd %d cleared from fd_table", subproc_fd);
        return;
    }
    if (fde->fd != subproc_fd) {
        LOG_ERROR("subproc_fd %d != fd_table[].fd %d", subproc_fd, fde->fd);
        return;
    }

    fde->eof_forced = 1;
    // Output still waiting to be read is delivered first; the stream's own
    // handler closes it once that is done, seeing eof_forced.
    int unread = 0;
    if (ioctl(subproc_fd, FIONREAD, &unread) < 0) {
        unread = 0;
    }
    if (unread != 0) {
        return;
    }

    fde->events = (uint16_t)(fde->events | EV_READ);
    if (fde->state & EV_PENDING) {
        return; // the drain delivers it, with this bit added
    }
    unsigned delivered = fde->events;
    fde->events = 0;
    fde->handler(subproc_fd, delivered, fde->context);
}

int fdevent_table_capacity() {
    return fd_table_max;
}

void fdevent_reset_for_test() {
    if (subproc_fde != nullptr) {
        fdevent_destroy(subproc_fde);
        subproc_fde = nullptr;
    }
    if (subproc_notify_fd >= 0) {
        close(subproc_notify_fd);
        subproc_notify_fd = -1;
    }
    while (list_pending.next != &list_pending) {
        fdevent *fde = list_pending.next;
        fifo_unlink(fde);
        fde->state = (uint16_t)(fde->state & ~EV_PENDING);
    }
    free(fd_table);
    free(fd_poll_index);
    free(poll_fds);
    free(poll_fdes);
    free(ready_list);
    fd_table = nullptr;
    fd_poll_index = nullptr;
    poll_fds = nullptr;
    poll_fdes = nullptr;
    ready_list = nullptr;
    fd_table_max = 0;
    fd_bound = 0;
    poll_count = 0;
}
