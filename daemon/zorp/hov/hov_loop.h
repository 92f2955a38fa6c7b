// The hov event loop: waits on its channels' descriptors with poll and runs
// millisecond timers, on one thread (the loop thread) that calls loop_run.
//
// Other threads change what the loop waits for (a channel's wants_read and
// wants_write flags, the timer list) and then wake it with loop_reselect,
// which sends a control datagram to the loop's own UDP socket on 127.0.0.1.
// Only datagrams that this socket sent to itself are taken as control
// commands.
//
// Lifetimes: a channel is removed, and its memory freed, only while the loop
// thread does not run loop_run, or on the loop thread itself.
#pragma once

#include <stdint.h>

#include <atomic>

struct hov_loop;
struct hov_udp_socket;

enum hov_channel_kind {
    CHANNEL_UDP = 0,
};

// One descriptor the loop waits on, embedded at the start of its owner's
// record.
struct hov_channel {
    int kind; // hov_channel_kind
    int fd;
    std::atomic<bool> wants_read;
    std::atomic<bool> wants_write;
    // Called on the loop thread when `fd` is readable (or has an error) and
    // when it is writable.
    void (*on_read)(hov_channel *channel);
    void (*on_write)(hov_channel *channel);
};

// A timer's action, on the loop thread: returns non-zero to run again after
// another interval, 0 to end the timer.
typedef int (*hov_timer_action)(void *arg);

struct hov_timer;

// Milliseconds of a monotonic clock.
uint64_t hov_now_ms();

// Returns a new timer (one reference, the caller's) due `interval_ms` after
// it is added to a loop, or null when allocation fails. Its identifier is
// unique in the process.
[[nodiscard]] hov_timer *hov_timer_create(uint32_t interval_ms, hov_timer_action action, void *arg);
unsigned hov_timer_id(const hov_timer *timer);
// Drops one reference; the last one frees the timer.
void hov_timer_release(hov_timer *timer);

// Builds a loop: ignores SIGPIPE (once per process), creates the channel and
// timer lists and the control socket on 127.0.0.1 with a port the system
// chooses. When the control socket cannot be bound, writes
// "hov_udp_socket_prepare_read failed!" to standard output and goes on
// without it. Returns the loop, or null when allocation fails.
[[nodiscard]] hov_loop *loop_create();

// Runs the loop on the calling thread until loop_stop or a failed wait.
void loop_run(hov_loop *loop);

// Ends loop_run ("hov#rpc#cmd#stop"). Any thread.
void loop_stop(hov_loop *loop);

// Wakes the loop so that it rebuilds what it waits for and its time-out
// ("hov#rpc#cmd#reselect"). Wake-ups requested before the loop has woken
// are merged into one datagram. Any thread.
void loop_reselect(hov_loop *loop);

// Adds `channel` (kind `kind`); adding a channel with the same descriptor
// again does nothing. Returns 0, or -1 when allocation fails.
[[nodiscard]] int loop_add_channel(hov_loop *loop, int kind, hov_channel *channel);
void loop_remove_channel(hov_loop *loop, hov_channel *channel);

// Adds `timer` (the loop takes its own reference), due one interval from
// now, and wakes the loop. Returns 0 or -1.
[[nodiscard]] int loop_add_timer(hov_loop *loop, hov_timer *timer);
// Removes the timer with identifier `id`, if the loop holds it.
void loop_remove_timer(hov_loop *loop, unsigned id);
// Gives timer `id` the interval `interval_ms`, due that long from now.
void loop_reset_timer(hov_loop *loop, unsigned id, uint32_t interval_ms);

// The control socket's port, 0 without one.
uint16_t loop_control_port(hov_loop *loop);

// Releases the control socket, the timers and the channel list, then the
// loop. The loop must not be running.
void loop_release(hov_loop *loop);
