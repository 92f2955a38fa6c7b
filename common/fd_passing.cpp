/*
 * Sends and receives one message on a local socket, with at most one descriptor passed alongside
 * it as SCM_RIGHTS ancillary data. Both calls retry when a signal interrupts them. The receive
 * side always hands back at most one descriptor and closes any others.
 */
#include "fd_passing.h"

#include <errno.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

ssize_t fd_passing_recv(int sock, void *buf, size_t cap, int *fd_out, int flags) {
    *fd_out = -1;
    iovec iov = {buf, cap};
    // Room for up to four descriptors in one control message; the first is kept and the rest are
    // closed below.
    alignas(cmsghdr) char control[CMSG_SPACE(4 * sizeof(int))];
    msghdr msg = {};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof(control);
    ssize_t n;
    do {
        n = recvmsg(sock, &msg, flags | MSG_CMSG_CLOEXEC);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return -1;
    for (cmsghdr *c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
        // The payload after the header is a packed int array, e.g. cmsg_len == CMSG_LEN(8) gives 2
        // descriptors.
        size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (size_t i = 0; i < count; i++) {
            int fd;
            // memcpy, because CMSG_DATA need not be aligned for int.
            memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof(int));
            // Only the first descriptor is returned; closing the later ones keeps them from
            // leaking.
            if (*fd_out < 0)
                *fd_out = fd;
            else
                close(fd);
        }
    }
    return n;
}

int fd_passing_send(int sock, const void *buf, size_t len, int fd, int flags) {
    iovec iov = {const_cast<void *>(buf), len};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    msghdr msg = {};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    // With no descriptor, msg_control stays null and a plain message is sent.
    if (fd != -1) {
        memset(control, 0, sizeof(control));
        msg.msg_control = control;
        msg.msg_controllen = sizeof(control);
        cmsghdr *c = CMSG_FIRSTHDR(&msg);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int));
        memcpy(CMSG_DATA(c), &fd, sizeof(int));
    }
    ssize_t n;
    do {
        n = sendmsg(sock, &msg, flags | MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    // The byte count is dropped: any non-negative result reports success.
    return n < 0 ? -1 : 0;
}
