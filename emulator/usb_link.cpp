// zoro-usblink: the emulated USB cable between the phone's gadget node and a
// host program.
//
//   zoro-usblink --device PATH --host PATH [--no-data-port] [--busy N]
//                [--transfer-log FILE]
//   zoro-usblink --control HOSTPATH busy N | data-port on | data-port off
//
// The device endpoint is what the phone opens as its gadget node; the host
// endpoint is where a host program plugs in. The message formats are in
// usb_link_wire.h; README-usb.md describes them for host programs.
//
// Threads: the main thread owns both endpoints and relays transfers with
// poll(); each device connection has a control thread that answers the
// driver's control requests and runs data-port transfers, which may take long
// and must not hold up the relay.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/sendfile.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "fd_passing.h"
#include "usb_link_wire.h"

enum : unsigned long {
    REQ_DATA_PORT_QUERY = 0x40044D03,
    REQ_FILE_SEND = 0x40104D01,
    REQ_FILE_RECV = 0x40104D00,
    REQ_TRANSFER_CONTROL = 0x40044D04,
};

enum {
    // Transfers relayed per direction before poll() is asked again, so that
    // one busy direction cannot starve the other.
    RELAY_BATCH = 64,
    // Host connections that have not yet said what they are.
    MAX_GREETING = 8,
    // Socket buffers of the data port; the kernel caps them at its limit.
    DATAPORT_BUFFER = 1 << 20,
};

// Data-port chunks.
static constexpr size_t SENDFILE_CHUNK = 1 << 20;
static constexpr size_t COPY_BUFFER = 256 * 1024;

static void link_log(const char *format, ...) __attribute__((format(printf, 1, 2)));

static void link_log(const char *format, ...) {
    char line[512];
    va_list ap;
    va_start(ap, format);
    vsnprintf(line, sizeof(line), format, ap);
    va_end(ap);
    // One write per line, so lines of the two kinds of thread never mix.
    dprintf(STDERR_FILENO, "zoro-usblink: %s\n", line);
}

// ---------------------------------------------------------------------------
// State shared by the main thread and the control threads, under g_lock.

// The link's end of a host's data-port stream. It lives until the host has
// gone and no transfer uses it any more.
struct dataport {
    int fd;
    int users;
    bool detached;
};

// The link's end of a device connection's control channel. The control
// thread closes it; the main thread only shuts it down to end the thread.
struct session {
    int control;
    bool thread_done;
    bool connection_done;
};

static pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;
static bool g_data_port = true;
static int g_busy;
static dataport *g_dataport;
static int g_transfer_log = -1;

static void dataport_release_locked(dataport *d) {
    if (--d->users == 0 && d->detached) {
        close(d->fd);
        free(d);
    }
}

// ---------------------------------------------------------------------------
// Small I/O helpers.

