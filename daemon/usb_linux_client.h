// The USB gadget device of the daemon's USB function.
//
// usb_init switches the function on through the gadget's sysfs controls and
// starts the device thread, which keeps "/dev/android_wex" open: each time
// the current connection ends it opens the device again and registers a new
// Transport for it. One handle lives for the whole daemon and is shared by
// the device thread and the current Transport's threads.
//
// Each read() of the device returns one transfer from the host and each
// write() sends one transfer. The driver also offers a data port that moves a
// whole file between an open descriptor and the host without the daemon
// copying the bytes.
#pragma once

#include <pthread.h>
#include <stdint.h>

struct usb_handle {
    // The open device, -1 while closed. Changed under `lock` by the device
    // thread (opening) and by usb_release; the transport threads read it
    // without the lock, which is safe because it changes only while no
    // transport thread exists.
    int fd;
    int data_port;         // the driver's data-port answer at the last opening
    pthread_cond_t notify; // signalled when `fd` becomes -1
    pthread_mutex_t lock;  // guards fd and data_port
};

// Switches the daemon's USB function on (every failure is fatal) and starts
// the device thread. Called once by start-up, on the main thread, when
// "/dev/android_wex" exists. Returns after starting the thread.
void usb_init();

// One transfer of exactly `length` bytes from (or to) the device. Returns 0,
// or -1 after logging when the transfer had another size or failed.
// Transport threads.
[[nodiscard]] int usb_read(usb_handle *h, void *data, int length);
[[nodiscard]] int usb_write(usb_handle *h, const void *data, int length);

// One transfer of `length` bytes to the device if it takes it without
// waiting. Returns 1 when sent, 0 when it would have to wait (nothing sent),
// or -1 after logging a failure. Any thread, for a descriptor that is open.
[[nodiscard]] int usb_try_write(usb_handle *h, const void *data, int length);

// Moves `length` bytes of the open file `file` to the host (or from the host
// into it) through the data port; a busy port is retried three times, 1 ms
// apart. Returns 0 once the driver has taken the whole transfer, or -1 after
// logging. Any thread.
[[nodiscard]] int usb_file_send(usb_handle *h, int file, int length);
[[nodiscard]] int usb_file_recv(usb_handle *h, int file, int length);

// Passes `value` to the driver's transfer-control request and returns the
// request's result (-1 with errno on failure).
[[nodiscard]] int usb_transfer_control(usb_handle *h, int value);

// Breaks the connection: a transfer blocked on the device in another thread
// fails, and so do later ones. The descriptor stays allocated (so its number
// cannot be reused under a thread that still holds it) until usb_release.
// Any thread.
void usb_stop(usb_handle *h);

// Closes the device once no transport thread can use it any more and wakes
// the device thread, which opens it again about 100 ms later.
void usb_release(usb_handle *h);

// Initialises a handle with no device open. Test seam and part of usb_init.
void usb_handle_init(usb_handle *h);
