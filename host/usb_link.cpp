/*
 * Talks over a Unix sequenced-packet socket to a local process that owns a USB connection.
 * usb_link_attach connects, sends the attach request and expects the attached reply together with
 * a descriptor for the data port, a byte stream it makes non-blocking. After that the socket
 * carries one transfer per message through usb_link_send and usb_link_recv. File contents go over
 * the data port: each direction first waits for the device's header naming the expected tag and
 * length, then copies exactly that many bytes. The broken flag is shared by both directions: after
 * a header mismatch or a copy that stopped part-way, every later data-port transfer fails with
 * EPROTO.
 */
#include "usb_link.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "fd_passing.h"
#include "host_util.h"

// Limits only the wait for the attach reply; later waits use the caller's timeouts.
static constexpr int ATTACH_TIMEOUT_MS = 5000;
// Receives and the sendfile fallback go through a heap buffer of this size. sendfile itself moves
// up to SENDFILE_CHUNK (1 MiB) per call.
static constexpr size_t COPY_BUFFER = 256 * 1024;
static constexpr size_t SENDFILE_CHUNK = 1 << 20;

// Allocated with calloc, so broken starts false. sock is -1 for a link made by
// usb_link_from_dataport.
struct usb_link {
    int sock;     // transfers, one message each
    int dataport; // the data-port stream, non-blocking
    bool broken;  // the data port lost step with the device
};

// Waits until `fd` reports `events`, for at most `timeout_ms` (-1: no limit).
// Returns 0, or -1 with ETIMEDOUT or the error of poll().
static int wait_for(int fd, short events, int timeout_ms) {
    // The deadline is fixed once, so interrupted polls do not restart the full wait. A negative
    // timeout gives a poll with no limit.
    int64_t deadline = timeout_ms < 0 ? -1 : host_util_now_ms() + timeout_ms;
    for (;;) {
        int wait = -1;
        if (deadline >= 0) {
            int64_t left = deadline - host_util_now_ms();
            // An expired deadline still polls once with 0, so a descriptor that is already ready
            // succeeds.
            wait = left > 0 ? (int)left : 0;
        }
        pollfd p = {fd, events, 0};
        int n = poll(&p, 1, wait);
        if (n > 0) return 0;
        if (n == 0) {
            errno = ETIMEDOUT;
            return -1;
        }
        if (errno != EINTR) return -1;
    }
}

usb_link *usb_link_attach(const char *path, char *err, size_t errlen) {
    sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    // sun_path must hold the path and its NUL.
    if (strlen(path) >= sizeof(addr.sun_path)) {
        host_util_set_error(err, errlen, "USB link path too long: %s", path);
        errno = ENAMETOOLONG;
        return nullptr;
    }
    strcpy(addr.sun_path, path);
    int sock = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (sock < 0) {
        host_util_set_error(err, errlen, "socket: %s", strerror(errno));
        return nullptr;
    }
    if (connect(sock, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) < 0) {
        int saved = errno;
        host_util_set_error(err, errlen, "cannot reach the USB link at %s: %s", path,
                            strerror(saved));
        close(sock);
        errno = saved;
        return nullptr;
    }

    // One byte is kept for the NUL added after the reply, so strcmp and strncmp below see a
    // terminated string.
    char text[USB_LINK_TEXT_MAX + 64];
    ssize_t n = -1;
    int saved = 0;
    int dataport = -1;
    // The reply is awaited with poll first, so a silent link fails after ATTACH_TIMEOUT_MS.
    if (send(sock, USB_LINK_ATTACH, strlen(USB_LINK_ATTACH), MSG_NOSIGNAL) < 0 ||
        wait_for(sock, POLLIN, ATTACH_TIMEOUT_MS) < 0) {
        saved = errno;
    } else {
        n = fd_passing_recv(sock, text, sizeof(text) - 1, &dataport, 0);
        saved = errno;
    }
    if (n > 0) text[n] = '\0';

    // Success needs the exact attached text and a passed descriptor. A descriptor that came with
    // any other reply is closed below.
    if (n > 0 && strcmp(text, USB_LINK_ATTACHED) == 0 && dataport >= 0) {
        usb_link *link = static_cast<usb_link *>(calloc(1, sizeof(usb_link)));
        // The data port becomes non-blocking, so its copies can be bounded by wait_for.
        if (link && fcntl(dataport, F_SETFL, O_NONBLOCK) == 0) {
            link->sock = sock;
            link->dataport = dataport;
            return link;
        }
        // A null link means the allocation failed, hence ENOMEM.
        saved = link ? errno : ENOMEM;
        free(link);
        host_util_set_error(err, errlen, "cannot set up the USB link: %s", strerror(saved));
    } else if (n > 0 && strncmp(text, USB_LINK_REFUSED, strlen(USB_LINK_REFUSED)) == 0) {
        host_util_set_error(err, errlen, "the USB link at %s refused to attach: %s", path,
                            text + strlen(USB_LINK_REFUSED));
        saved = EBUSY;
    } else if (n > 0) {
        host_util_set_error(err, errlen, "unexpected answer from the USB link at %s", path);
        saved = EPROTO;
    } else {
        // A zero-length reply means the link closed without answering.
        if (n == 0) saved = ECONNRESET;
        host_util_set_error(err, errlen, "no answer from the USB link at %s: %s", path,
                            strerror(saved));
    }
    if (dataport >= 0) close(dataport);
    close(sock);
    // errno is set last, after close could have changed it.
    errno = saved;
    return nullptr;
}