static int write_all(int fd, const void *buf, size_t len) {
    const char *p = static_cast<const char *>(buf);
    while (len > 0) {
        ssize_t n = write(fd, p, len);
        if (n < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        p += n;
        len -= (size_t)n;
    }
    return 0;
}

static int send_text(int sock, const char *text) {
    return fd_passing_send(sock, text, strlen(text), -1, MSG_DONTWAIT);
}

static bool text_is(const char *buf, ssize_t n, const char *text) {
    return n >= 0 && (size_t)n == strlen(text) && memcmp(buf, text, (size_t)n) == 0;
}

// ---------------------------------------------------------------------------
// Data port: runs on a control thread, with blocking I/O on the stream.

static void dataport_header(uint8_t out[USB_LINK_DATAPORT_HEADER_SIZE], const char *tag,
                            uint64_t length) {
    memcpy(out, tag, 4);
    put_le32(out + 4, 0);
    put_le64(out + 8, length);
}

// Sends `length` bytes of `file`, from offset 0 whatever the descriptor's
// position, as one FILE record. Returns 0 or -1 with errno.
static int dataport_send_file(int sock, int file, uint64_t length) {
    uint8_t header[USB_LINK_DATAPORT_HEADER_SIZE];
    dataport_header(header, USB_LINK_TAG_FILE, length);
    if (write_all(sock, header, sizeof(header)) < 0) {
        errno = EIO;
        return -1;
    }
    off_t offset = 0;
    uint64_t left = length;
    char *buf = nullptr;
    int error = 0;
    while (left > 0 && !error) {
        size_t chunk = left < SENDFILE_CHUNK ? (size_t)left : SENDFILE_CHUNK;
        ssize_t n;
        if (!buf) {
            n = sendfile(sock, file, &offset, chunk);
            if (n < 0 && (errno == EINVAL || errno == ENOSYS)) {
                // Not a file sendfile() reads from: copy through a buffer.
                buf = static_cast<char *>(malloc(COPY_BUFFER));
                if (!buf) error = ENOMEM;
                continue;
            }
        } else {
            if (chunk > COPY_BUFFER) chunk = COPY_BUFFER;
            n = pread(file, buf, chunk, offset);
            if (n < 0 && errno == ESPIPE) n = read(file, buf, chunk);
            if (n > 0 && write_all(sock, buf, (size_t)n) < 0) n = -1;
            if (n > 0) offset += n;
        }
        if (n < 0) {
            if (errno != EINTR) error = errno;
        } else if (n == 0) {
            error = EIO; // the file is shorter than announced
        } else {
            left -= (uint64_t)n;
        }
    }
    free(buf);
    if (error) {
        // The host was promised `length` bytes; the stream cannot carry on.
        link_log("file send stopped: %s", strerror(error));
        shutdown(sock, SHUT_RDWR);
        errno = EIO;
        return -1;
    }
    return 0;
}

// Asks the host for `length` bytes with a NEED record and writes them into
// `file` from offset 0. The bytes are always read off the stream, even after
// the file has refused a write, so that the stream stays in step. Returns 0
// or -1 with errno.
static int dataport_recv_file(int sock, int file, uint64_t length) {
    uint8_t header[USB_LINK_DATAPORT_HEADER_SIZE];
    dataport_header(header, USB_LINK_TAG_NEED, length);
    if (write_all(sock, header, sizeof(header)) < 0) {
        errno = EIO;
        return -1;
    }
    if (length == 0) return 0;
    char *buf = static_cast<char *>(malloc(COPY_BUFFER));
    if (!buf) {
        shutdown(sock, SHUT_RDWR);
        errno = ENOMEM;
        return -1;
    }
    off_t offset = 0;
    uint64_t left = length;
    int file_error = 0;
    int stream_error = 0;
    while (left > 0) {
        size_t chunk = left < COPY_BUFFER ? (size_t)left : COPY_BUFFER;
        ssize_t n = read(sock, buf, chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            stream_error = n == 0 ? EPIPE : errno;
            break;
        }
        left -= (uint64_t)n;
        for (ssize_t done = 0; done < n && !file_error;) {
            ssize_t w = pwrite(file, buf + done, (size_t)(n - done), offset);
            if (w < 0 && errno == ESPIPE) w = write(file, buf + done, (size_t)(n - done));
            if (w < 0) {
                if (errno != EINTR) file_error = errno;
                continue;
            }
            done += w;
            offset += w;
        }
    }
    free(buf);
    if (stream_error) {
        shutdown(sock, SHUT_RDWR);
        errno = EIO;
        return -1;
    }
    if (file_error) {
        errno = file_error;
        return -1;
    }
    return 0;
}

// ---------------------------------------------------------------------------
// Control requests.

static void record_transfer_control(int32_t value) {
    link_log("transfer_control %d", value);
    if (g_transfer_log >= 0) {
        char line[48];
        int n = snprintf(line, sizeof(line), "transfer_control %d\n", value);
        // O_APPEND and one write per line keep lines whole.
        if (write_all(g_transfer_log, line, (size_t)n) < 0)
            link_log("cannot record transfer_control: %s", strerror(errno));
    }
}

static usb_link_answer answer_error(int error) {
    return usb_link_answer{-1, error, 0};
}

static usb_link_answer handle_file_request(const session *s, const usb_link_request *req,
                                           int file) {
    bool send = req->request == REQ_FILE_SEND;
    const char *what = send ? "file send" : "file receive";
    if (file < 0) return answer_error(EBADF);
    if (req->length < 0) return answer_error(EINVAL);

    pthread_mutex_lock(&g_lock);
    int refusal = 0;
    dataport *d = g_dataport;
    if (s->connection_done) {
        refusal = EIO; // unplugged while the request was on its way
    } else if (!g_data_port) {
        refusal = ENOTTY;
    } else if (g_busy > 0) {
        g_busy--;
        refusal = EBUSY;
    } else if (!d) {
        refusal = EIO;
    } else {
        d->users++;
    }
    int busy_left = g_busy;
    pthread_mutex_unlock(&g_lock);
    if (refusal) {
        if (refusal == EBUSY)
            link_log("%s of %lld bytes: busy (%d more to refuse)", what, (long long)req->length,
                     busy_left);
        else
            link_log("%s of %lld bytes refused: %s", what, (long long)req->length,
                     refusal == EIO ? "no host attached" : "no data port");
        return answer_error(refusal);
    }

    int r = send ? dataport_send_file(d->fd, file, (uint64_t)req->length)
                 : dataport_recv_file(d->fd, file, (uint64_t)req->length);
    int saved = errno;
    pthread_mutex_lock(&g_lock);
    dataport_release_locked(d);
    pthread_mutex_unlock(&g_lock);
    if (r < 0) {
        link_log("%s of %lld bytes failed: %s", what, (long long)req->length, strerror(saved));
        return answer_error(saved);
    }
    return usb_link_answer{0, 0, 0};
}

static usb_link_answer handle_request(const session *s, const usb_link_request *req, int file) {
    switch (req->request) {
    case REQ_DATA_PORT_QUERY: {
        pthread_mutex_lock(&g_lock);
        bool present = g_data_port;
        pthread_mutex_unlock(&g_lock);
        return present ? usb_link_answer{0, 0, 1} : answer_error(ENOTTY);
    }
    case REQ_TRANSFER_CONTROL:
        record_transfer_control(req->value);
        return usb_link_answer{0, 0, 0};
    case REQ_FILE_SEND:
    case REQ_FILE_RECV:
        return handle_file_request(s, req, file);
    default:
        return answer_error(ENOTTY);
    }
}

static void *control_thread(void *arg) {
    session *s = static_cast<session *>(arg);
    for (;;) {
        uint8_t msg[USB_LINK_REQUEST_SIZE + 1];
        int file;
        ssize_t n = fd_passing_recv(s->control, msg, sizeof(msg), &file, 0);
        if (n <= 0) {
            if (file >= 0) close(file);
            break;
        }
        usb_link_answer ans;
        if (n != USB_LINK_REQUEST_SIZE) {
            ans = answer_error(EINVAL);
        } else {
            usb_link_request req;
            usb_link_request_decode(msg, &req);
            ans = handle_request(s, &req, file);
        }
        if (file >= 0) close(file);
        uint8_t out[USB_LINK_ANSWER_SIZE];
        usb_link_answer_encode(&ans, out);
        ssize_t w;
        do {
            w = send(s->control, out, sizeof(out), MSG_NOSIGNAL);
        } while (w < 0 && errno == EINTR);
        if (w < 0) break;
    }
    pthread_mutex_lock(&g_lock);
    close(s->control);
    s->control = -1;
    s->thread_done = true;
    bool last = s->connection_done;
    pthread_mutex_unlock(&g_lock);
    if (last) free(s);
    return nullptr;
}

// ---------------------------------------------------------------------------
// The main thread: endpoints, plugging and the relay.

// One transfer waiting for room at its destination.
struct pending {
    uint8_t *buf;
    size_t len;
    bool full;
};

struct relay_link {
    int device_listen;
    int host_listen;
    int signals;
    int device; // current device connection, -1 when none
    session *device_session;
    int host; // attached host, -1 when none
    dataport *host_dataport;
    int greeting[MAX_GREETING]; // host connections yet to say what they are
    pending to_host;
    pending to_device;
};

enum move_result {
    MOVE_IDLE,    // the source has nothing more for now
    MOVE_BLOCKED, // a transfer waits for room at the destination
    MOVE_MORE,    // the batch ended with the source still readable
    MOVE_SOURCE_END,
    MOVE_DEST_END,
};

// Moves transfers from `src` to `dst` until one side would block.
static move_result relay(int src, int dst, pending *p, const char *from) {
    for (int i = 0; i < RELAY_BATCH; i++) {
        if (!p->full) {
            ssize_t n = recv(src, p->buf, USB_LINK_MAX_TRANSFER, MSG_DONTWAIT | MSG_TRUNC);
            if (n < 0) {
                if (errno == EINTR) continue;
                return errno == EAGAIN ? MOVE_IDLE : MOVE_SOURCE_END;
            }
            if (n == 0) return MOVE_SOURCE_END;
            if (n > USB_LINK_MAX_TRANSFER) {
                link_log("%s sent a transfer of %zd bytes (at most %d are carried): "
                         "ending the connection",
                         from, n, USB_LINK_MAX_TRANSFER);
                return MOVE_SOURCE_END;
            }
            p->len = (size_t)n;
            p->full = true;
        }
        ssize_t n = send(dst, p->buf, p->len, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno == EAGAIN ? MOVE_BLOCKED : MOVE_DEST_END;
        }
        p->full = false;
    }
    return MOVE_MORE;
}

static void end_device(relay_link *l, const char *why) {
    if (l->device < 0) return;
    link_log("device connection ended (%s)", why);
    shutdown(l->device, SHUT_RDWR);
    close(l->device);
    l->device = -1;
    l->to_host.full = false;
    l->to_device.full = false;
    session *s = l->device_session;
    l->device_session = nullptr;
    pthread_mutex_lock(&g_lock);
    if (s->control >= 0) shutdown(s->control, SHUT_RDWR);
    s->connection_done = true;
    bool last = s->thread_done;
    pthread_mutex_unlock(&g_lock);
    if (last) free(s);
}

static void end_host(relay_link *l, const char *why) {
    if (l->host < 0) return;
    link_log("host detached (%s)", why);
    close(l->host);
    l->host = -1;
    l->to_host.full = false;
    l->to_device.full = false;
    dataport *d = l->host_dataport;
    l->host_dataport = nullptr;
    pthread_mutex_lock(&g_lock);
    if (g_dataport == d) g_dataport = nullptr;
    // A transfer in progress fails at once and releases the stream.
    shutdown(d->fd, SHUT_RDWR);
    d->detached = true;
    d->users++;
    dataport_release_locked(d);
    pthread_mutex_unlock(&g_lock);
}

// Relays in both directions; a side that has ended takes the other with it.
// A cable has no memory: transfers that cannot be delivered at once when one
// side goes are lost.
static void pump(relay_link *l) {
    if (l->device < 0 || l->host < 0) return;
    move_result up = relay(l->device, l->host, &l->to_host, "the device");
    if (up == MOVE_SOURCE_END) {
        end_device(l, "closed by the device");
        end_host(l, "the device connection ended");
        return;
    }
    if (up == MOVE_DEST_END) {
        end_host(l, "unplugged");
        end_device(l, "host unplugged");
        return;
    }
    move_result down = relay(l->host, l->device, &l->to_device, "the host");
    if (down == MOVE_SOURCE_END) {
        end_host(l, "unplugged");
        end_device(l, "host unplugged");
    } else if (down == MOVE_DEST_END) {
        end_device(l, "closed by the device");
        end_host(l, "the device connection ended");
    }
}

static bool connection_hung_up(int fd) {
    pollfd p = {fd, 0, 0};
    return poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLERR));
}

