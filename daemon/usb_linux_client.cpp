#include "usb_linux_client.h"

#include <errno.h>
#include <fcntl.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include "transport.h"
#include "usb_gadget.h"
#include "zoro_log.h"

static const char USB_ENABLE_PATH[] = "/sys/class/android_usb/android0/enable";
static const char USB_FUNCTIONS_PATH[] = "/sys/class/android_usb/android0/functions";
static const char USB_WEX_ENABLE_PATH[] = "/sys/class/android_usb/android0/wex_enable";

static const char USB_DEVICE_PATH[] = "/dev/android_wex";
static const char USB_DEVICE_FALLBACK_PATH[] = "/dev/android";

enum {
    USB_REOPEN_DELAY_US = 100000, // after a connection ends
    USB_RETRY_DELAY_US = 1000000, // while no device node can be opened
    USB_BUSY_DELAY_US = 1000,     // between data-port attempts
    USB_FILE_ATTEMPTS = 4,
};

// The driver's file-transfer record, in native byte order.
struct usb_file_transfer {
    int32_t fd;
    int32_t reserved; // always 0
    int64_t length;
};
static_assert(sizeof(usb_file_transfer) == 16);
static_assert(offsetof(usb_file_transfer, length) == 8);

void usb_handle_init(usb_handle *h) {
    h->fd = -1;
    h->data_port = 0;
    pthread_cond_init(&h->notify, nullptr);
    pthread_mutex_init(&h->lock, nullptr);
}

static int open_control(const char *path) {
    int fd = open(path, O_RDWR | O_CLOEXEC);
    if (fd < 0) LOG_FATAL("open %s error", path);
    return fd;
}

// Writes a whole value to a sysfs control. The attribute takes the value
// whatever the file offset; writing at offset 0 also makes a stand-in regular
// file hold the value from its start.
static void write_control(int fd, const char *path, const void *value, size_t length) {
    if (pwrite(fd, value, length, 0) <= 0) LOG_FATAL("write %s error", path);
}

// Switches the daemon's USB function on, unless it already is. The gadget
// must be enabled: the daemon cannot work without it, so every failure here
// ends the process.
static void wex_enable_set() {
    int enable_fd = open_control(USB_ENABLE_PATH);
    int functions_fd = open_control(USB_FUNCTIONS_PATH);
    int wex_enable_fd = open_control(USB_WEX_ENABLE_PATH);

    // errno is cleared first so that an end of file is not reported with
    // the error of some earlier call.
    char c = 0;
    while (c != '1') {
        errno = 0;
        if (read(enable_fd, &c, 1) != 1) LOG_FATAL("read %s error", USB_ENABLE_PATH);
    }

    errno = 0;
    if (read(wex_enable_fd, &c, 1) != 1) LOG_FATAL("read %s error", USB_WEX_ENABLE_PATH);
    if (c != '0') {
        LOG_DEBUG("wex has alreay exist ,force return");
    } else {
        // The gadget is taken down while the function list changes and
        // brought up again afterwards; writing the list back unchanged makes
        // the driver rebuild its configuration with the new function.
        write_control(enable_fd, USB_ENABLE_PATH, "0", 1);
        write_control(wex_enable_fd, USB_WEX_ENABLE_PATH, "1", 1);
        char functions[255];
        errno = 0;
        ssize_t n = read(functions_fd, functions, sizeof(functions));
        if (n <= 0) LOG_FATAL("read %s error", USB_FUNCTIONS_PATH);
        write_control(functions_fd, USB_FUNCTIONS_PATH, functions, (size_t)n);
        write_control(enable_fd, USB_ENABLE_PATH, "1", 1);
    }

    close(enable_fd);
    close(functions_fd);
    close(wex_enable_fd);
}

static int open_device() {
    int fd = usb_gadget_open(USB_DEVICE_PATH);
    if (fd < 0) fd = usb_gadget_open(USB_DEVICE_FALLBACK_PATH);
    return fd;
}

