// The main thread's event loop.
//
// Descriptors are registered with a handler and an interest mask; the loop
// waits until any of them is ready, queues the ready registrations in a FIFO
// (ascending descriptor order within one wait) and then calls their handlers
// one after another. Waits are level-triggered and have no timeout, so the
// loop costs nothing while idle, and every wait is followed by exactly one
// pass over what it found, so a busy descriptor cannot starve the others.
//
// Threads: everything in this module belongs to the main thread and takes no
// lock. Other threads never call into it; they reach the main thread only by
// writing to a descriptor the loop watches (a socket pair, the transport
// registration channel, or `subproc_notify_fd` below).
//
// The module also owns the subprocess notification channel: a service thread
// that sees the child behind a stream's descriptor exit writes that
// descriptor's number to `subproc_notify_fd`, and the loop marks the stream's
// record `eof_forced` so the stream can close even if no end of file ever
// arrives on the descriptor.
#pragma once

#include <stdint.h>

struct fdevent;

// Called on the main thread with the record's descriptor, the delivered event
// bits and the record's context.
typedef void (*fdevent_handler_fn)(int fd, unsigned events, void *context);

// One registration in the loop, usually embedded in the record of its owner.
struct fdevent {
    fdevent *next; // pending FIFO links; both null when not pending
    fdevent *prev;
    int fd;
    int eof_forced;  // 1 once the child behind `fd` has been reported gone
    uint16_t state;  // interest mask (low byte) | EV_ACTIVE | EV_PENDING
    uint16_t events; // bits found by the last wait and not yet delivered
    fdevent_handler_fn handler;
    void *context;
};

// Event and interest bits: the same values in `state`'s low byte and in
// `events`.
constexpr unsigned EV_READ = 0x001;  // readable, end of stream, or an error the next read reports
constexpr unsigned EV_WRITE = 0x002; // writable
constexpr unsigned EV_ERROR = 0x004; // exceptional condition (priority data)
constexpr unsigned EV_MASK = 0x0ff;
// State bits.
constexpr unsigned EV_ACTIVE = 0x100;  // entered in the descriptor table
constexpr unsigned EV_PENDING = 0x200; // queued in the pending FIFO

// The largest descriptor number the loop accepts.
constexpr int FDEVENT_FD_MAX = 32000;

// Zeroes `fde`, fills in `fd`, `handler` and `context`, sets `fd`
// non-blocking (its status flags become O_NONBLOCK alone) and enters the
// record in the descriptor table with an empty interest mask. A negative
// descriptor or one above FDEVENT_FD_MAX is fatal. The caller keeps owning the
// record's memory; the loop owns `fd` from now on and closes it in
// fdevent_unregister.
void fdevent_register(fdevent *fde, int fd, fdevent_handler_fn handler, void *context);

// Allocates a zero-filled record and registers it. Returns the record, to be
// released with fdevent_destroy, or null when the allocation fails (nothing is
// logged and `fd` stays the caller's).
[[nodiscard]] fdevent *fdevent_create(int fd, fdevent_handler_fn handler, void *context);

// Takes the record out of the loop: out of the pending FIFO (so a pending
// event is never delivered), out of the table and the waits, and closes its
// descriptor. Afterwards `state` and `events` are 0 and the record's memory
// may be reused or freed, also from inside its own handler.
void fdevent_unregister(fdevent *fde);

// fdevent_unregister followed by freeing the record. Only for records made by
// fdevent_create.
void fdevent_destroy(fdevent *fde);

// Replaces the interest mask with the low byte of `mask`. If the record is
// pending, the events it no longer wants are dropped, and it leaves the FIFO
// when none remain.
void fdevent_set_interest(fdevent *fde, unsigned mask);
void fdevent_add_interest(fdevent *fde, unsigned bits);
void fdevent_remove_interest(fdevent *fde, unsigned bits);

// Waits (without a timeout) until a watched descriptor is ready and queues the
// ready records in the pending FIFO, in ascending descriptor order. A
// registered descriptor that was closed behind the loop's back is queued as
// EV_READ, so its handler's next read reports the error. An interrupted wait
// queues nothing.
void fdevent_process();

// One wait and one pass: fdevent_process, then every queued record is taken
// from the FIFO and its handler called. Handlers may register, unregister,
// free or change the interest of any record, their own included. Returns the
// number of handlers called. fdevent_run repeats this forever; tests call it
// directly to run single passes.
int fdevent_run_once();

// Sets up the notification channel, then runs passes forever.
[[noreturn]] void fdevent_run();

// Creates the notification channel: a socket pair whose first end becomes
// `subproc_notify_fd` and whose second end is watched by
// fdevent_subproc_event_func. Failures are fatal. Called by fdevent_run before
// its first wait; tests call it directly.
void fdevent_subproc_setup();

// Handler of the notification channel. Reads one notification, the 4-byte
// descriptor number (native byte order) of a stream whose child has exited,
// and sets that record's `eof_forced`. If the descriptor has nothing left to
// read, the record's handler is called with EV_READ at once (or, if it is
// already pending, when the FIFO reaches it); otherwise the stream delivers
// its remaining output first and closes afterwards.
void fdevent_subproc_event_func(int fd, unsigned events, void *context);

// Write end of the notification channel, -1 until fdevent_subproc_setup has
// run. Any thread may write whole 4-byte notifications to it; it is set before
// any thread that writes to it is started and never changes afterwards.
extern int subproc_notify_fd;

// Test seams.

// Current capacity of the descriptor table (0 before the first registration).
int fdevent_table_capacity();

// Returns the module to its initial state: frees the table and the wait
// arrays, empties the pending FIFO (clearing the links of the records in it)
// and closes and frees the notification channel if it was set up. Records
// registered by the caller are forgotten without being touched beyond that,
// and their descriptors are not closed: they belong to the caller.
void fdevent_reset_for_test();