static void accept_device(relay_link *l) {
    int c = accept4(l->device_listen, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (c < 0) return;
    if (l->device >= 0 && connection_hung_up(l->device)) {
        pump(l);
        end_device(l, "closed by the device");
        end_host(l, "the device connection ended");
    }
    if (l->device >= 0) {
        link_log("refused a second device connection");
        (void)send_text(c, USB_LINK_DEVICE_BUSY);
        close(c);
        return;
    }
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) < 0) {
        link_log("cannot make a control channel: %s", strerror(errno));
        close(c);
        return;
    }
    session *s = static_cast<session *>(calloc(1, sizeof(session)));
    if (!s || fd_passing_send(c, USB_LINK_DEVICE_HELLO, strlen(USB_LINK_DEVICE_HELLO), pair[1],
                              MSG_DONTWAIT) < 0) {
        link_log("cannot greet a device connection: %s", s ? strerror(errno) : "out of memory");
        free(s);
        close(pair[0]);
        close(pair[1]);
        close(c);
        return;
    }
    close(pair[1]);
    s->control = pair[0];
    pthread_t thread;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    int err = pthread_create(&thread, &attr, control_thread, s);
    pthread_attr_destroy(&attr);
    if (err) {
        link_log("cannot start a control thread: %s", strerror(err));
        close(pair[0]);
        free(s);
        close(c);
        return;
    }
    l->device = c;
    l->device_session = s;
    link_log("device connected%s", l->host >= 0 ? "" : " (waiting for a host)");
}

