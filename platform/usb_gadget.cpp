#include "usb_gadget.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "fd_passing.h"
#include "usb_link_wire.h"

// A node that is a local socket is served by the emulated USB link: the
// descriptor handed out is the data connection, on which every message is one
// transfer, and the link's greeting hands over a second connection, the
// control channel, on which the control requests are carried one message
// each way. A node that is anything else is a real device and gets the real
// system calls.
//
// Emulated nodes are kept in a small table (descriptor -> control channel).
// An entry stays alive while a request runs on it, so that closing the node
// in one thread while another waits for an answer neither closes the control
// channel under the waiting thread nor lets its number be reused too early.

enum {
    TABLE_SIZE = 32,
    // How long opening waits for the link's greeting. The link greets every
    // connection at once, so this only bounds a hung link.
    GREETING_TIMEOUT_MS = 5000,
};

struct link_entry {
    int fd;      // data connection
    int control; // control channel
    int users;   // requests in progress
    bool closing;
    pthread_mutex_t request_lock; // one request and its answer at a time
};

static pthread_mutex_t g_table_lock = PTHREAD_MUTEX_INITIALIZER;
static link_entry *g_table[TABLE_SIZE];

// Frees an entry that is out of the table and has no users. Table lock held.
static void entry_free_locked(link_entry *e) {
    close(e->control);
    pthread_mutex_destroy(&e->request_lock);
    free(e);
}

// Returns the entry of `fd` with one more user, or null when `fd` is not an
// emulated node.
static link_entry *entry_get(int fd) {
    link_entry *found = nullptr;
    pthread_mutex_lock(&g_table_lock);
    for (link_entry *e : g_table) {
        if (e && e->fd == fd) {
            e->users++;
            found = e;
            break;
        }
    }
    pthread_mutex_unlock(&g_table_lock);
    return found;
}

static void entry_put(link_entry *e) {
    pthread_mutex_lock(&g_table_lock);
    if (--e->users == 0 && e->closing) entry_free_locked(e);
    pthread_mutex_unlock(&g_table_lock);
}

static bool text_is(const char *buf, ssize_t n, const char *text) {
    return (size_t)n == strlen(text) && memcmp(buf, text, (size_t)n) == 0;
}

// Connects to the link at `path` and reads its greeting. Returns the data
// connection and stores the control channel in `*control`, or -1 with errno
// (EBUSY when the link already serves another device connection, EPROTO for
// an unexpected greeting).
static int link_connect(const char *path, int *control) {
    sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    if (strlen(path) >= sizeof(addr.sun_path)) {
        errno = ENAMETOOLONG;
        return -1;
    }
    strcpy(addr.sun_path, path);
    int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) < 0) {
        int saved = errno;
        close(fd);
        errno = saved;
        return -1;
    }
    pollfd p = {fd, POLLIN, 0};
    int ready;
    do {
        ready = poll(&p, 1, GREETING_TIMEOUT_MS);
    } while (ready < 0 && errno == EINTR);
    char hello[USB_LINK_TEXT_MAX];
    ssize_t n = -1;
    int ctl = -1;
    if (ready > 0) n = fd_passing_recv(fd, hello, sizeof(hello), &ctl, 0);
    int error = 0;
    if (ready == 0)
        error = ETIMEDOUT;
    else if (n < 0)
        error = errno;
    else if (text_is(hello, n, USB_LINK_DEVICE_BUSY))
        error = EBUSY;
    else if (!text_is(hello, n, USB_LINK_DEVICE_HELLO) || ctl < 0)
        error = EPROTO;
    if (error) {
        if (ctl >= 0) close(ctl);
        close(fd);
        errno = error;
        return -1;
    }
    *control = ctl;
    return fd;
}