// The device thread: whenever the device is closed, opens it again and
// registers a Transport for the new connection. Never ends.
static void *usb_open_thread(void *arg) {
    usb_handle *h = static_cast<usb_handle *>(arg);
    for (;;) {
        pthread_mutex_lock(&h->lock);
        while (h->fd != -1)
            pthread_cond_wait(&h->notify, &h->lock);
        pthread_mutex_unlock(&h->lock);

        usleep(USB_REOPEN_DELAY_US);
        int fd;
        while ((fd = open_device()) < 0)
            usleep(USB_RETRY_DELAY_US);
        // usb_gadget_open returns the descriptor close-on-exec already.

        int32_t data_port = 0;
        if (usb_gadget_ioctl(fd, USB_GADGET_DATA_PORT_QUERY, &data_port) != 0)
            LOG_ERROR("not support data port: data_port = %d", data_port);

        pthread_mutex_lock(&h->lock);
        h->fd = fd;
        h->data_port = data_port;
        pthread_mutex_unlock(&h->lock);

        char name[sizeof("usb_fd") + 10]; // any non-negative int fits
        snprintf(name, sizeof(name), "usb_fd%d", fd);
        LOG_DEBUG("register_transport %s", name);
        add_usb_transport(h, name, 1);
    }
    return nullptr;
}

void usb_init() {
    usb_handle *h = static_cast<usb_handle *>(calloc(1, sizeof(usb_handle)));
    if (h == nullptr) LOG_FATAL("cannot allocate usb handle");
    usb_handle_init(h);

    wex_enable_set();

    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    int rc = pthread_create(&thread, &attr, usb_open_thread, h);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        errno = rc;
        LOG_FATAL("cannot create usb thread");
    }
}

int usb_read(usb_handle *h, void *data, int length) {
    int fd = h->fd;
    int n = (int)read(fd, data, (size_t)length);
    if (n != length) {
        LOG_ERROR("ERROR: fd = %d, n = %d", fd, n);
        return -1;
    }
    return 0;
}

int usb_write(usb_handle *h, const void *data, int length) {
    int fd = h->fd;
    int n = (int)write(fd, data, (size_t)length);
    if (n != length) {
        LOG_ERROR("ERROR: fd = %d, n = %d", fd, n);
        return -1;
    }
    return 0;
}

int usb_try_write(usb_handle *h, const void *data, int length) {
    int fd = h->fd;
    int n = (int)usb_gadget_try_write(fd, data, (size_t)length);
    if (n == 0) return 0;
    if (n != length) {
        LOG_ERROR("ERROR: fd = %d, n = %d", fd, n);
        return -1;
    }
    return 1;
}

static int usb_file_transfer_request(usb_handle *h, unsigned long request, int file, int length) {
    usb_file_transfer record = {};
    record.fd = file;
    record.reserved = 0;
    record.length = length;
    for (int attempt = 1;; attempt++) {
        if (usb_gadget_ioctl(h->fd, request, &record) >= 0) return 0;
        if (errno == EBUSY && attempt < USB_FILE_ATTEMPTS) {
            LOG_ERROR("device busy, try again later");
            usleep(USB_BUSY_DELAY_US);
            continue;
        }
        LOG_ERROR("ioctl send error");
        return -1;
    }
}

int usb_file_send(usb_handle *h, int file, int length) {
    return usb_file_transfer_request(h, USB_GADGET_FILE_SEND, file, length);
}

int usb_file_recv(usb_handle *h, int file, int length) {
    return usb_file_transfer_request(h, USB_GADGET_FILE_RECV, file, length);
}

int usb_transfer_control(usb_handle *h, int value) {
    int32_t arg = value;
    return usb_gadget_ioctl(h->fd, USB_GADGET_TRANSFER_CONTROL, &arg);
}

void usb_stop(usb_handle *h) {
    pthread_mutex_lock(&h->lock);
    // Shutting the connection down wakes a transfer blocked in another
    // thread; the descriptor itself is closed only by usb_release, once no
    // thread can still be about to use its number. (A character device
    // refuses shutdown; there the driver's own disconnect ends the transfers.)
    if (h->fd >= 0) shutdown(h->fd, SHUT_RDWR);
    pthread_mutex_unlock(&h->lock);
}

void usb_release(usb_handle *h) {
    pthread_mutex_lock(&h->lock);
    if (h->fd >= 0) usb_gadget_close(h->fd);
    h->fd = -1;
    h->data_port = 0;
    pthread_cond_signal(&h->notify);
    pthread_mutex_unlock(&h->lock);
}