static void attach_host(relay_link *l, int c) {
    if (l->host >= 0) {
        char text[USB_LINK_TEXT_MAX];
        snprintf(text, sizeof(text), "%sanother host is attached", USB_LINK_REFUSED);
        (void)send_text(c, text);
        close(c);
        link_log("refused a second host");
        return;
    }
    int pair[2];
    dataport *d = static_cast<dataport *>(calloc(1, sizeof(dataport)));
    if (!d || socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) < 0) {
        link_log("cannot make a data port: %s", d ? strerror(errno) : "out of memory");
        free(d);
        close(c);
        return;
    }
    int size = DATAPORT_BUFFER;
    for (int fd : pair) {
        (void)setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof(size));
        (void)setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
    }
    // The data port is in place before the host hears that it is plugged
    // in: a file request may follow at once.
    d->fd = pair[0];
    l->host = c;
    l->host_dataport = d;
    pthread_mutex_lock(&g_lock);
    g_dataport = d;
    pthread_mutex_unlock(&g_lock);
    int sent =
        fd_passing_send(c, USB_LINK_ATTACHED, strlen(USB_LINK_ATTACHED), pair[1], MSG_DONTWAIT);
    close(pair[1]);
    if (sent < 0) {
        end_host(l, strerror(errno));
        return;
    }
    link_log("host attached%s", l->device >= 0 ? "" : " (waiting for the device)");
}