int usb_gadget_open(const char *path) {
    struct stat st;
    if (stat(path, &st) < 0) return -1;
    if (!S_ISSOCK(st.st_mode)) return open(path, O_RDWR | O_CLOEXEC);

    link_entry *e = static_cast<link_entry *>(calloc(1, sizeof(link_entry)));
    if (!e) return -1;
    int control;
    int fd = link_connect(path, &control);
    if (fd < 0) {
        int saved = errno;
        free(e);
        errno = saved;
        return -1;
    }
    e->fd = fd;
    e->control = control;
    pthread_mutex_init(&e->request_lock, nullptr);

    pthread_mutex_lock(&g_table_lock);
    for (link_entry *&slot : g_table) {
        if (!slot) {
            slot = e;
            pthread_mutex_unlock(&g_table_lock);
            return fd;
        }
    }
    pthread_mutex_unlock(&g_table_lock);
    close(fd);
    close(control);
    pthread_mutex_destroy(&e->request_lock);
    free(e);
    errno = EMFILE;
    return -1;
}

ssize_t usb_gadget_try_write(int fd, const void *data, size_t length) {
    for (;;) {
        // The emulated node is a SEQPACKET socket: a send takes the whole
        // transfer or nothing.
        ssize_t n = send(fd, data, length, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n >= 0) return n;
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOTSOCK) return 0;
        return -1;
    }
}

// Carries one control request to the link and waits for its answer, which
// for a file request comes once the link has moved the whole file.
static int link_request(link_entry *e, unsigned long request, void *arg) {
    if (!arg) {
        errno = EFAULT;
        return -1;
    }
    usb_link_request req = {(uint32_t)request, 0, 0};
    int file = -1;
    switch (request) {
    case USB_GADGET_DATA_PORT_QUERY:
        break;
    case USB_GADGET_TRANSFER_CONTROL:
        memcpy(&req.value, arg, sizeof(int32_t));
        break;
    case USB_GADGET_FILE_SEND:
    case USB_GADGET_FILE_RECV: {
        // Native-order record: int32 descriptor, int32 zero, int64 length.
        int32_t fd;
        memcpy(&fd, arg, sizeof(fd));
        memcpy(&req.length, static_cast<char *>(arg) + 8, sizeof(req.length));
        if (fd < 0) {
            errno = EBADF;
            return -1;
        }
        file = fd;
        break;
    }
    default:
        errno = ENOTTY;
        return -1;
    }

    uint8_t msg[USB_LINK_REQUEST_SIZE];
    usb_link_request_encode(&req, msg);
    uint8_t buf[USB_LINK_ANSWER_SIZE];
    ssize_t n = -1;
    int ignored = -1;
    pthread_mutex_lock(&e->request_lock);
    if (fd_passing_send(e->control, msg, sizeof(msg), file, 0) == 0)
        n = fd_passing_recv(e->control, buf, sizeof(buf), &ignored, 0);
    int saved = errno;
    pthread_mutex_unlock(&e->request_lock);
    if (ignored >= 0) close(ignored);
    if (n != USB_LINK_ANSWER_SIZE) {
        // EBADF from sending means the file descriptor was not open; anything
        // else means the link has ended this connection.
        errno = (n < 0 && saved == EBADF) ? EBADF : EIO;
        return -1;
    }
    usb_link_answer ans;
    usb_link_answer_decode(buf, &ans);
    if (request == USB_GADGET_DATA_PORT_QUERY) memcpy(arg, &ans.value, sizeof(int32_t));
    if (ans.result < 0) {
        errno = ans.error > 0 ? ans.error : EIO;
        return -1;
    }
    return ans.result;
}

int usb_gadget_ioctl(int fd, unsigned long request, void *arg) {
    link_entry *e = entry_get(fd);
    if (!e) return ioctl(fd, request, arg);
    int r = link_request(e, request, arg);
    int saved = errno;
    entry_put(e);
    errno = saved;
    return r;
}

void usb_gadget_close(int fd) {
    pthread_mutex_lock(&g_table_lock);
    for (link_entry *&slot : g_table) {
        link_entry *e = slot;
        if (!e || e->fd != fd) continue;
        slot = nullptr;
        // Shutting down first wakes a read blocked on the data connection
        // and a request waiting for its answer, in whatever thread.
        shutdown(e->fd, SHUT_RDWR);
        shutdown(e->control, SHUT_RDWR);
        close(e->fd);
        e->closing = true;
        if (e->users == 0) entry_free_locked(e);
        pthread_mutex_unlock(&g_table_lock);
        return;
    }
    pthread_mutex_unlock(&g_table_lock);
    close(fd);
}
