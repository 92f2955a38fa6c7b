// The transport registry: one Transport per connected peer link (the USB
// gadget or an accepted TCP connection), the list of live Transports, and the
// two threads per Transport that move packets between the link and the main
// thread.
//
// Threads: Transports are created on the threads that discover links, but
// only the main thread enters them into the daemon, through the registration
// channel (a socket pair whose messages say "add" or "remove"). Each
// registered Transport has a socket pair to the main thread, through which
// its reading thread (output_thread) passes the packets it reads from the
// link, one reference per message. Packets the main thread sends with
// send_packet go the other way through the Transport's write queue, in
// memory: its writing thread (input_thread) takes them from there and writes
// them to the link, unless send_packet could write them at once itself (see
// "Direct writes" below). Ownership travels with the reference and the
// payload is never copied.
//
// The write queue never refuses a packet, so the main thread never waits for
// a slow link and nothing it sends is lost while the link is up. What bounds
// the queue is the one-packet window of every stream and, against a host
// that keeps sending without reading what it is sent, the reading thread:
// while more than WRITE_QUEUE_HOLD packets wait, it stops reading the link
// until the queue is down to WRITE_QUEUE_RESUME.
//
// A start/stop handshake with "SYNC" packets through the main thread makes the
// writing thread forward only while the main thread considers the link up,
// and ends both threads in order. After both have ended, the last one closes
// the link and asks the main thread to remove the record, which then frees it.
#pragma once

#include <pthread.h>
#include <stdint.h>

#include "fdevent.h"
#include "wex.h"

struct Transport;

// Connection states of a Transport.
enum : int {
    CS_OFFLINE = 0,
    CS_BOOTLOADER = 1,
    CS_DEVICE = 2,
    CS_HOST = 3,
    CS_RECOVERY = 4,
    CS_NOPERM = 5,
    CS_SIDELOAD = 6,
};

// Called when its Transport goes offline or is removed; main thread.
typedef void (*disconnect_callback_fn)(void *context, Transport *t);

// One disconnect watch. The record belongs to whoever registers it (a stream's
// remote end, for instance); the Transport only links it into its list.
struct transport_watch {
    disconnect_callback_fn callback;
    void *context;
    transport_watch *next;
    transport_watch *prev;
};

struct usb_handle;

enum {
    // The reading thread stops reading the link while more packets than this
    // wait in the write queue, and goes on once it is down to the second
    // mark. Far above what the streams' windows let a host that reads cause.
    WRITE_QUEUE_HOLD = 1024,
    WRITE_QUEUE_RESUME = 512,
    // Network Transports whose host has not passed the identity check yet;
    // registering one more drops the oldest of them.
    UNIDENTIFIED_NETWORK_MAX = 32,
};

// One peer link. Created zero-filled; its link operations are installed by
// the link's set-up function (setup_usb_transport, setup_tcp_transport) before
// it is registered.
struct Transport {
    Transport *next;
    Transport *prev;

    // Link operations. Each takes the Transport it belongs to.
    // Reads one packet from the link into `p` (header, checks, payload).
    // Returns 0 or -1. Reading thread.
    int (*remote_read)(apacket *p, Transport *t);
    // Writes the rest of one packet to the link: its encoded bytes (header,
    // then payload) after the first `p->link_sent`, waiting as long as the
    // link needs. Returns 0 or -1. Writing thread.
    int (*remote_write)(apacket *p, Transport *t);
    // Writes as much of one packet as the link takes without waiting,
    // advancing `p->link_sent`. Returns 1 when the whole packet is written,
    // 0 when the link cannot take the rest now (remote_write finishes it),
    // -1 when the link has failed. Optional: null sends every packet through
    // the writing thread. Called by send_packet with write_lock held.
    int (*remote_try_write)(apacket *p, Transport *t);
    // Non-zero when whole-file transfers through the data port can be used.
    int (*data_port_available)(Transport *t);
    // Records whether the peer supports the data port (from its banner).
    void (*set_peer_data_port)(Transport *t, int supported);
    // Moves `length` bytes of the open file `fd` to the peer (or from the
    // peer into it) through the data port. Returns 0 or -1.
    int (*send_file_to_remote)(Transport *t, int fd, int length);
    int (*get_file_from_remote)(Transport *t, int fd, int length);
    // Releases the link's resources once no thread uses the link any more.
    // Called with transport_list_lock held.
    void (*close)(Transport *t);
    // Breaks the link so that blocked reads and writes on it fail. Called at
    // most once (see stop_transport).
    void (*stop)(Transport *t);
    // Passes one integer to the link's driver; returns the driver's result.
    int (*transfer_control)(Transport *t, int value);

    int thread_fd;        // the threads' end of the socket pair
    int pair_fd;          // the main thread's end of the socket pair
    fdevent event;        // registration of pair_fd
    int ref_count;        // 2 while both threads run; guarded by transport_list_lock
    int sync_token;       // token of the last start "SYNC"; read and written atomically
    int connection_state; // CS_*; main thread
    int is_network;       // 1 for TCP transports
    usb_handle *usb;      // USB device handle; null for TCP
    int sock_fd;          // TCP connection
    char *serial;         // owned: "usb_fd%d" or "host"
    char *product;        // owned, or null: product from the peer's banner
    int peer_data_port;
    int stopped; // 1 once `stop` has been called; guarded by transport_list_lock
    transport_watch disconnect_watches; // list head (sentinel)
    uint8_t token[20];                  // last token sent by the key authentications
    uint32_t failed_auth_count;         // consecutive failed signature checks