// Runs a control command; writes the answer text into `answer`.
static void control_command(const char *cmd, char *answer, size_t size) {
    char word[16];
    char arg[16];
    char extra;
    int fields = sscanf(cmd, "%15s %15s %c", word, arg, &extra);
    if (fields == 2 && strcmp(word, "busy") == 0) {
        char *end;
        errno = 0;
        long n = strtol(arg, &end, 10);
        if (*end == '\0' && errno == 0 && n >= 0 && n <= INT_MAX) {
            pthread_mutex_lock(&g_lock);
            g_busy = (int)n;
            pthread_mutex_unlock(&g_lock);
            link_log("the next %ld file requests will be answered busy", n);
            snprintf(answer, size, "%s", USB_LINK_OK);
            return;
        }
    } else if (fields == 2 && strcmp(word, "data-port") == 0 &&
               (strcmp(arg, "on") == 0 || strcmp(arg, "off") == 0)) {
        bool on = strcmp(arg, "on") == 0;
        pthread_mutex_lock(&g_lock);
        g_data_port = on;
        pthread_mutex_unlock(&g_lock);
        link_log("data port %s (from the next device opening)", on ? "on" : "off");
        snprintf(answer, size, "%s", USB_LINK_OK);
        return;
    }
    snprintf(answer, size, "%sunknown command '%s'", USB_LINK_REFUSED, cmd);
}