int usb_link_send(usb_link *link, const void *buf, size_t len) {
    // usb_link_recv returns 0 for a closed link, so an empty message is refused here.
    if (len == 0) {
        errno = EINVAL;
        return -1;
    }
    if (len > USB_LINK_MAX_TRANSFER) {
        errno = EMSGSIZE;
        return -1;
    }
    for (;;) {
        // On a sequenced-packet socket a message goes out whole in one send, so any non-negative
        // result is success.
        ssize_t n = send(link->sock, buf, len, MSG_NOSIGNAL);
        if (n >= 0) return 0;
        if (errno == EINTR) continue;
        // Both errors mean the link is gone. Mapping them to EPIPE gives callers a single error
        // for that case.
        if (errno == ECONNRESET || errno == ENOTCONN) errno = EPIPE;
        return -1;
    }
}

ssize_t usb_link_recv(usb_link *link, void *buf, size_t cap, int timeout_ms) {
    if (wait_for(link->sock, POLLIN, timeout_ms) < 0) return -1;
    for (;;) {
        // MSG_TRUNC makes recv return the message's full length even when only cap bytes were
        // copied. For example, a 150-byte message with cap 100 returns 150, which becomes EMSGSIZE
        // instead of a cut message.
        ssize_t n = recv(link->sock, buf, cap, MSG_TRUNC);
        if (n < 0 && errno == EINTR) continue;
        // A reset counts as the end of the link, like an orderly close, which also returns 0.
        if (n < 0 && errno == ECONNRESET) return 0;
        if (n > (ssize_t)cap) {
            errno = EMSGSIZE;
            return -1;
        }
        return n;
    }
}

int usb_link_transfer_fd(const usb_link *link) {
    return link->sock;
}

int usb_link_dataport_fd(const usb_link *link) {
    return link->dataport;
}

// Reads exactly `len` bytes of the data port, each pause bounded by
// `timeout_ms`. Returns 0, or -1 with errno (EPIPE when the link closed it).
static int dataport_read(usb_link *link, void *buf, size_t len, int timeout_ms) {
    char *p = static_cast<char *>(buf);
    while (len > 0) {
        // Reads first and waits only on EAGAIN, so bytes already buffered need no poll. Each wait
        // gets a fresh timeout_ms.
        ssize_t n = read(link->dataport, p, len);
        if (n > 0) {
            p += n;
            len -= (size_t)n;
        } else if (n == 0) {
            errno = EPIPE;
            return -1;
        } else if (errno == EAGAIN) {
            if (wait_for(link->dataport, POLLIN, timeout_ms) < 0) return -1;
        } else if (errno != EINTR) {
            return -1;
        }
    }
    return 0;
}

// Writes exactly len bytes, waiting for room on EAGAIN. MSG_NOSIGNAL turns a closed port into
// EPIPE.
static int dataport_write(usb_link *link, const void *buf, size_t len, int timeout_ms) {
    const char *p = static_cast<const char *>(buf);
    while (len > 0) {
        ssize_t n = send(link->dataport, p, len, MSG_NOSIGNAL);
        if (n >= 0) {
            p += n;
            len -= (size_t)n;
        } else if (errno == EAGAIN) {
            if (wait_for(link->dataport, POLLOUT, timeout_ms) < 0) return -1;
        } else if (errno != EINTR) {
            return -1;
        }
    }
    return 0;
}

// Waits for the device's next data-port record and checks that it is `tag`
// with `len` bytes.
static int dataport_expect(usb_link *link, const char *tag, uint64_t len, int timeout_ms) {
    if (link->broken) {
        errno = EPROTO;
        return -1;
    }
    uint8_t header[USB_LINK_DATAPORT_HEADER_SIZE];
    if (dataport_read(link, header, sizeof(header), timeout_ms) < 0) return -1;
    // Bytes 0 to 3 hold the tag and bytes 8 to 15 the little-endian length. After a mismatch the
    // stream position can no longer be trusted, so the link is marked broken.
    if (memcmp(header, tag, 4) != 0 || get_le64(header + 8) != len) {
        link->broken = true;
        errno = EPROTO;
        return -1;
    }
    return 0;
}

// Gives up on the data port after a transfer that stopped half-way: the
// device's side then fails at once instead of waiting for the rest.
static int dataport_break(usb_link *link, int error) {
    link->broken = true;
    // The descriptor stays open until usb_link_detach; only its traffic stops.
    shutdown(link->dataport, SHUT_RDWR);
    errno = error;
    return -1;
}