    // The write queue and direct writes. write_lock guards every field of
    // this group. Packets for the writing thread wait in the queue, oldest
    // first, linked through apacket::link; `write_pending` counts them and
    // the one the thread is writing. A packet normally crosses to the writing
    // thread, which costs a wake-up per packet; when that thread has nothing
    // left to write (write_pending is 0) and is active (the link is up and
    // not yet released), send_packet writes the packet to the link itself if
    // the link takes it without waiting, and queues only what it cannot
    // write at once.
    pthread_mutex_t write_lock;
    pthread_cond_t write_ready;   // signalled when a packet is queued
    pthread_cond_t write_drained; // the queue is down to the resume mark, or the thread ended
    apacket *write_first;
    apacket *write_last;
    int write_pending;
    int writer_active;
    int writer_done; // the writing thread has ended: nothing more reaches the link
    int reader_held; // the reading thread waits for the queue to drain

    // 1 once the daemon has sent this peer its own connect banner (the peer
    // has passed the identity check). Stream packets are served only while it
    // is set; every step that takes the Transport offline clears it. Main
    // thread.
    int authorized;

    // The identity challenge in flight on this Transport: 128 bytes from
    // generate_permission_identity, or null. Owned; freed with the record.
    // Main thread.
    uint8_t *pending_identity;
    // 1 once the host of this Transport has answered the identity challenge
    // (it stays set for the life of the Transport). Main thread.
    int identified;
};

// Guards the transport list, every Transport's ref_count and stopped, and the
// disconnect-watch lists.
extern pthread_mutex_t transport_list_lock;

// Creates the registration channel and registers its receiving end with the
// event loop. Called once by start-up, on the main thread, before any
// Transport is created. A failure is only logged; no Transport can register
// afterwards.
void init_transport_registration();

// Creates a Transport for the accepted TCP connection `fd` (which it takes
// over) and asks the main thread to register it, offline. `name` (copied)
// becomes the serial; null gives "T-" and the record's address. Any thread.
void add_tcp_transport(int fd, const char *name);

// Creates a Transport for an opened USB device and asks the main thread to
// register it: offline when `writable` is non-zero, otherwise in the
// no-permission state (listed, but without threads). `name` (copied) becomes
// the serial. Any thread.
void add_usb_transport(usb_handle *usb, const char *name, int writable);

// Seals `p` (checksum and magic) and writes it to the link of `t`: directly
// when the writing thread is idle and the link takes the packet without
// waiting, otherwise (or for what the link could not take) through the
// write queue, which never refuses it and never makes the caller wait.
// Packets from one thread reach the link in the order they were sent; once
// the writing thread has ended they are dropped. Takes ownership of `p` in
// every case. Normally called on the main thread; concurrent senders never
// interleave on the link.
void send_packet(apacket *p, Transport *t);

// Number of packets sent to `t` that its writing thread has not finished
// writing yet. Any thread.
int transport_write_pending(Transport *t);

// Calls the Transport's `stop` operation, once over the Transport's life.
// Any thread.
void stop_transport(Transport *t);

// Drops one reference; at the last one, stops the link if needed, closes it
// and posts the remove message, after which the caller must not touch `t`.
// The caller holds transport_list_lock.
void transport_unref_locked(Transport *t);

// The watch list. Each operation takes transport_list_lock itself. A watch is
// added at the tail; removing it points its links at itself. Running the list
// calls every callback in order; a callback may remove its own watch.
void add_disconnect_watch(Transport *t, transport_watch *w);
void remove_disconnect_watch(Transport *t, transport_watch *w);
void run_disconnect_watches(Transport *t);

// Closes every stream that still uses `t`. Installed by the stream module;
// null until then (nothing to close).
//
// It always runs on the main thread: when a Transport's writing thread stops,
// it posts a close request through the Transport's socket pair (a null packet
// reference), and the main thread's handler of that socket pair calls this
// hook. A request still queued when the Transport is removed is honoured by
// the remove step before the record is freed.
extern void (*transport_close_sockets_hook)(Transport *t);

// Test seams.

// Number of Transports in the list.
int transport_count_for_test();

// Creates a Transport with the given link operations (the caller fills the
// operations and any link fields in `proto`, which is copied) and posts its add
// message. Returns the new record, which the main thread frees at removal.
Transport *transport_add_for_test(const Transport *proto, const char *name);

// Closes the registration channel and forgets the list, so that a test can
// set the module up again. Transports still listed are not freed.
void transport_reset_for_test();

// Prepares the write queue of a zero-filled Transport that a test uses
// without registering it (no threads: the test takes what is sent with
// transport_take_sent_for_test). transport_forget_for_test releases what the
// queue and the identity challenge still hold; the record stays the test's.
void transport_setup_for_test(Transport *t);
void transport_forget_for_test(Transport *t);

// Takes the oldest packet waiting in the write queue of `t`, waiting up to
// `timeout_ms` for one, as the writing thread would. Returns it (the caller
// owns it) or null.
[[nodiscard]] apacket *transport_take_sent_for_test(Transport *t, int timeout_ms);