static void accept_host(relay_link *l) {
    int c = accept4(l->host_listen, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (c < 0) return;
    for (int &slot : l->greeting) {
        if (slot < 0) {
            slot = c;
            return;
        }
    }
    link_log("too many host connections at once");
    close(c);
}

static void greet_host(relay_link *l, int *slot) {
    int c = *slot;
    char text[USB_LINK_TEXT_MAX];
    int fd;
    ssize_t n = fd_passing_recv(c, text, sizeof(text) - 1, &fd, MSG_DONTWAIT);
    if (fd >= 0) close(fd);
    if (n < 0 && errno == EAGAIN) return;
    *slot = -1;
    if (n <= 0) {
        close(c);
        return;
    }
    text[n] = '\0';
    if (text_is(text, n, USB_LINK_ATTACH)) {
        attach_host(l, c);
        return;
    }
    char answer[USB_LINK_TEXT_MAX + 64];
    control_command(text, answer, sizeof(answer));
    (void)send_text(c, answer);
    close(c);
}

static int run(relay_link *l) {
    for (;;) {
        enum {
            SIGNALS,
            DEVICE_LISTEN,
            HOST_LISTEN,
            DEVICE,
            HOST,
            GREETING,
            COUNT = GREETING + MAX_GREETING,
        };
        pollfd fds[COUNT];
        bool relaying = l->device >= 0 && l->host >= 0;
        fds[SIGNALS] = {l->signals, POLLIN, 0};
        fds[DEVICE_LISTEN] = {l->device_listen, POLLIN, 0};
        fds[HOST_LISTEN] = {l->host_listen, POLLIN, 0};
        // Without a host the device connection is not read: its transfers
        // wait in the socket, and the device is held up once that is full.
        // The host connection is treated alike while there is no device.
        fds[DEVICE] = {l->device, 0, 0};
        fds[HOST] = {l->host, 0, 0};
        if (relaying) {
            fds[DEVICE].events =
                (short)((l->to_host.full ? 0 : POLLIN) | (l->to_device.full ? POLLOUT : 0));
            fds[HOST].events =
                (short)((l->to_device.full ? 0 : POLLIN) | (l->to_host.full ? POLLOUT : 0));
        }
        for (int i = 0; i < MAX_GREETING; i++)
            fds[GREETING + i] = {l->greeting[i], POLLIN, 0};

        if (poll(fds, COUNT, -1) < 0) {
            if (errno == EINTR) continue;
            link_log("poll: %s", strerror(errno));
            return 1;
        }
        if (fds[SIGNALS].revents) {
            signalfd_siginfo info;
            if (read(l->signals, &info, sizeof(info)) > 0)
                link_log("ending on signal %u", info.ssi_signo);
            return 0;
        }
        short dev = fds[DEVICE].revents;
        short host = fds[HOST].revents;
        if (relaying && ((dev | host) & (POLLIN | POLLOUT))) pump(l);
        // A side that has gone with nothing left to read: relay what can be
        // relayed, then unplug.
        if ((dev & (POLLHUP | POLLERR)) && l->device >= 0) {
            pump(l);
            end_device(l, "closed by the device");
            end_host(l, "the device connection ended");
        }
        if ((host & (POLLHUP | POLLERR)) && l->host >= 0) {
            pump(l);
            end_host(l, "unplugged");
            end_device(l, "host unplugged");
        }
        if (fds[DEVICE_LISTEN].revents) accept_device(l);
        for (int i = 0; i < MAX_GREETING; i++) {
            if (fds[GREETING + i].revents && l->greeting[i] >= 0) greet_host(l, &l->greeting[i]);
        }
        if (fds[HOST_LISTEN].revents) accept_host(l);
        // A side that has just arrived may find transfers waiting.
        if (!relaying) pump(l);
    }
}

// ---------------------------------------------------------------------------
// Start-up.

static int make_address(const char *path, sockaddr_un *addr) {
    *addr = {};
    addr->sun_family = AF_UNIX;
    if (strlen(path) >= sizeof(addr->sun_path)) {
        errno = ENAMETOOLONG;
        return -1;
    }
    strcpy(addr->sun_path, path);
    return 0;
}

// Listens on `path`. The socket is made under a temporary name and renamed,
// so a program that sees `path` can connect at once. A stale socket left by
// a link that has gone is replaced; a live one is not.
static int listen_at(const char *path) {
    sockaddr_un addr;
    if (make_address(path, &addr) < 0) return -1;
    struct stat st;
    if (lstat(path, &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) {
            errno = EEXIST;
            return -1;
        }
        int probe = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        if (probe >= 0 && connect(probe, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) == 0) {
            close(probe);
            errno = EADDRINUSE;
            return -1;
        }
        if (probe >= 0) close(probe);
    }
    char temp[sizeof(addr.sun_path) + 32];
    snprintf(temp, sizeof(temp), "%s.%d.tmp", path, (int)getpid());
    sockaddr_un temp_addr;
    if (make_address(temp, &temp_addr) < 0) return -1;
    unlink(temp);
    int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    if (bind(fd, reinterpret_cast<sockaddr *>(&temp_addr), sizeof(temp_addr)) < 0 ||
        listen(fd, 8) < 0 || rename(temp, path) < 0) {
        int saved = errno;
        unlink(temp);
        close(fd);
        errno = saved;
        return -1;
    }
    return fd;
}

static int control_client(const char *host_path, int argc, char **argv) {
    char cmd[USB_LINK_TEXT_MAX] = "";
    for (int i = 0; i < argc; i++) {
        size_t used = strlen(cmd);
        snprintf(cmd + used, sizeof(cmd) - used, "%s%s", i ? " " : "", argv[i]);
    }
    sockaddr_un addr;
    if (make_address(host_path, &addr) < 0) {
        fprintf(stderr, "zoro-usblink: %s: %s\n", host_path, strerror(errno));
        return 1;
    }
    int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) < 0) {
        fprintf(stderr, "zoro-usblink: cannot reach the link at %s: %s\n", host_path,
                strerror(errno));
        return 1;
    }
    char answer[USB_LINK_TEXT_MAX + 64];
    ssize_t n = -1;
    if (send(fd, cmd, strlen(cmd), MSG_NOSIGNAL) >= 0) {
        pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, 5000) > 0) n = recv(fd, answer, sizeof(answer) - 1, 0);
    }
    close(fd);
    if (n <= 0) {
        fprintf(stderr, "zoro-usblink: no answer from the link at %s\n", host_path);
        return 1;
    }
    answer[n] = '\0';
    if (strcmp(answer, USB_LINK_OK) != 0) {
        fprintf(stderr, "zoro-usblink: %s\n", answer);
        return 1;
    }
    return 0;
}