int usb_link_dataport_recv(usb_link *link, int fd, uint64_t len, int timeout_ms) {
    if (dataport_expect(link, USB_LINK_TAG_FILE, len, timeout_ms) < 0) return -1;
    // A zero-length file has only its header, so nothing is read and no buffer is allocated.
    if (len == 0) return 0;
    char *buf = static_cast<char *>(malloc(COPY_BUFFER));
    if (!buf) return dataport_break(link, ENOMEM);
    int file_error = 0;
    while (len > 0) {
        // For example, len 600 KiB is read as 256 KiB, 256 KiB, then 88 KiB.
        size_t chunk = len < COPY_BUFFER ? (size_t)len : COPY_BUFFER;
        ssize_t n = read(link->dataport, buf, chunk);
        if (n < 0 && errno == EAGAIN) {
            // When the wait fails, n is still -1 and errno holds the wait's error (ETIMEDOUT on a
            // timeout), so the check below breaks the link with it.
            if (wait_for(link->dataport, POLLIN, timeout_ms) == 0) continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // The stream ending before len bytes is reported as EPIPE.
            int error = n == 0 ? EPIPE : errno;
            free(buf);
            return dataport_break(link, error);
        }
        len -= (uint64_t)n;
        // A file that refuses the bytes does not stop the stream: the rest
        // is still read, so that the next transfer starts in step.
        for (ssize_t done = 0; done < n && !file_error;) {
            ssize_t w = write(fd, buf + done, (size_t)(n - done));
            if (w < 0 && errno != EINTR)
                file_error = errno;
            else if (w > 0)
                done += w;
        }
    }
    free(buf);
    // The stream stayed in step, so only the file's error is returned and the link is not broken.
    if (file_error) {
        errno = file_error;
        return -1;
    }
    return 0;
}

// Supplies `len` bytes of `fd` through a buffer, for descriptors sendfile()
// cannot read from.
static int dataport_copy_from(usb_link *link, int fd, uint64_t len, int timeout_ms) {
    char *buf = static_cast<char *>(malloc(COPY_BUFFER));
    if (!buf) return dataport_break(link, ENOMEM);
    while (len > 0) {
        size_t chunk = len < COPY_BUFFER ? (size_t)len : COPY_BUFFER;
        ssize_t n = read(fd, buf, chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0 || dataport_write(link, buf, (size_t)n, timeout_ms) < 0) {
            // n == 0 means fd ended before len bytes; EIO names that shortfall.
            int error = n == 0 ? EIO : errno;
            free(buf);
            return dataport_break(link, error);
        }
        len -= (uint64_t)n;
    }
    free(buf);
    return 0;
}

int usb_link_dataport_send(usb_link *link, int fd, uint64_t len, int timeout_ms) {
    if (dataport_expect(link, USB_LINK_TAG_NEED, len, timeout_ms) < 0) return -1;
    while (len > 0) {
        size_t chunk = len < SENDFILE_CHUNK ? (size_t)len : SENDFILE_CHUNK;
        // With a null offset, sendfile reads from fd's current position and advances it. The
        // buffered fallback therefore continues where sendfile stopped, with the remaining len.
        ssize_t n = sendfile(link->dataport, fd, nullptr, chunk);
        if (n > 0) {
            len -= (uint64_t)n;
            continue;
        }
        // sendfile cannot use this pair of descriptors, so the rest goes through the buffer.
        if (n < 0 && (errno == EINVAL || errno == ENOSYS))
            return dataport_copy_from(link, fd, len, timeout_ms);
        if (n < 0 && errno == EAGAIN) {
            // After a failed wait errno is no longer EINTR, so the link breaks with the wait's
            // error.
            if (wait_for(link->dataport, POLLOUT, timeout_ms) == 0) continue;
        }
        if (n < 0 && errno == EINTR) continue;
        // n == 0 means fd ended early, reported as EIO.
        return dataport_break(link, n == 0 ? EIO : errno);
    }
    return 0;
}

// Takes ownership of dataport: it is closed even when no link can be made. sock stays -1, so
// usb_link_detach skips it.
usb_link *usb_link_from_dataport(int dataport) {
    usb_link *link = static_cast<usb_link *>(calloc(1, sizeof(usb_link)));
    if (link == nullptr || fcntl(dataport, F_SETFL, O_NONBLOCK) != 0) {
        free(link);
        close(dataport);
        return nullptr;
    }
    link->sock = -1;
    link->dataport = dataport;
    return link;
}

bool usb_link_dataport_in_step(const usb_link *link) {
    return !link->broken;
}

void usb_link_detach(usb_link *link) {
    // A null link is ignored.
    if (!link) return;
    close(link->dataport);
    if (link->sock >= 0) close(link->sock);
    free(link);
}