static int usage() {
    fprintf(stderr,
            "usage: zoro-usblink --device PATH --host PATH [--no-data-port] [--busy N]\n"
            "                    [--transfer-log FILE]\n"
            "       zoro-usblink --control HOSTPATH busy N | data-port on | data-port off\n");
    return 2;
}

int main(int argc, char **argv) {
    const char *device_path = nullptr;
    const char *host_path = nullptr;
    const char *transfer_log = nullptr;
    for (int i = 1; i < argc; i++) {
        const char *a = argv[i];
        bool has_value = i + 1 < argc;
        if (strcmp(a, "--control") == 0 && has_value && i + 2 < argc)
            return control_client(argv[i + 1], argc - i - 2, argv + i + 2);
        if (strcmp(a, "--device") == 0 && has_value) {
            device_path = argv[++i];
        } else if (strcmp(a, "--host") == 0 && has_value) {
            host_path = argv[++i];
        } else if (strcmp(a, "--transfer-log") == 0 && has_value) {
            transfer_log = argv[++i];
        } else if (strcmp(a, "--no-data-port") == 0) {
            g_data_port = false;
        } else if (strcmp(a, "--busy") == 0 && has_value) {
            char *end;
            long n = strtol(argv[++i], &end, 10);
            if (*end != '\0' || n < 0 || n > INT_MAX) return usage();
            g_busy = (int)n;
        } else {
            return usage();
        }
    }
    if (!device_path || !host_path) return usage();

    signal(SIGPIPE, SIG_IGN);
    // The signals that end the link are taken through a descriptor by the
    // main loop; blocking them before any thread starts keeps them there.
    sigset_t mask;
    sigemptyset(&mask);
    sigaddset(&mask, SIGTERM);
    sigaddset(&mask, SIGINT);
    sigaddset(&mask, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &mask, nullptr);

    static uint8_t to_host_buf[USB_LINK_MAX_TRANSFER];
    static uint8_t to_device_buf[USB_LINK_MAX_TRANSFER];
    relay_link l = {};
    l.device = -1;
    l.host = -1;
    for (int &slot : l.greeting)
        slot = -1;
    l.to_host.buf = to_host_buf;
    l.to_device.buf = to_device_buf;

    l.signals = signalfd(-1, &mask, SFD_CLOEXEC);
    if (l.signals < 0) {
        link_log("signalfd: %s", strerror(errno));
        return 1;
    }
    if (transfer_log) {
        g_transfer_log = open(transfer_log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (g_transfer_log < 0) {
            link_log("cannot open %s: %s", transfer_log, strerror(errno));
            return 1;
        }
    }
    // The host endpoint appears last: once it exists, both are ready.
    l.device_listen = listen_at(device_path);
    if (l.device_listen < 0) {
        link_log("cannot listen at %s: %s", device_path, strerror(errno));
        return 1;
    }
    l.host_listen = listen_at(host_path);
    if (l.host_listen < 0) {
        link_log("cannot listen at %s: %s", host_path, strerror(errno));
        unlink(device_path);
        return 1;
    }
    link_log("device endpoint %s, host endpoint %s, data port %s, busy %d", device_path, host_path,
             g_data_port ? "on" : "off", g_busy);

    int status = run(&l);
    end_host(&l, "the link is ending");
    end_device(&l, "the link is ending");
    for (int fd : l.greeting) {
        if (fd >= 0) close(fd);
    }
    unlink(host_path);
    unlink(device_path);
    return status;
}
